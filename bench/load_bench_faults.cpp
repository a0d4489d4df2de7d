// The load bench's fault phases: the server killed and started again at
// random moments of the load, with the checks after each crash, then the
// relay dropped across a minute's firing and the media server hanging on a
// few uploads (see load_bench.cpp).
#include "load_bench.h"

namespace orvanta::load_bench {


bool Bench::keyFileHoldsEveryBot(std::string* why) {
  Json keys = Json::parse(testing::ReadFile(keysFile()), nullptr, false);
  if (!keys.is_object()) {
    *why = "the key file is not a JSON object";
    return false;
  }
  auto rows = query(*database(), "SELECT id, pubkey FROM bots");
  size_t missing = 0;
  for (const auto& r : rows) missing += keys.contains(r[1]) ? 0 : 1;
  *why = fmt::format("{} bot rows, {} keys, {} rows without a key", rows.size(), keys.size(), missing);
  return missing == 0 && !rows.empty();
}

// Every listed name is a complete file the bench made; no temporary name shows.
bool Bench::checkListings(Conn& conn, const std::vector<Bot>& bots, std::string* why) {
  std::vector<std::string> tokens;
  for (size_t o = 0; o < owners_.size(); ++o) tokens.push_back(token(conn, static_cast<int>(o), nullptr));
  size_t listed = 0, temp = 0, partial = 0, unknown = 0, failed = 0;
  for (const Bot& b : bots) {
    auto res = conn.Do(nullptr, "", "GET", fmt::format("/api/content/{}", b.id), tokens[b.owner]);
    Json names = res.status == 200 ? Json::parse(res.body, nullptr, false) : Json();
    if (res.status != 200 || !names.is_array()) {
      ++failed;
      continue;
    }
    for (const auto& n : names) {
      std::string name = n;
      ++listed;
      if (name.starts_with(".orvanta-upload-") || name.ends_with(".part")) ++temp;
      auto entry = ledger_.Find(b.id, name);
      if (!entry) {
        ++unknown;
        continue;
      }
      std::string bytes = testing::ReadFile(contentDir(b.id) / name);
      // The file may have been posted (moved) since the listing.
      if (!bytes.empty() && testing::Sha256Hex(bytes) != entry->sha) ++partial;
    }
  }
  *why = fmt::format("{} bots, {} names listed, {} temporary, {} not whole, {} unknown, {} listings failed",
                     bots.size(), listed, temp, partial, unknown, failed);
  return temp == 0 && partial == 0 && unknown == 0 && failed == 0;
}

// A manual post of each bot (it signs with the bot's key); a bot whose relays
// are not the test relays (one made just before a crash) gets them first.
// With several servers each bot posts through a server other than the one
// that made it.
bool Bench::manualPosts(const std::vector<Bot>& bots, std::string* why) {
  constexpr size_t kThreads = 16;
  std::atomic<size_t> ok{0}, gone{0}, next{0};
  std::mutex errMu;
  std::string firstError;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Conn> conns;
      std::vector<std::vector<std::string>> serverTokens(ports_.size());
      for (size_t s = 0; s < ports_.size(); ++s) {
        conns.emplace_back(ports_[s]);
        for (size_t o = 0; o < owners_.size(); ++o) {
          serverTokens[s].push_back(token(conns[s], static_cast<int>(o), nullptr));
        }
      }
      for (size_t i = next++; i < bots.size(); i = next++) {
        const Bot& b = bots[i];
        const size_t server = (b.server + 1) % ports_.size();
        Conn& conn = conns[server];
        const std::vector<std::string>& tokens = serverTokens[server];
        const std::string path = fmt::format("/api/bots/{}", b.id);
        auto relays = conn.Do(nullptr, "", "GET", path + "/relays", tokens[b.owner]);
        if (relays.status == 404) {
          ++gone;  // created, but its row did not survive the crash
          continue;
        }
        if (relays.body.find("wss://") != std::string::npos || relays.body == "null") {
          conn.Do(nullptr, "", "PUT", path + "/relays", tokens[b.owner], relayList(false).dump());
        }
        // 429: the owner's other posts hold its share of outgoing requests
        // (limits.outbound_per_owner); the post waits its turn.
        HttpResponse res;
        for (int attempt = 0; attempt < 100; ++attempt) {
          res = conn.Do(nullptr, "", "POST", path + "/post", tokens[b.owner],
                        Json{{"kind", 1}, {"content", "check " + randomHex(4)}}.dump());
          if (res.status != 429) break;
          std::this_thread::sleep_for(100ms);
        }
        if (res.status == 200) {
          ++ok;
        } else {
          std::lock_guard lock(errMu);
          if (firstError.empty()) firstError = fmt::format("bot {}: {} {}", b.id, res.status, res.body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  *why = fmt::format("{} of {} bots posted by hand ({} have no row){}", ok.load(), bots.size() - gone, gone.load(),
                     firstError.empty() ? "" : "; first failure: " + firstError);
  return ok + gone == bots.size();
}

bool Bench::checkAfterRestart(int round) {
  checkDatabase(fmt::format("crash {}: ", round));
  std::string why;
  if (!postgres()) {  // on PostgreSQL the keys are in the database
    bool ok = keyFileHoldsEveryBot(&why);
    pass(ok, fmt::format("crash {}: key file holds the key of every bot row ({})", round, why));
  }
  auto started = SteadyClock::now();
  servers_[0]->Start();
  std::printf("      restarted in %.0f ms (up at %.3f s)\n",
              std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count(), sinceStart());
  serverDown_ = false;

  // A sample of the bots, with the last ones clients made (those a crash
  // most likely cut short).
  std::vector<Bot> sample, all;
  {
    std::lock_guard lock(botsMu_);
    all = bots_;
  }
  std::mt19937 rng(static_cast<unsigned>(round));
  for (size_t i = 0; i < all.size(); ++i) {
    bool recent = i >= static_cast<size_t>(opts_.bots) && i + 20 >= all.size();
    if (recent || rng() % 50 == 0) sample.push_back(all[i]);
  }
  {
    bool ok = manualPosts(sample, &why);
    pass(ok, fmt::format("crash {}: keyed operations after the restart: {}", round, why));
  }
  Conn conn(ports_[0]);
  std::vector<Bot> setupBots(all.begin(), all.begin() + opts_.bots);
  {
    bool ok = checkListings(conn, setupBots, &why);
    pass(ok, fmt::format("crash {}: listings show only whole files: {}", round, why));
  }
  return true;
}

void Bench::faultPhaseKills(SteadyClock::time_point end) {
  std::mt19937 rng(static_cast<unsigned>(unixNow()));
  int round = 0;
  while (SteadyClock::now() + 30s < end) {
    // Every other crash falls in the first seconds of a minute, while that
    // minute's runs upload, send and archive; the others anywhere.
    double wait = secondsToNextMinute() + 0.2 + static_cast<double>(rng() % 2000) / 1000;
    if (round % 2 == 1 || SteadyClock::now() + std::chrono::duration<double>(wait) + 30s > end) {
      wait = static_cast<double>(4000 + rng() % 12000) / 1000;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    ++round;
    serverDown_ = true;
    servers_[0]->Kill9();
    std::printf("crash %d: SIGKILL at %s (%.3f s)\n", round,
                fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str(), sinceStart());
    checkAfterRestart(round);
  }
}

void Bench::faultPhaseRelayAndMedia() {
  // Both faults start just before a minute's firing.
  double wait = secondsToNextMinute() - 6;
  if (wait < 0) wait += 60;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  const size_t kHung = 3;
  media_.HangNext(kHung);
  relay_.Stop();
  const int64_t downAt = unixNow();
  const size_t logFrom = servers_[0]->Logs().size();
  std::printf("relay stopped and the media server hangs on the next %zu uploads at %s\n", kHung,
              fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str());
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToNextMinute() > 50 ? 20 : secondsToNextMinute() + 20));
  size_t before = relay_.Events().size();
  relay_.Start();
  const int64_t backAt = unixNow();
  std::printf("relay back at %s\n", fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str());

  // The bots whose runs failed on the stopped relay, from the server's log.
  std::map<int64_t, std::string> pubkeyOf;
  {
    std::lock_guard lock(botsMu_);
    for (const Bot& b : bots_) pubkeyOf[b.id] = b.pubkey;
  }
  std::set<std::string> failedOnRelay;
  for (const Json& line : logLines(servers_[0]->Logs(), logFrom)) {
    if (line.value("msg", "") != "Failed to post content") continue;
    if (!line.contains("bot_id")) continue;
    failedOnRelay.insert(pubkeyOf[line["bot_id"].get<int64_t>()]);
  }
  // Waits for the next firing with the relay back.
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToNextMinute() + 25));
  std::set<std::string> postedAfter;
  auto events = relay_.Events();
  for (size_t i = before; i < events.size(); ++i) postedAfter.insert(events[i].pubkey);
  size_t again = 0;
  for (const auto& p : failedOnRelay) again += postedAfter.contains(p) ? 1 : 0;
  // The pool publishes to every relay in it, so while the second test relay
  // is up a run rarely fails; what counts is that the relay is used again.
  pass(postedAfter.size() > 0 && again == failedOnRelay.size(),
       fmt::format("relay down {} s: {} events from {} bots reached it after its return; {} bots failed to post "
                   "meanwhile, {} of them posted again",
                   backAt - downAt, events.size() - before, postedAfter.size(), failedOnRelay.size(), again));

  // The hung uploads: each bot loses that run (one upload timeout) and posts again later.
  auto hung = media_.HungRequests();
  std::set<std::string> hungBots;
  for (const auto& r : hung) hungBots.insert(testing::DecodeAuthEvent(r.Header("Authorization")).pubkey);
  auto deadline = SteadyClock::now() + 240s;
  size_t recovered = 0;
  while (SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(5s);
    recovered = 0;
    for (const auto& p : hungBots) {
      bool posted = false;
      for (const auto& ev : relay_.Events()) posted |= ev.pubkey == p && ev.created_at > downAt + 60;
      recovered += posted ? 1 : 0;
    }
    if (hung.size() == kHung && recovered == hungBots.size()) break;
  }
  // What the runs of a hung bot that did not post again did since.
  for (const auto& p : hungBots) {
    bool posted = false;
    for (const auto& ev : relay_.Events()) posted |= ev.pubkey == p && ev.created_at > downAt + 60;
    if (posted) continue;
    int64_t id = 0;
    for (const auto& [botID, key] : pubkeyOf) id = key == p ? botID : id;
    std::printf("      bot %lld did not post again; its log since the hang:\n", static_cast<long long>(id));
    for (const Json& line : logLines(servers_[0]->Logs(), logFrom)) {
      if (line.value("bot_id", int64_t{0}) != id) continue;
      std::printf("        %s %s %s\n", line.value("ts", "").c_str(), line.value("msg", "").c_str(),
                  line.value("error", "").c_str());
    }
  }
  std::map<int64_t, int> timeouts;
  for (const Json& line : logLines(servers_[0]->Logs(), logFrom)) {
    if (line.value("msg", "") != "File upload failed") continue;
    int64_t id = line.value("bot_id", int64_t{0});
    if (hungBots.contains(pubkeyOf[id])) ++timeouts[id];
  }
  int most = 0;
  for (const auto& [id, n] : timeouts) most = std::max(most, n);
  // Meanwhile the other bots kept posting at every firing.
  std::set<int64_t> minutes;
  for (const auto& ev : relay_.Events()) {
    if (ev.created_at > downAt + 60) minutes.insert(ev.created_at / 60);
  }
  pass(hung.size() == kHung && recovered == hungBots.size() && timeouts.size() == hungBots.size() && most == 1,
       fmt::format("media server hung on {} uploads of {} bots: {} failed uploads logged for them (at most {} each), "
                   "{} posted again at a later firing; posts arrived in {} later minutes",
                   hung.size(), hungBots.size(), timeouts.size(), most, recovered, minutes.size()));
  media_.ReleaseHung();
}

}  // namespace orvanta::load_bench
