// The relay pool against local test relays (tests/support/test_relay), each
// figure next to a reference measured in the same run:
//  - publish latency to 64 relays at once against the latency to one relay
//    (goal: at most 1.5 times), with relays that answer at once and with
//    relays that answer after 20 ms like distant ones;
//  - sustained publishes per second through one connection with 32 concurrent
//    publishers, against one publisher alone.
// Events are signed beforehand, so the figures are the pool's own.
// `--io-threads N` sets the pool's I/O threads (default: by core count).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "nostr/event.h"
#include "nostr/relay/manager.h"
#include "support/test_relay.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

std::vector<nostr::Event> signedEvents(size_t n) {
  std::vector<nostr::Event> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].created_at = 1700000000 + static_cast<int64_t>(i);
    out[i].kind = 1;
    out[i].content = "benchmark note " + std::to_string(i);
    out[i].tags = {{"t", "bench"}};
    if (!nostr::Sign(out[i], kKey)) std::abort();
  }
  return out;
}

// One publish to `urls`, read as its accepting URLs (kPublishFailed when none).
Result<std::vector<std::string>> publish(nostr::relay::Manager& m, const std::vector<std::string>& urls,
                                         const nostr::Event& ev) {
  return nostr::relay::AcceptedURLs(TRY(m.Publish(Context::Background(), urls, ev)));
}

struct Latency {
  double median_us, p99_us;
};

Latency measure(nostr::relay::Manager& m, const std::vector<std::string>& urls, const std::vector<nostr::Event>& evs,
                size_t warm) {
  std::vector<double> us;
  for (size_t i = 0; i < evs.size(); ++i) {
    auto t0 = Clock::now();
    auto r = publish(m, urls, evs[i]);
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "publish %zu failed: %s\n", i, r.error().text().c_str());
      std::exit(1);
    }
    if (i >= warm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double throughput(nostr::relay::Manager& m, const std::vector<std::string>& urls,
                  const std::vector<nostr::Event>& evs, int publishers) {
  std::atomic<size_t> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < publishers; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < evs.size();) {
        if (!publish(m, urls, evs[i])) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "%zu publishes failed\n", failed.load());
  return static_cast<double>(evs.size()) / s;
}

}  // namespace

int main(int argc, char** argv) {
  nostr::relay::ManagerOptions opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--io-threads") opts.dial.ioThreads = std::stoul(argv[i + 1]);
  }
  std::ostringstream sink;  // the pool's per-relay log lines are not what we measure
  Logger logger(sink);
  constexpr size_t kRelays = 64, kRounds = 2000, kWarm = 200;

  // Once with relays that answer at once (the pool's own cost on this
  // machine, relays included), once with relays 20 ms away.
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
    testing::TestRelayOptions ro;
    ro.answerDelay = delay;
    std::vector<std::unique_ptr<testing::TestRelay>> relays;
    for (size_t i = 0; i < kRelays; ++i) relays.push_back(std::make_unique<testing::TestRelay>(ro));
    auto one = nostr::relay::NewManager(logger, opts);
    auto all = nostr::relay::NewManager(logger, opts);
    const std::vector<std::string> first{relays[0]->URL()};
    std::vector<std::string> every;
    for (auto& r : relays) every.push_back(r->URL());
    if (!one->Connect(first).front()) return 1;
    for (const auto& st : all->Connect(every)) {
      if (!st) return 1;
    }
    size_t rounds = delay.count() ? 150 : kRounds, warm = delay.count() ? 20 : kWarm;
    auto evs = signedEvents(rounds);
    Latency l1 = measure(*one, first, evs, warm);
    Latency l64 = measure(*all, every, evs, warm);
    std::printf("relays answering after %lld ms:\n", static_cast<long long>(delay.count()));
    std::printf("  publish latency, 1 relay:    median %9.1f us  p99 %9.1f us\n", l1.median_us, l1.p99_us);
    std::printf("  publish latency, %zu relays:  median %9.1f us  p99 %9.1f us\n", kRelays, l64.median_us,
                l64.p99_us);
    std::printf("  ratio %zu relays / 1 relay (median): %.2fx (goal <= 1.5x)\n", kRelays,
                l64.median_us / l1.median_us);
  }

  testing::TestRelay sustained;
  auto pool = nostr::relay::NewManager(logger, opts);
  const std::vector<std::string> only{sustained.URL()};
  if (!pool->Connect(only).front()) return 1;
  auto many = signedEvents(40000);
  std::vector<nostr::Event> few(many.begin(), many.begin() + 5000);
  throughput(*pool, only, few, 1);  // warm-up
  double single = throughput(*pool, only, few, 1);
  double concurrent = throughput(*pool, only, many, 32);
  std::printf("one connection, 1 publisher:   %9.0f publishes/s\n", single);
  std::printf("one connection, 32 publishers: %9.0f publishes/s (%.2fx one publisher)\n", concurrent,
              concurrent / single);
  return 0;
}
