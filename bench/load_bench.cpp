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
      Conn conn(port_);
      std::string tok = token(conn, static_cast<int>(o), nullptr);
      for (int i = static_cast<int>(o); i < opts_.bots; i += static_cast<int>(owners_.size())) {
        auto res = conn.Do(nullptr, "", "POST", "/api/bots", tok, Json{{"name", fmt::format("load bot {}", i)}}.dump());
        CHECK(res.status == 201);
        Json j = Json::parse(res.body);
        Bot b{j["id"].get<int64_t>(), static_cast<int>(o), j["pubkey"].get<std::string>()};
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
  Conn conn(port_);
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
        Bot b{j["id"].get<int64_t>(), owner, j["pubkey"].get<std::string>()};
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

void Bench::healthProbe() {
  Conn conn(port_);
  std::map<std::string, RouteStats> stats;
  auto next = SteadyClock::now();
  while (!stop_) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    if (serverDown_) continue;
    conn.Do(&stats, "health", "GET", "/health", "");
  }
  healthMs_ = stats["health"].ms;
  healthFailures_ = stats["health"].failed + stats["health"].s5xx;
}

void Bench::finalChecks() {
  std::printf("\nchecks\n");
  std::string integrity = integrityCheck(dbFile());
  pass(integrity == "ok", "database integrity_check: " + integrity);

  // Files: each one the bench made is in its bot's content or archive folder
  // exactly once, or nowhere once deleted; nothing else is there.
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
  size_t present = 0, deleted = 0, maybe = 0, lost = 0, twice = 0, resurrected = 0, unknown = 0;
  auto all = ledger_.All();
  std::vector<std::string> examples;
  for (const auto& [key, f] : all) {
    int n = seen.contains(key) ? seen[key] : 0;
    bool bad = (f.state == FileState::kPresent && n != 1) || (f.state == FileState::kDeleted && n > 0) || n > 1;
    if (bad && examples.size() < 5) {
      std::string text = fmt::format("{} ({} copies)", key, n);
      for (const auto& h : ledger_.History(key)) text += "\n        " + h;
      std::istringstream logs(server_->Logs());
      for (std::string line; std::getline(logs, line);) {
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
        resurrected += n > 0;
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
       fmt::format("files: {} kept, {} deleted, {} unsure (answer lost in a crash): {} lost, {} twice, {} deleted yet "
                   "present, {} unknown; {} upload temporaries left by crashes",
                   present, deleted, maybe, lost, twice, resurrected, unknown, tempFiles));

  // Posts: no file went out in two events. A post names its file in its
  // first line (the caption: the file's name without extension), and names
  // are unique per bot; images may repeat (their bytes follow a counter that
  // wraps). One event may arrive more than once: a run cut short by a crash
  // after sending is finished with the same event.
  std::map<std::string, std::set<std::string>> perFile;
  std::map<std::string, int> perEvent;
  size_t scheduled = 0;
  const std::string marker = "/media/";
  // The media URL is in the NIP-92 imeta tag ("url http://…/media/<sha256>").
  auto mediaHash = [&](const nostr::Event& ev) -> std::string {
    for (const auto& tag : ev.tags) {
      for (const auto& item : tag) {
        if (size_t at = item.find(marker); item.starts_with("url ") && at != std::string::npos) {
          return item.substr(at + marker.size(), 64);
        }
      }
    }
    return "";
  };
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
  auto dupRows = query(dbFile(),
                       "SELECT bot_id, content_filename, COUNT(*) FROM posts WHERE status = 'published' AND "
                       "content_filename <> '' GROUP BY bot_id, content_filename HAVING COUNT(*) > 1");
  auto published = query(dbFile(), "SELECT COUNT(*) FROM posts WHERE status = 'published' AND content_filename <> ''");
  size_t resends = 0;
  for (const Json& line : logLines(server_->Logs())) resends += line.value("msg", "") == "Resending pending post";
  pass(dupEvents == 0 && dupRows.empty(),
       fmt::format("posts: {} events with media at the relay ({} arrived twice: {} pending posts sent again after a "
                   "crash), {} files posted in two events there; {} published rows, {} files with two published rows",
                   scheduled, resent, resends, dupEvents, published.empty() ? "?" : published[0][0], dupRows.size()));
}

int Bench::Run() {
  std::printf("load_bench: %d bots (every minute, %d files each), %d clients, %d owners, %d s%s%s\n", opts_.bots,
              opts_.files, opts_.clients, opts_.owners, opts_.seconds, opts_.faults ? ", with faults" : "",
              opts_.hostile.empty() ? "" : ", with hostile clients");
  server_->Start();
  auto setupStart = SteadyClock::now();
  setup();
  std::printf("setup: %d bots made and enabled through the API in %.1f s\n", opts_.bots,
              std::chrono::duration<double>(SteadyClock::now() - setupStart).count());

  std::unique_ptr<testing::ChildProcess> hostile;
  if (!opts_.hostile.empty()) {
    hostile = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{opts_.hostile, std::to_string(port_), std::to_string(std::max(5, opts_.seconds - 5))});
  }
  std::vector<std::map<std::string, RouteStats>> stats(static_cast<size_t>(opts_.clients));
  std::vector<std::thread> threads;
  size_t eventsBefore = relay_.Events().size();
  auto start = SteadyClock::now();
  auto end = start + std::chrono::seconds(opts_.seconds);
  for (int i = 0; i < opts_.clients; ++i) threads.emplace_back([this, i, &stats] { client(i, &stats[static_cast<size_t>(i)]); });
  std::thread probe([this] { healthProbe(); });
  if (opts_.faults) {
    faultPhaseKills(end);
    faultPhaseRelayAndMedia();
  } else {
    std::this_thread::sleep_until(end);
  }
  stop_ = true;
  for (auto& t : threads) t.join();
  probe.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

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
  std::printf("/health every 10 ms: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu failed\n",
              healthMs_.size(), percentile(healthMs_, 0.50), percentile(healthMs_, 0.99),
              healthMs_.empty() ? 0.0 : *std::max_element(healthMs_.begin(), healthMs_.end()),
              static_cast<unsigned long long>(healthFailures_));
  size_t posted = relay_.Events().size() - eventsBefore;
  std::printf("scheduled and manual posts at the relay during the run: %zu (%.1f/s)\n", posted,
              static_cast<double>(posted) / seconds);
  if (hostile) {
    auto r = hostile->Wait(120s);
    std::printf("\nhostile clients during the load:\n%s", r.out.c_str());
  }

  // The last firing's runs end, then a manual post by every bot in fault runs.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 60 && server_->Logs().rfind("Running scheduled post") != std::string::npos; ++i) {
    auto logs = server_->Logs();
    size_t runs = 0, ends = 0;
    for (size_t p = 0; (p = logs.find("\"msg\":\"Running scheduled post\"", p)) != std::string::npos; ++p) ++runs;
    for (const char* m : {"Successfully posted content", "Failed to post content", "File upload failed",
                          "Failed to get random file", "Failed to archive file", "Failed to determine content type",
                          "Failed to load relays"}) {
      std::string needle = fmt::format("\"msg\":\"{}\"", m);
      for (size_t p = 0; (p = logs.find(needle, p)) != std::string::npos; ++p) ++ends;
    }
    if (ends >= runs) break;
    std::this_thread::sleep_for(1s);
  }
  std::printf("server peak resident memory: %ld MiB\n", server_->PeakKiB() / 1024);
  pass(server_->Running(), "server alive at the end");
  pass(s5xx == 0, fmt::format("no 5xx answers ({})", s5xx));
  if (!opts_.faults) pass(failed == 0, fmt::format("no answer lost ({})", failed));
  if (opts_.faults) {
    std::vector<Bot> all;
    {
      std::lock_guard lock(botsMu_);
      all = bots_;
    }
    std::string why;
    {
    bool ok = manualPosts(all, &why);
    pass(ok, "every bot's key works: " + why);
  }
  }
  server_->Stop();
  if (const char* keep = std::getenv("LOAD_BENCH_LOG"); keep != nullptr && *keep != '\0') {
    testing::WriteFile(keep, server_->Logs());
    std::printf("server log written to %s\n", keep);
  }
  finalChecks();
  if (opts_.faults) {
    std::string why;
    {
    bool ok = keyFileHoldsEveryBot(&why);
    pass(ok, "key file holds the key of every bot row: " + why);
  }
  }
  std::printf("%s: %d check(s) failed\n", failures_ == 0 ? "ALL PASS" : "FAILED", failures_);
  return failures_ == 0 ? 0 : 1;
}

}  // namespace orvanta::load_bench

using namespace orvanta::load_bench;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: load_bench <orvanta binary> [--seconds N] [--bots N] [--clients N] [--files N] [--faults] "
                 "[--hostile <hostile_bench>]\n");
    return 2;
  }
  Options opts;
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
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  opts.owners = std::max(1, std::min(opts.owners, opts.bots));
  Bench bench(std::move(opts));
  return bench.Run();
}
