// GET /metrics and the request counts behind it: requests counted by their
// route's pattern (never the path asked for), method and status, unmatched
// ones under "unmatched", their latencies in the histogram; the route open
// without sign-in with the text format's content type; with the setting off
// the path answers as any unknown one. Counting holds for more statuses than
// a route keeps at hand, from many threads at once.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/request_metrics.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/metrics_text.h"

namespace orvanta {
namespace {

using testing::ApiServer;
using testing::ApiServerOptions;

using testing::MetricSample;

std::string requests(std::string_view route, std::string_view method, int status) {
  return fmt::format("orvanta_http_requests_total{{route=\"{}\",method=\"{}\",status=\"{}\"}}", route, method, status);
}

TEST(MetricsAPI, CountsRequestsByRoutePatternMethodAndStatus) {
  ApiServerOptions options;
  options.metrics = true;
  ApiServer server(options);
  auto scrape = [&] {
    auto res = server.Request("GET", "/metrics", "");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res.body;
  };
  const std::string before = scrape();
  const double durationsBefore = MetricSample(before, "orvanta_http_request_duration_seconds_count");

  EXPECT_EQ(server.Request("GET", "/health", "").status, 200);
  EXPECT_EQ(server.Request("GET", "/health", "").status, 200);
  EXPECT_EQ(server.Request("GET", "/api/bots/7", "").status, 401);
  EXPECT_EQ(server.Request("PUT", "/api/bots/12345", "").status, 401);
  const int unknown = server.Request("GET", "/no/such/page", "").status;
  const int odd = server.Request("BREW", "/pot", "").status;
  const std::string after = scrape();

  struct Case {
    std::string_view name;
    std::string series;
    double delta;
  };
  const Case kCases[] = {
      {"a route twice", requests("/health", "GET", 200), 2},
      {"a pattern, not the path", requests("/api/bots/:id", "GET", 401), 1},
      {"the same pattern by another method", requests("/api/bots/:id", "PUT", 401), 1},
      {"the scrape itself", requests("/metrics", "GET", 200), 1},
      {"an unknown path", requests("unmatched", "GET", unknown), 1},
      {"an unknown method", requests("unmatched", "other", odd), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MetricSample(after, c.series) - MetricSample(before, c.series), c.delta) << after;
  }
  // Seven requests answered between the scrapes: the first scrape, six more.
  EXPECT_EQ(MetricSample(after, "orvanta_http_request_duration_seconds_count") - durationsBefore, 7);
  EXPECT_EQ(after.find("/api/bots/7"), std::string::npos);
  EXPECT_EQ(after.find("/no/such/page"), std::string::npos);
  EXPECT_EQ(after.find("BREW"), std::string::npos);
  // Every family shows from the first scrape on.
  EXPECT_NE(before.find("# TYPE orvanta_runs_total counter\n"), std::string::npos) << before;
  EXPECT_NE(before.find("# TYPE orvanta_relay_connections gauge\n"), std::string::npos) << before;
}

TEST(MetricsAPI, OffThePathIsAnyUnknownOne) {
  ApiServer server;
  auto metrics = server.Request("GET", "/metrics", "");
  auto unknown = server.Request("GET", "/no-such-page", "");
  EXPECT_EQ(metrics.status, unknown.status);
  EXPECT_EQ(metrics.body, unknown.body);
  EXPECT_EQ(metrics.Header("Content-Type"), unknown.Header("Content-Type"));
  EXPECT_EQ(metrics.body.find("orvanta_"), std::string::npos);
}

TEST(MetricsAPI, ManyStatusesFromManyThreadsEachCountedOnce) {
  api::RequestMetrics counting;
  http::ServerOptions options;
  options.log_fd = -1;
  options.observer = &counting;
  http::Server server(options);
  server.Routes().GET("/status/:code", [](http::RequestContext& c) {
    int code = 0;
    std::string_view text = c.Param("code");
    std::from_chars(text.data(), text.data() + text.size(), code);
    c.String(code, "x");
  });
  counting.Index(server.Routes());
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  server.Start();

  // More statuses than a route keeps slots for, asked in a different order
  // by each thread, so that threads fill the slots against each other.
  const std::vector<int> kStatuses = {200, 201, 202, 204, 400, 401, 403, 404, 409, 418, 500, 503};
  constexpr int kThreads = 6, kRounds = 5;
  const std::string before = metrics::Default().Expose();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kStatuses.size(); ++i) {
          const int status = kStatuses[(i + static_cast<size_t>(t)) % kStatuses.size()];
          EXPECT_EQ(testing::HttpGet(*port, "/status/" + std::to_string(status)).status, status);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string after = metrics::Default().Expose();
  server.Shutdown();
  for (int status : kStatuses) {
    SCOPED_TRACE(status);
    const std::string series = requests("/status/:code", "GET", status);
    EXPECT_EQ(MetricSample(after, series) - MetricSample(before, series), kThreads * kRounds);
  }
}

}  // namespace
}  // namespace orvanta
