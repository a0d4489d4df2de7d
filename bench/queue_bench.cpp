// The queue route under a long queue: GET /api/bots/:id/queue?count=10 for a
// bot with QUEUE_FILES (10,000) waiting files, over one keep-alive
// connection, one request at a time, through the HTTP server and API (the
// test wiring: real SQLite file, real sockets on 127.0.0.1). Its p50 and p99
// latency per order ("random", "name", "oldest"; "oldest" with recycling
// also reads the archive's files) are printed next to GET /api/bots/:id on
// the same connection in the same run, with their ratio. Goal: p99 < 20 ms.
//   build/test/queue_bench    QUEUE_FILES=10000 REQUESTS=500
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_server.h"
#include "support/http_client.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

struct Latency {
  double p50 = 0, p99 = 0;  // milliseconds
};

Latency measure(orvanta::testing::HttpClient& client, const std::string& target, const std::string& token,
                size_t requests) {
  const orvanta::testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
  for (int i = 0; i < 20; ++i) (void)client.Get(target, headers);  // warm the caches
  std::vector<double> ms;
  ms.reserve(requests);
  for (size_t i = 0; i < requests; ++i) {
    const auto start = steady_clock::now();
    auto res = client.Get(target, headers);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (res.status != 200) {
      std::fprintf(stderr, "%s: status %d %s\n", target.c_str(), res.status, res.body.c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main() {
  // The server's request log goes to standard output; the figures go where
  // standard output went.
  std::FILE* report = ::fdopen(::dup(1), "w");
  if (report == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const size_t files = envSize("QUEUE_FILES", 10000);
  const size_t requests = envSize("REQUESTS", 500);
  orvanta::testing::ApiServer server;
  const std::string token = server.Token(kOwnerKey);
  const int64_t id = server.CreateBot(token);
  const std::string bot = "/api/bots/" + std::to_string(id);
  const fs::path dir = server.ContentDir(id);
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < files; ++i) {
    const fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
    orvanta::testing::WriteFile(p, "x");
    fs::last_write_time(p, now - seconds((i * 7919) % files));  // upload times out of name order
  }
  const fs::path archive = server.Dir() / ("archive/bot_" + std::to_string(id));
  fs::create_directories(archive);
  for (size_t i = 0; i < files / 10; ++i) orvanta::testing::WriteFile(archive / ("old-" + std::to_string(i) + ".jpg"), "x");

  orvanta::testing::HttpClient client(server.Port());
  const Latency reference = measure(client, bot, token, requests);
  std::fprintf(report, "files waiting: %zu, requests each: %zu\n", files, requests);
  std::fprintf(report, "%-28s p50 %7.3f ms  p99 %7.3f ms\n", "GET /api/bots/:id (ref)", reference.p50, reference.p99);

  struct Setting {
    const char* label;
    const char* post;
  };
  const Setting kSettings[] = {
      {"queue, random", R"({"hashtags":"[]","interval_minutes":1})"},
      {"queue, name", R"({"hashtags":"[]","interval_minutes":1,"order":"name"})"},
      {"queue, oldest", R"({"hashtags":"[]","interval_minutes":1,"order":"oldest"})"},
      {"queue, oldest + recycle", R"({"hashtags":"[]","interval_minutes":1,"order":"oldest","recycle":true})"},
  };
  bool met = true;
  for (const Setting& s : kSettings) {
    auto res = server.Request("PUT", bot + "/config", token, std::string(R"({"post_config":)") + s.post + "}");
    if (res.status != 200) {
      std::fprintf(stderr, "config: %d %s\n", res.status, res.body.c_str());
      return 1;
    }
    const Latency l = measure(client, bot + "/queue?count=10", token, requests);
    std::fprintf(report, "%-28s p50 %7.3f ms  p99 %7.3f ms  p99 ratio to ref %6.2f  %s\n", s.label, l.p50, l.p99,
                l.p99 / reference.p99, l.p99 < 20.0 ? "(goal p99 < 20 ms met)" : "(goal p99 < 20 ms MISSED)");
    met = met && l.p99 < 20.0;
  }
  std::fclose(report);
  return met ? 0 : 2;
}
