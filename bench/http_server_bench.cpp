// The HTTP engine under load, in two uses:
//  - `http_server_bench --serve [--io-threads N]`: the engine with an inline
//    GET /health answering {"status":"ok"}, a GET /slow?seconds=N whose
//    handler blocks its worker for N seconds and an inline GET /blocked that
//    counts the handlers blocked right now (both only in this program). It
//    prints "port <n>" and serves until killed; bench/http.sh drives it with
//    wrk next to nginx. `--files DIR` also serves DIR under /files.
//  - `--login-bodies` and `--verify-rate`: the login bodies and the raw
//    signature-check rate that bench/http.sh's login ratio needs.
//  - without arguments: micro-benchmarks of the router and the multipart
//    parser, each next to a reference measured in the same run (the cost of
//    copying the same bytes, for the parser), and the cost of a throw with
//    and without the crash guard's stack recording.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/cpus.h"
#include "http/multipart.h"
#include "http/recovery.h"
#include "http/router.h"
#include "http/server.h"
#include "nostr/event.h"

namespace {

using namespace orvanta;

constexpr std::string_view kBenchKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

int serve(int argc, char** argv) {
  http::ServerOptions opts;
  std::string files;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--io-threads") == 0) opts.io_threads = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = argv[i + 1];
  }
  opts.log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  http::Server server(opts);
  std::atomic<int> blocked{0};
  http::Router& r = server.Routes();
  r.GET("/health", [](http::RequestContext& c) { c.JSON(200, {{"status", "ok"}}); }).Name("health").Inline();
  r.GET("/slow", [&blocked](http::RequestContext& c) {
     ++blocked;
     std::this_thread::sleep_for(std::chrono::seconds(std::stoi(c.Query("seconds").empty() ? "1" : c.Query("seconds"))));
     --blocked;
     c.JSON(200, {{"status", "slept"}});
   }).Name("slow");
  r.GET("/blocked", [&blocked](http::RequestContext& c) { c.JSON(200, {{"blocked", blocked.load()}}); })
      .Name("blocked")
      .Inline();
  if (!files.empty()) r.Static("/files", files);
  auto port = server.Listen("127.0.0.1:0");
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  server.Serve();
  return 0;
}

// `--login-bodies <host:port> <n> <file>`: writes n login request bodies, one
// a line, each with a login event signed anew (an event is accepted once).
// The events are signed on every CPU the process may use.
int loginBodies(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string host = argv[2];
  const int n = std::stoi(argv[3]);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> lines(n);
  std::atomic<bool> failed{false};
  {
    const int threads = static_cast<int>(http::UsableCPUs());
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; i < n; i += threads) {
          nostr::Event ev;
          ev.kind = 27235;
          ev.created_at = now;
          ev.content = std::to_string(i);  // a different id each time
          ev.tags = {{"u", "http://" + host + "/api/auth/login"}, {"method", "POST"}};
          if (!nostr::Sign(ev, kBenchKey)) {
            failed = true;
            return;
          }
          lines[i] = nlohmann::json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", nostr::ToJSON(ev)}}.dump();
        }
      });
    }
  }
  if (failed) return 1;
  FILE* out = std::fopen(argv[4], "w");
  if (out == nullptr) return 1;
  for (const auto& line : lines) std::fprintf(out, "%s\n", line.c_str());
  std::fclose(out);
  return 0;
}

// `--verify-rate <threads> <seconds>`: signature checks of one login event a
// second on that many threads, the reference for the login rate.
int verifyRate(int argc, char** argv) {
  if (argc < 4) return 2;
  const int threads = std::stoi(argv[2]);
  const double seconds = std::stod(argv[3]);
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = 1767323045;
  ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
  if (!nostr::Sign(ev, kBenchKey)) return 1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = 0;
      while (!stop) {
        auto ok = nostr::CheckSignature(ev);
        benchmark::DoNotOptimize(ok);
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  std::printf("%.0f\n", static_cast<double>(total.load()) / seconds);
  return 0;
}

// ---- Micro-benchmarks.

http::Router& apiRouter() {
  static http::Router* r = [] {
    auto* router = new http::Router;
    auto noop = [](http::RequestContext&) {};
    router->GET("/health", noop);
    router->POST("/api/auth/login", noop);
    router->GET("/api/auth/verify", noop);
    auto bots = router->Group("/api/bots", noop);
    bots.GET("", noop);
    bots.POST("", noop);
    for (const char* p : {"/:id", "/:id/config", "/:id/relays"}) {
      bots.GET(p, noop);
      bots.PUT(p, noop);
    }
    for (const char* p : {"/:id/profile/publish", "/:id/run", "/:id/enable", "/:id/disable", "/:id/post"}) {
      bots.POST(p, noop);
    }
    auto content = router->Group("/api/content", noop);
    content.GET("/:botId", noop);
    content.POST("/:botId/upload", noop);
    content.DELETE("/:botId/:filename", noop);
    router->StaticFile("/", "./web/index.html");
    router->Static("/assets", "./web/assets");
    return router;
  }();
  return *r;
}

void BM_RouterFind(benchmark::State& state) {
  const http::Router& r = apiRouter();
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/health"},           {"GET", "/api/bots/42/config"}, {"POST", "/api/bots/42/run"},
      {"DELETE", "/api/content/3/a.jpg"}, {"GET", "/assets/js/app.js"}, {"GET", "/some/page"},
  };
  size_t i = 0;
  for (auto _ : state) {
    const auto& [m, p] = requests[i++ % std::size(requests)];
    benchmark::DoNotOptimize(r.Find(m, p));
  }
}
BENCHMARK(BM_RouterFind);

std::string randomChunk(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Parsing a large part in 64 KiB chunks, bytes per second.
void BM_MultipartFeed(benchmark::State& state) {
  const std::string chunk = randomChunk(64 * 1024);
  uint64_t sink = 0;
  for (auto _ : state) {
    http::MultipartParser parser("----boundary1234567890", {.on_data = [&](std::string_view d) {
                                   sink += d.size();
                                   return Status{};
                                 }});
    (void)parser.Feed("------boundary1234567890\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n");
    for (int i = 0; i < 256; ++i) (void)parser.Feed(chunk);
    (void)parser.Feed("\r\n------boundary1234567890--\r\n");
  }
  if (sink != static_cast<uint64_t>(state.iterations()) * 256 * 64 * 1024) state.SkipWithError("data lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 64 * 1024);
}
BENCHMARK(BM_MultipartFeed);

// The reference: copying the same chunks once, which the parser also does.
void BM_MultipartReferenceCopy(benchmark::State& state) {
  const std::string chunk = randomChunk(64 * 1024);
  // Offset, so that source and destination do not alias in the cache sets.
  std::string buf(chunk.size() + 2048, '\0');
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      std::memcpy(buf.data() + 1024, chunk.data(), chunk.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 64 * 1024);
}
BENCHMARK(BM_MultipartReferenceCopy);

// A throw and its catch outside any handler: the runtime's own cost plus the
// crash guard's hook testing that no RecordThrows scope is open.
[[gnu::noinline]] void throwOne() { throw std::runtime_error("bench"); }

void BM_ThrowOutsideHandlers(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throwOne();
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowOutsideHandlers);

// The same inside a handler, where the hook also records the thrower's stack.
void BM_ThrowInsideHandlers(benchmark::State& state) {
  http::RecordThrows recording;
  for (auto _ : state) {
    try {
      throwOne();
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowInsideHandlers);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--login-bodies") == 0) return loginBodies(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--verify-rate") == 0) return verifyRate(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
