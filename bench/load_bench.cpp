// The real server under load and faults, on 127.0.0.1 only:
//   load_bench <orvanta binary> [--seconds 60] [--bots 500] [--clients 200]
//              [--files N] [--faults] [--hostile <hostile_bench binary>]
// starts the binary in a temporary folder with a configuration that points at
// a test relay and a test NIP-96 server run in this process, creates the bots
// through the API (each enabled, every minute, with small images of its own in
// its content folder), then runs that many clients at once for the given time,
// each mixing sign-in, bot list/get/update, settings and relay updates,
// content listings, uploads and deletes, while the scheduler posts and a probe
// asks /health every 10 ms. Printed: requests per second, p50/p99 per route,
// the 5xx count, /health's p99, the server's peak resident memory, and one
// PASS/FAIL line per check made afterwards: the database passes
// integrity_check, every file is in a content or an archive folder exactly
// once (the clients' uploads and deletes accounted for), no file was posted
// twice (the relay's events and the posts table).
//
// --faults: kills the server with SIGKILL at random moments of the load
// (every other one in the first seconds of a minute, while that minute's
// runs are posting) and starts it again, checking after each crash that the database passes
// integrity_check, that the key file holds the key of every bot row, that
// the bots' keyed operations (a manual post) work and that listings show only
// complete files; then drops the relay across a minute's firing and brings it
// back (the bots post to it again), and makes the media server hang on a few
// uploads (each costs its bot one upload timeout, and the bot posts again at
// a later firing).
//
// --engine postgres: the server on a PostgreSQL cluster of its own (started
// with its syncs on by the test-postgres script that --postgres names, under
// the folder it names); --servers 2: two servers sharing that database, the
// key file and the content and archive folders, each client talking to one of
// them. The checks read the database through the store on either engine
// (PostgreSQL has no integrity_check: there, no orphan rows and every bot's
// settings rows), and with two servers every bot posts by hand through the
// server that did not make it.
// --engines: the same load three times, each on a fresh database and folder:
// one server on SQLite, one on PostgreSQL, two on PostgreSQL; then requests/s,
// the settings saves' p50/p99 and posts per minute side by side, and the
// ratios two servers on PostgreSQL / one on SQLite in requests/s (goal 1.6x)
// and PostgreSQL / SQLite in write p99 (goal below 1).
//
// --hostile: runs hostile_bench's attacks against the server during the load.
// (Not a Google Benchmark program: it has a main of its own. Bounded: every
// wait has a deadline; a fault run lasts about seven minutes.)
#include "load_bench.h"

namespace orvanta::load_bench {

void Bench::setup() {
  ownerBots_.resize(owners_.size());
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (size_t o = 0; o < owners_.size(); ++o) {
    threads.emplace_back([&, o] {
      const size_t server = o % ports_.size();  // the owners' bots are made on every server
      Conn conn(ports_[server]);
      std::string tok = token(conn, static_cast<int>(o), nullptr);
      for (int i = static_cast<int>(o); i < opts_.bots; i += static_cast<int>(owners_.size())) {
        auto res = conn.Do(nullptr, "", "POST", "/api/bots", tok, Json{{"name", fmt::format("load bot {}", i)}}.dump());
        if (res.status != 201) {
          std::fprintf(stderr, "load_bench: setup: POST /api/bots answered %d %s\n", res.status, res.body.c_str());
          std::exit(1);
        }
        Json j = Json::parse(res.body);
        Bot b{j["id"].get<int64_t>(), static_cast<int>(o), j["pubkey"].get<std::string>(), server};
        const std::string path = fmt::format("/api/bots/{}", b.id);
        CHECK(conn.Do(nullptr, "", "PUT", path + "/relays", tok, relayList(false).dump()).status == 200);
        fs::create_directories(contentDir(b.id));
        for (int f = 0; f < opts_.files; ++f) {
          std::string bytes = uniqueImage();
          std::string name = fmt::format("setup-{}.png", f);
          testing::WriteFile(contentDir(b.id) / name, bytes);
          ledger_.Add(b.id, name, bytes, FileState::kPresent);
        }
        CHECK(conn.Do(nullptr, "", "PUT", path + "/config", tok, settings(true, i).dump()).status == 200);
        {
          std::lock_guard lock(botsMu_);
          bots_.push_back(b);
          ownerBots_[o].push_back(b.id);
        }
        ++made;
      }
    });
  }
  for (auto& t : threads) t.join();
  CHECK(made == opts_.bots);
}

void Bench::client(int index, std::map<std::string, RouteStats>* stats) {
  std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919 + static_cast<uint64_t>(unixNow()));
  const int owner = index % static_cast<int>(owners_.size());
  const std::vector<int64_t>& mine = ownerBots_[owner];
  // Half the clients on each server; every owner has clients on both.
  const size_t server = static_cast<size_t>(index + index / static_cast<int>(owners_.size())) % ports_.size();
  Conn conn(ports_[server]);
  std::string tok = token(conn, owner, stats);
  int uploads = 0;
  auto pick = [&] { return mine[rng() % mine.size()]; };
  while (!stop_) {
    // While the server is down, requests fail at once: wait for it instead.
    if (serverDown_) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const int64_t bot = pick();
    const std::string path = fmt::format("/api/bots/{}", bot);
    const unsigned roll = static_cast<unsigned>(rng() % 1000);
    HttpResponse res;
    if (roll < 40) {
      tok = token(conn, owner, stats);
      continue;
    } else if (roll < 180) {
      res = conn.Do(stats, "GET /api/bots", "GET", "/api/bots", tok);
    } else if (roll < 360) {
      res = conn.Do(stats, "GET /api/bots/:id", "GET", path, tok);
    } else if (roll < 450) {
      Json body = {{"name", fmt::format("load bot {}", bot)},
                   {"display_name", fmt::format("Load Bot {} ({})", bot, rng() % 100)},
                   {"bio", "under load"}};
      res = conn.Do(stats, "PUT /api/bots/:id", "PUT", path, tok, body.dump());
    } else if (roll < 500) {
      res = conn.Do(stats, "GET /api/bots/:id/config", "GET", path + "/config", tok);
    } else if (roll < 590) {
      res = conn.Do(stats, "PUT /api/bots/:id/config", "PUT", path + "/config", tok,
                    settings(true, static_cast<int>(rng() % 2)).dump());
    } else if (roll < 630) {
      res = conn.Do(stats, "GET /api/bots/:id/relays", "GET", path + "/relays", tok);
    } else if (roll < 700) {
      res = conn.Do(stats, "PUT /api/bots/:id/relays", "PUT", path + "/relays", tok, relayList(rng() % 2).dump());
    } else if (roll < 820) {
      res = conn.Do(stats, "GET /api/content/:botId", "GET", fmt::format("/api/content/{}", bot), tok);
    } else if (roll < 940) {
      std::string bytes = uniqueImage();
      std::string name = fmt::format("c{}-{}.png", index, uploads++);
      std::string boundary = "----load" + randomHex(8);
      ledger_.Add(bot, name, bytes, FileState::kMaybe);  // before the request: a crash may store it
      ledger_.Note(bot, name, "upload sent");
      res = conn.Do(stats, "POST /api/content/:botId/upload", "POST", fmt::format("/api/content/{}/upload", bot), tok,
                    uploadBody(boundary, name, bytes), "multipart/form-data; boundary=" + boundary);
      ledger_.Note(bot, name, fmt::format("upload answered {}", res.status));
      if (res.status == 200) ledger_.Resolve(bot, name, FileState::kPresent);
      if (res.status >= 400) ledger_.Resolve(bot, name, FileState::kDeleted);
    } else if (roll < 998) {
      // Deletes one file of the bot's listing.
      auto list = conn.Do(stats, "GET /api/content/:botId", "GET", fmt::format("/api/content/{}", bot), tok);
      Json names = list.status == 200 ? Json::parse(list.body, nullptr, false) : Json();
      if (!names.is_array() || names.empty()) continue;
      std::string name = names[rng() % names.size()];
      auto before = ledger_.Find(bot, name);
      ledger_.Note(bot, name, fmt::format("delete sent by client {}", index));
      res = conn.Do(stats, "DELETE /api/content/:botId/:filename", "DELETE",
                    fmt::format("/api/content/{}/{}", bot, name), tok);
      ledger_.Note(bot, name, fmt::format("delete answered {} to client {}", res.status, index));
      if (res.status == 200) ledger_.Set(bot, name, FileState::kDeleted);
      if (res.status == 0 && before) ledger_.Set(bot, name, FileState::kMaybe);
    } else {
      // A new bot: disabled, with the test relay as its only relay.
      res = conn.Do(stats, "POST /api/bots", "POST", "/api/bots", tok,
                    Json{{"name", fmt::format("made by client {}", index)}}.dump());
      Json j = res.status == 201 ? Json::parse(res.body, nullptr, false) : Json();
      if (j.is_object() && j.contains("id")) {
        Bot b{j["id"].get<int64_t>(), owner, j["pubkey"].get<std::string>(), server};
        {
          std::lock_guard lock(botsMu_);
          bots_.push_back(b);
        }
        conn.Do(stats, "PUT /api/bots/:id/relays", "PUT", fmt::format("/api/bots/{}/relays", b.id), tok,
                relayList(false).dump());
      }
    }
    if (res.status == 0 && opts_.faults) ++lostInKills_;
    if (res.status == 401) tok = token(conn, owner, stats);
  }
}

void Bench::healthProbe(int port, std::vector<double>* ms, uint64_t* failures) {
  Conn conn(port);
  std::map<std::string, RouteStats> stats;
  auto next = SteadyClock::now();
  while (!stop_) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    if (serverDown_) continue;
    conn.Do(&stats, "health", "GET", "/health", "");
  }
  *ms = stats["health"].ms;
  *failures = stats["health"].failed + stats["health"].s5xx;
}

bool Bench::checkDatabase(const std::string& when) {
  std::string faults = databaseFaults(*database());
  const char* what = postgres() ? "no orphan rows, every bot's settings rows"
                                : "integrity_check, no orphan rows, every bot's settings rows";
  pass(faults == "ok", fmt::format("{}database ({}): {}", when, what, faults));
  return faults == "ok";
}

// The load starts 5 s before a minute, so that every run's window holds the
// same firings and the runs of its first have most of the window to finish.
void Bench::waitForMinute() {
  double wait = secondsToNextMinute() - 5;
  if (wait < 0) wait += 60;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void Bench::finalChecks() {
  std::printf("\nchecks\n");
  checkDatabase("");

  // Files: each one the bench made is in its bot's content or archive folder
  // exactly once, or nowhere once deleted; nothing else is there. A file
  // deleted while a run was posting it is in the archive once: the server
  // keeps the version it posted.
  std::set<std::string> postedThenDeleted;
  for (const Json& line : logLines(logs())) {
    if (line.value("msg", "") != "Archived the posted version of a replaced file") continue;
    fs::path file = line.value("file", "");
    postedThenDeleted.insert(file.parent_path().filename().string() + "/" + file.filename().string());
  }
  std::map<std::string, int> seen;
  size_t tempFiles = 0;
  for (const fs::path& root : {contentRoot(), archiveRoot()}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      if (name.starts_with(".orvanta-upload-")) {
        ++tempFiles;
        continue;
      }
      ++seen[e.path().parent_path().filename().string() + "/" + name];
    }
  }
  size_t present = 0, deleted = 0, maybe = 0, lost = 0, twice = 0, resurrected = 0, unknown = 0, archivedPosted = 0;
  auto all = ledger_.All();
  std::vector<std::string> examples;
  for (const auto& [key, f] : all) {
    int n = seen.contains(key) ? seen[key] : 0;
    const bool keptPosted = f.state == FileState::kDeleted && n == 1 && postedThenDeleted.contains(key);
    bool bad = (f.state == FileState::kPresent && n != 1) || (f.state == FileState::kDeleted && n > 0 && !keptPosted) ||
               n > 1;
    if (bad && examples.size() < 5) {
      std::string text = fmt::format("{} ({} copies)", key, n);
      for (const auto& h : ledger_.History(key)) text += "\n        " + h;
      std::istringstream lines(logs());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("/" + f.name) != std::string::npos) text += "\n        log: " + line;
      }
      examples.push_back(text);
    }
    switch (f.state) {
      case FileState::kPresent:
        ++present;
        lost += n == 0;
        twice += n > 1;
        break;
      case FileState::kDeleted:
        ++deleted;
        archivedPosted += keptPosted;
        resurrected += n > 0 && !keptPosted;
        break;
      case FileState::kMaybe:
        ++maybe;
        twice += n > 1;
        break;
    }
  }
  for (const auto& [key, n] : seen) {
    if (all.contains(key)) continue;
    ++unknown;
    if (examples.size() < 5) examples.push_back(key + " (unknown)");
  }
  for (const auto& e : examples) std::printf("      %s\n", e.c_str());
  pass(lost == 0 && twice == 0 && resurrected == 0 && unknown == 0,
       fmt::format("files: {} kept, {} deleted ({} while posted: the posted version archived), {} unsure (answer lost "
                   "in a crash): {} lost, {} twice, {} deleted yet present, {} unknown; {} upload temporaries left by "
                   "crashes",
                   present, deleted, archivedPosted, maybe, lost, twice, resurrected, unknown, tempFiles));

  // Posts: no file went out in two events. A post names its file in its
  // first line (the caption: the file's name without extension), and names
  // are unique per bot; images may repeat (their bytes follow a counter that
  // wraps). One event may arrive more than once: a run cut short by a crash
  // after sending is finished with the same event.
  std::map<std::string, std::set<std::string>> perFile;
  std::map<std::string, int> perEvent;
  size_t scheduled = 0;
  for (const auto& ev : relay_.Events()) {
    std::string hash = mediaHash(ev);
    if (hash.empty()) continue;
    ++scheduled;
    perFile[ev.pubkey + "/" + ev.content.substr(0, ev.content.find('\n'))].insert(ev.id);
    ++perEvent[ev.id];
  }
  size_t dupEvents = 0, resent = 0;
  for (const auto& [file, ids] : perFile) {
    if (ids.size() < 2) continue;
    if (++dupEvents <= 5) std::printf("      %s in %zu events\n", file.c_str(), ids.size());
  }
  for (const auto& [id, n] : perEvent) resent += n > 1;
  auto db = database();
  auto dupRows = query(*db,
                       "SELECT bot_id, content_filename, COUNT(*) FROM posts WHERE status = 'published' AND "
                       "content_filename <> '' GROUP BY bot_id, content_filename HAVING COUNT(*) > 1");
  auto published = query(*db, "SELECT COUNT(*) FROM posts WHERE status = 'published' AND content_filename <> ''");
  size_t resends = 0;
  for (const Json& line : logLines(logs())) resends += line.value("msg", "") == "Resending pending post";
  pass(dupEvents == 0 && dupRows.empty(),
       fmt::format("posts: {} events with media at the relay ({} arrived twice: {} pending posts sent again after a "
                   "crash), {} files posted in two events there; {} published rows, {} files with two published rows",
                   scheduled, resent, resends, dupEvents, published.empty() ? "?" : published[0][0], dupRows.size()));
}

int Bench::Run() {
  summary_.name = fmt::format("{}, {} server{}", opts_.engine, opts_.servers, opts_.servers == 1 ? "" : "s");
  std::printf("load_bench: %d bots (every minute, %d files each), %d clients, %d owners, %d s, %s%s%s\n", opts_.bots,
              opts_.files, opts_.clients, opts_.owners, opts_.seconds, summary_.name.c_str(),
              opts_.faults ? ", with faults" : "", opts_.hostile.empty() ? "" : ", with hostile clients");
  for (auto& server : servers_) server->Start();
  auto setupStart = SteadyClock::now();
  setup();
  std::printf("setup: %d bots made and enabled through the API in %.1f s\n", opts_.bots,
              std::chrono::duration<double>(SteadyClock::now() - setupStart).count());
  waitForMinute();

  std::unique_ptr<testing::ChildProcess> hostile;
  if (!opts_.hostile.empty()) {
    hostile = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        opts_.hostile, std::to_string(ports_[0]), std::to_string(std::max(5, opts_.seconds - 5))});
  }
  std::vector<std::map<std::string, RouteStats>> stats(static_cast<size_t>(opts_.clients));
  std::vector<std::thread> threads;
  size_t eventsBefore = relay_.Events().size();
  auto start = SteadyClock::now();
  auto end = start + std::chrono::seconds(opts_.seconds);
  for (int i = 0; i < opts_.clients; ++i) threads.emplace_back([this, i, &stats] { client(i, &stats[static_cast<size_t>(i)]); });
  std::vector<std::vector<double>> healthMs(servers_.size());
  std::vector<uint64_t> healthFailures(servers_.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < servers_.size(); ++i) {
    probes.emplace_back([this, i, &healthMs, &healthFailures] { healthProbe(ports_[i], &healthMs[i], &healthFailures[i]); });
  }
  if (opts_.faults) {
    faultPhaseKills(end);
    faultPhaseRelayAndMedia();
  } else {
    std::this_thread::sleep_until(end);
  }
  stop_ = true;
  for (auto& t : threads) t.join();
  for (auto& t : probes) t.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  auto events = relay_.Events();
  std::vector<double> health;
  uint64_t healthFailed = 0;
  for (size_t i = 0; i < servers_.size(); ++i) {
    health.insert(health.end(), healthMs[i].begin(), healthMs[i].end());
    healthFailed += healthFailures[i];
  }

  std::map<std::string, RouteStats> merged;
  for (const auto& s : stats) {
    for (const auto& [route, r] : s) merged[route].Merge(r);
  }
  uint64_t total = 0, s5xx = 0, failed = 0;
  std::printf("\n%-40s %9s %9s %9s %6s %6s %6s\n", "route", "requests", "p50 ms", "p99 ms", "4xx", "5xx", "lost");
  for (auto& [route, r] : merged) {
    total += r.count;
    s5xx += r.s5xx;
    failed += r.failed;
    std::printf("%-40s %9llu %9.2f %9.2f %6llu %6llu %6llu\n", route.c_str(), static_cast<unsigned long long>(r.count),
                percentile(r.ms, 0.50), percentile(r.ms, 0.99), static_cast<unsigned long long>(r.s4xx),
                static_cast<unsigned long long>(r.s5xx), static_cast<unsigned long long>(r.failed));
  }
  std::printf("total: %llu requests in %.1f s, %.0f requests/s; 5xx: %llu (goal 0); answers lost: %llu\n",
              static_cast<unsigned long long>(total), seconds, static_cast<double>(total) / seconds,
              static_cast<unsigned long long>(s5xx), static_cast<unsigned long long>(failed));
  std::printf("/health every 10 ms%s: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu failed\n",
              servers_.size() > 1 ? " on each server" : "", health.size(), percentile(health, 0.50),
              percentile(health, 0.99), health.empty() ? 0.0 : *std::max_element(health.begin(), health.end()),
              static_cast<unsigned long long>(healthFailed));
  size_t posted = events.size() - eventsBefore;
  size_t scheduled = 0;
  for (size_t i = eventsBefore; i < events.size(); ++i) scheduled += mediaHash(events[i]).empty() ? 0 : 1;
  std::printf("posts at the relay during the run: %zu (%.1f/s), %zu of them with media: %.0f per minute\n", posted,
              static_cast<double>(posted) / seconds, scheduled, static_cast<double>(scheduled) * 60 / seconds);
  summary_.requestsPerSecond = static_cast<double>(total) / seconds;
  summary_.writeP50 = percentile(merged[kWriteRoute].ms, 0.50);
  summary_.writeP99 = percentile(merged[kWriteRoute].ms, 0.99);
  summary_.postsPerMinute = static_cast<double>(scheduled) * 60 / seconds;
  if (hostile) {
    auto r = hostile->Wait(120s);
    std::printf("\nhostile clients during the load:\n%s", r.out.c_str());
  }

  // The last firing's runs end, then a manual post by every bot in fault runs.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 60 && logs().rfind("Running scheduled post") != std::string::npos; ++i) {
    auto text = logs();
    size_t runs = 0, ends = 0;
    for (size_t p = 0; (p = text.find("\"msg\":\"Running scheduled post\"", p)) != std::string::npos; ++p) ++runs;
    for (const char* m : {"Successfully posted content", "Failed to post content", "File upload failed",
                          "Failed to get random file", "Failed to archive file", "Failed to determine content type",
                          "Failed to load relays"}) {
      std::string needle = fmt::format("\"msg\":\"{}\"", m);
      for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; ++p) ++ends;
    }
    if (ends >= runs) break;
    std::this_thread::sleep_for(1s);
  }
  for (size_t i = 0; i < servers_.size(); ++i) {
    std::printf("server%s peak resident memory: %ld MiB\n",
                servers_.size() > 1 ? fmt::format(" {}", i + 1).c_str() : "", servers_[i]->PeakKiB() / 1024);
    pass(servers_[i]->Running(), servers_.size() > 1 ? fmt::format("server {} alive at the end", i + 1)
                                                     : std::string("server alive at the end"));
  }
  pass(s5xx == 0, fmt::format("no 5xx answers ({})", s5xx));
  if (!opts_.faults) pass(failed == 0, fmt::format("no answer lost ({})", failed));
  if (opts_.faults || servers_.size() > 1) {
    std::vector<Bot> all;
    {
      std::lock_guard lock(botsMu_);
      all = bots_;
    }
    std::string why;
    bool ok = manualPosts(all, &why);
    pass(ok, "every bot's key works" + std::string(servers_.size() > 1 ? " on the server that did not make it: " : ": ") +
                 why);
  }
  for (auto& server : servers_) server->Stop();
  if (const char* keep = std::getenv("LOAD_BENCH_LOG"); keep != nullptr && *keep != '\0') {
    testing::WriteFile(keep, logs());
    std::printf("server log written to %s\n", keep);
  }
  finalChecks();
  if (opts_.faults && !postgres()) {
    std::string why;
    bool ok = keyFileHoldsEveryBot(&why);
    pass(ok, "key file holds the key of every bot row: " + why);
  }
  summary_.failures = failures_;
  std::printf("%s: %d check(s) failed\n", failures_ == 0 ? "ALL PASS" : "FAILED", failures_);
  return failures_ == 0 ? 0 : 1;
}

}  // namespace orvanta::load_bench

using namespace orvanta::load_bench;

namespace {

// The same load on one server on SQLite, one on PostgreSQL and two sharing
// PostgreSQL, each on a fresh database and folder; then the figures side by
// side and the ratios of the goal.
int compareEngines(const Options& base) {
  struct Setup {
    const char* engine;
    int servers;
  };
  std::vector<Summary> runs;
  int status = 0;
  for (Setup setup : {Setup{"sqlite", 1}, Setup{"postgres", 1}, Setup{"postgres", 2}}) {
    Options opts = base;
    opts.engine = setup.engine;
    opts.servers = setup.servers;
    Bench bench(std::move(opts));
    status |= bench.Run();
    runs.push_back(bench.summary());
    std::printf("\n");
  }
  std::printf("engines: the same load (%d bots every minute, %d clients, %d s) on each\n", base.bots, base.clients,
              base.seconds);
  std::printf("%-22s %11s %13s %13s %10s %7s\n", "run", "requests/s", "write p50 ms", "write p99 ms", "posts/min",
              "checks");
  for (const Summary& r : runs) {
    std::printf("%-22s %11.0f %13.2f %13.2f %10.0f %7s\n", r.name.c_str(), r.requestsPerSecond, r.writeP50,
                r.writeP99, r.postsPerMinute, r.failures == 0 ? "pass" : fmt::format("{} fail", r.failures).c_str());
  }
  const Summary &sqlite = runs[0], &pg = runs[1], &pg2 = runs[2];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  double throughput = ratio(pg2.requestsPerSecond, sqlite.requestsPerSecond);
  std::printf("requests/s, 2 servers on PostgreSQL / 1 on SQLite: %.2fx (goal >= 1.6x: %s)\n", throughput,
              throughput >= 1.6 ? "met" : "missed");
  for (const Summary* r : {&pg, &pg2}) {
    double p99 = ratio(r->writeP99, sqlite.writeP99);
    std::printf("write p99 (%s), %s / SQLite: %.2fx (goal < 1, lower: %s)\n", kWriteRoute, r->name.c_str(), p99,
                p99 < 1 ? "met" : "missed");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: load_bench <orvanta binary> [--seconds N] [--bots N] [--clients N] [--files N] [--faults] "
                 "[--hostile <hostile_bench>] [--engine sqlite|postgres] [--servers N] [--engines] "
                 "[--postgres <test-postgres script> <cluster folder>]\n");
    return 2;
  }
  Options opts;
  bool engines = false;
  opts.binary = fs::absolute(argv[1]).string();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      CHECK(i + 1 < argc);
      return argv[++i];
    };
    if (a == "--seconds") {
      opts.seconds = std::stoi(next());
    } else if (a == "--bots") {
      opts.bots = std::stoi(next());
    } else if (a == "--clients") {
      opts.clients = std::stoi(next());
    } else if (a == "--files") {
      opts.files = std::stoi(next());
    } else if (a == "--faults") {
      opts.faults = true;
    } else if (a == "--hostile") {
      opts.hostile = fs::absolute(next()).string();
    } else if (a == "--engine") {
      opts.engine = next();
    } else if (a == "--servers") {
      opts.servers = std::stoi(next());
    } else if (a == "--engines") {
      engines = true;
    } else if (a == "--postgres") {
      opts.postgresScript = fs::absolute(next()).string();
      opts.postgresDir = fs::absolute(next());
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // An owner may have 100 bots (limits.bots_per_owner): at most 50 each at
  // setup leaves room for those the clients make.
  opts.owners = std::max(1, std::min(std::max(opts.owners, opts.bots / 50), opts.bots));
  if ((engines || opts.engine == "postgres") && opts.postgresScript.empty()) {
    std::fprintf(stderr, "PostgreSQL runs need --postgres <test-postgres script> <cluster folder>\n");
    return 2;
  }
  if (engines) return compareEngines(opts);
  Bench bench(std::move(opts));
  return bench.Run();
}
