// GET /metrics through the real binary, switched on from the environment:
// runs of two bots (one with nothing to post, one published to a relay that
// accepts and one that refuses, one whose upload fails and whose owner
// hears of it through the same relays) move the run,
// upload, relay receipt and request counts by exactly what they did, and the
// relay pool's open connections show as a gauge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/metrics_text.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;

// The same password goes to the server through ORVANTA_PASSWORD below; the key that follows is
// what SignIn uses to get the token sent with each API request.
constexpr const char* kPassword = "metrics end to end";
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

using testing::MetricSample;

TEST(MetricsEndToEnd, RunsUploadsAndReceiptsMoveTheCounts) {
  TempDir dir;
  // The port is picked before the server starts, because the config file has to name it and the
  // test has to know where to send its requests.
  const int port = testing::FreePort();
  // The relays and media servers are declared before the child process, so they are destroyed
  // after it and the server never outlives the peers it talks to.
  testing::TestRelay accepting;
  testing::TestRelay refusing{testing::RelayMode::kRefuse, "blocked: not today"};
  testing::TestMediaServer nip96{testing::NIP96Handler()};
  testing::TestMediaServer blossom{testing::BlossomHandler()};
  // Everything the server stores goes under the temporary directory. The global relay list is
  // empty, so the relays in play are the ones makeBot sets. Doubled braces are fmt's way of
  // writing a literal brace.
  testing::WriteFile(dir / "config.yaml",
                     fmt::format("server_port: {}\n"
                                 "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                 "db: {{path: {}}}\n"
                                 "media:\n"
                                 "  nip94: {{server_url: {}}}\n"
                                 "  blossom: {{server_url: {}}}\n"
                                 "relays: []\n",
                                 port, (dir / "keys.json").string(), (dir / "content").string(),
                                 (dir / "archive").string(), (dir / "orvanta.db").string(), nip96.URL("/upload"),
                                 blossom.URL("/upload")));
  testing::ProcessOptions opts;
  opts.cwd = dir.path();
  // The config file says nothing of metrics, so this variable alone switches the route on.
  opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir.path().string()}, {"ORVANTA_SERVER.METRICS", "true"}};
  // Values inherited from the shell that runs the test must not compete with the port and database
  // path written in the file.
  opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  ChildProcess child({testing::ServerBinary(), "-config", (dir / "config.yaml").string()}, opts);
  // Signing in before the server listens would fail, so the log line is awaited first.
  ASSERT_TRUE(child.WaitForOutput("Listening and serving HTTP", 30s)) << child.Stderr();
  const std::string token = testing::SignIn(static_cast<uint16_t>(port), kOwnerKey);
  ASSERT_FALSE(token.empty()) << child.Stderr();

  auto request = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
    return testing::HttpRequest(static_cast<uint16_t>(port), method, target, {{"Authorization", "Bearer " + token}},
                                body);
  };
  // Creates a bot, then sets its config and its relays through the API, and returns the new id,
  // which the later requests and the content folder name are built from.
  auto makeBot = [&](std::string_view name, std::string_view primary) {
    auto res = request("POST", "/api/bots", Json{{"name", name}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    const int64_t id = Json::parse(res.body, nullptr, false).value("id", int64_t{0});
    const std::string path = "/api/bots/" + std::to_string(id);
    // Posting is left disabled, so the runs counted are the ones asked for through run, and no
    // timed firing adds to them.
    Json config = {{"post_config", {{"interval_minutes", 60}, {"hashtags", "[]"}, {"enabled", false}}},
                   {"media_config", {{"primary_service", primary}, {"fallback_service", ""}}}};
    EXPECT_EQ(request("PUT", path + "/config", config.dump()).status, 200);
    // The outer braces hold two objects rather than key and value pairs, so the JSON library
    // builds an array. Both relays take writes, so each event published gives one accepted and one
    // refused receipt.
    Json relays = {{{"url", accepting.URL()}, {"read", true}, {"write", true}},
                   {{"url", refusing.URL()}, {"read", false}, {"write", true}}};
    EXPECT_EQ(request("PUT", path + "/relays", relays.dump()).status, 200);
    return id;
  };
  // The test scrapes right after the last run without waiting, so it relies on a run's counts
  // having moved by the time this answer arrives.
  auto run = [&](int64_t id) {
    EXPECT_EQ(request("POST", "/api/bots/" + std::to_string(id) + "/run").body, R"({"message":"Bot is running"})");
  };
  // Puts a small valid PNG into the bot's own folder, bot_<id> under content_dir, where the next
  // run finds it.
  auto addFile = [&](int64_t id, std::string_view name) {
    const fs::path folder = dir / fmt::format("content/bot_{}", id);
    fs::create_directories(folder);
    testing::WriteFile(folder / name, testing::EncodePNG(8, 8));
  };
  // Not behind sign-in.
  auto scrape = [&] {
    // Uses the plain client, without the bearer token that request adds.
    auto res = testing::HttpGet(static_cast<uint16_t>(port), "/metrics");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res.body;
  };

  const int64_t viaBlossom = makeBot("via blossom", "blossom");
  const int64_t viaNIP96 = makeBot("via nip96", "nip94");
  // Each relay change sends the bot's relay list on its own: both are out
  // before the counts are read.
  auto listsSent = [&] {
    // Each poll reads the whole log again and counts the message from the start; searching on from
    // at + 1 steps past the match just found.
    const std::string log = child.Stderr();
    size_t n = 0;
    for (size_t at = log.find("Published relay list to relays"); at != std::string::npos;
         at = log.find("Published relay list to relays", at + 1)) {
      ++n;
    }
    // One list per bot makes two. Scraping earlier would let a late list add its receipts to the
    // differences below.
    return n == 2;
  };
  ASSERT_TRUE(testing::WaitFor(listsSent, 20s)) << child.Stderr();
  // Sign-in and set-up have already moved some counts, so the cases compare against this scrape
  // and not against zero.
  const std::string before = scrape();

  run(viaBlossom);  // nothing waiting
  // The file is added only after the first run, which must find nothing to post to end as no_file.
  addFile(viaBlossom, "harbour.png");
  run(viaBlossom);  // published: one relay accepts, one refuses
  // Queued ahead of the run, so that the bot's upload meets the error answer.
  nip96.Enqueue({500, R"({"status":"error","message":"disk full"})"});
  addFile(viaNIP96, "storm.png");
  run(viaNIP96);  // the upload fails
  const std::string after = scrape();

  struct Case {
    std::string_view name;
    std::string series;
    double delta;
  };
  // Rows with a delta of 0 show that the counts beside the moved ones stayed put. The three
  // run-now requests match the three outcomes: one no_file, one published, one failed. The first
  // scrape is in the second one's text but not in its own, because a request is counted after its
  // answer is made.
  const Case kCases[] = {
      {"nothing to post", R"(orvanta_runs_total{outcome="no_file"})", 1},
      {"published", R"(orvanta_runs_total{outcome="published"})", 1},
      {"failed", R"(orvanta_runs_total{outcome="failed"})", 1},
      {"blossom stored", R"(orvanta_uploads_total{service="blossom",outcome="stored"})", 1},
      {"blossom failed", R"(orvanta_uploads_total{service="blossom",outcome="failed"})", 0},
      {"nip96 failed", R"(orvanta_uploads_total{service="nip96",outcome="failed"})", 1},
      {"nip96 stored", R"(orvanta_uploads_total{service="nip96",outcome="stored"})", 0},
      // The post, and the owner's message about the failed run.
      {"accepted", R"(orvanta_relay_publishes_total{outcome="accepted"})", 2},
      {"refused", R"(orvanta_relay_publishes_total{outcome="refused"})", 2},
      {"error", R"(orvanta_relay_publishes_total{outcome="error"})", 0},
      {"run-now requests", R"(orvanta_http_requests_total{route="/api/bots/:id/run",method="POST",status="200"})", 3},
      {"the first scrape", R"(orvanta_http_requests_total{route="/metrics",method="GET",status="200"})", 1},
      {"no timed firing skipped", "orvanta_firings_skipped_total", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counts are small whole numbers, which a double holds exactly, so comparing differences
    // with EXPECT_EQ is sound.
    EXPECT_EQ(MetricSample(after, c.series) - MetricSample(before, c.series), c.delta) << after;
  }
  // A gauge is a level, so it is read from the last scrape alone. Two bots use the same two
  // relays, and the pool shows one connection per relay: 2, not 4.
  EXPECT_EQ(MetricSample(after, "orvanta_relay_connections"), 2) << after;
  EXPECT_EQ(after.find(accepting.URL()), std::string::npos);  // no relay URL as a label
  // The bot's id must not leak into a label; its requests appear under the pattern with :id.
  EXPECT_EQ(after.find("/api/bots/" + std::to_string(viaBlossom)), std::string::npos);
}

}  // namespace
}  // namespace orvanta
