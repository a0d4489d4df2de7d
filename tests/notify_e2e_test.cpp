// The owner's failure messages through the real binary: a bot whose upload
// fails sends its owner one gift-wrapped message within the run, the next
// failure in the hour sends none, and a post after it sends the recovery
// message; nostr-tools unwraps both with the owner's key and reads the
// texts. A bot from before the setting (notify_failures off) sends nothing.
// Needs node and the integration tests' packages (./scripts/deps).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "notify end to end";
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

class NotifyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    testing::WriteFile(dir_ / "config.yaml",
                       fmt::format("server_port: {}\n"
                                   "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                   "db: {{path: {}}}\n"
                                   "media:\n"
                                   "  blossom: {{server_url: {}}}\n"
                                   "relays: []\n",
                                   port_, (dir_ / "keys.json").string(), (dir_ / "content").string(),
                                   (dir_ / "archive").string(), (dir_ / "orvanta.db").string(),
                                   blossom_.URL("/upload")));
    testing::ProcessOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir_.path().string()}};
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
    child_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-config", (dir_ / "config.yaml").string()}, opts);
    ASSERT_TRUE(child_->WaitForOutput("Listening and serving HTTP", 30s)) << child_->Stderr();
    token_ = testing::SignIn(port_, kOwnerKey);
    ASSERT_FALSE(token_.empty()) << child_->Stderr();
  }

  testing::HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {}) {
    return testing::HttpRequest(port_, method, target, {{"Authorization", "Bearer " + token_}}, body);
  }

  // A new bot posting through Blossom to the test relay.
  int64_t makeBot(std::string_view name) {
    auto res = request("POST", "/api/bots", Json{{"name", name}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    int64_t id = Json::parse(res.body).value("id", int64_t{0});
    const std::string path = "/api/bots/" + std::to_string(id);
    Json config = {{"post_config", {{"interval_minutes", 60}, {"hashtags", "[]"}, {"enabled", false}}},
                   {"media_config", {{"primary_service", "blossom"}, {"fallback_service", ""}}}};
    EXPECT_EQ(request("PUT", path + "/config", config.dump()).status, 200);
    Json relays = {{{"url", relay_.URL()}, {"read", true}, {"write", true}}};
    EXPECT_EQ(request("PUT", path + "/relays", relays.dump()).status, 200);
    return id;
  }
  void runNow(int64_t id) {
    EXPECT_EQ(request("POST", "/api/bots/" + std::to_string(id) + "/run").body, R"({"message":"Bot is running"})");
  }
  fs::path content(int64_t bot) { return dir_ / fmt::format("content/bot_{}", bot); }

  // The relay's gift wraps so far.
  std::vector<nostr::Event> wraps() {
    std::vector<nostr::Event> out;
    for (const auto& ev : relay_.Events()) {
      if (ev.kind == 1059) out.push_back(ev);
    }
    return out;
  }

  // The rumors nostr-tools unwraps from `events` with the owner's key.
  Json unwrapWithNostrTools(const std::vector<nostr::Event>& events) {
    const std::string node = testing::NodeBinary();
    if (node.empty()) {
      ADD_FAILURE() << "node is not installed";
      return nullptr;
    }
    Json input = {{"secret", kOwnerKey}, {"wraps", Json::array()}};
    for (const auto& ev : events) input["wraps"].push_back(Json::parse(nostr::ToJSON(ev)));
    testing::WriteFile(dir_ / "wraps.json", input.dump());
    testing::ProcessOptions opts;
    opts.cwd = fs::path(ORVANTA_SOURCE_DIR) / "tests/integration";
    auto r = testing::RunProcess({node, "gift_wrap.mjs", "unwrap", (dir_ / "wraps.json").string()}, opts);
    if (r.exit_code != 0) {
      ADD_FAILURE() << "node failed: " << r.err;
      return nullptr;
    }
    return Json::parse(r.out, nullptr, false);
  }

  testing::TempDir dir_;
  int port_ = 0;
  testing::TestRelay relay_;
  testing::TestMediaServer blossom_{testing::BlossomHandler()};
  std::unique_ptr<testing::ChildProcess> child_;
  std::string token_;
};

TEST_F(NotifyEndToEnd, OneMessagePerFailingHourAndOneOnRecovery) {
  const int64_t id = makeBot("sunrise");
  const std::string owner = nostr::PublicKeyFromPrivate(kOwnerKey).value();

  // The run answers after it ended: its message is out by then.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  fs::create_directories(content(id));
  testing::WriteFile(content(id) / "storm.png", testing::EncodePNG(8, 8));
  runNow(id);
  ASSERT_EQ(wraps().size(), 1u) << child_->Stderr();
  EXPECT_EQ(wraps()[0].tags, (nostr::Tags{{"p", owner}}));

  // The file stays; the second failure within the hour is held back.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  runNow(id);
  EXPECT_EQ(wraps().size(), 1u);

  // The next run posts: the owner hears the bot is back, with the failure held back.
  runNow(id);
  ASSERT_EQ(wraps().size(), 2u) << child_->Stderr();
  std::string botKey;
  for (const auto& ev : relay_.Events()) {
    if (ev.kind == 1) botKey = ev.pubkey;  // the post, signed by the bot
  }
  ASSERT_FALSE(botKey.empty());

  Json rumors = unwrapWithNostrTools(wraps());
  ASSERT_TRUE(rumors.is_array() && rumors.size() == 2) << rumors.dump();
  const std::string failure = rumors[0]["content"];
  EXPECT_THAT(failure, ::testing::StartsWith("sunrise could not post storm.png.\nStep: upload failed\nError: "));
  EXPECT_THAT(failure, ::testing::HasSubstr("500"));
  EXPECT_EQ(rumors[1]["content"], "sunrise is posting again, and 1 more failure since.");
  for (const Json& r : rumors) {
    EXPECT_EQ(r["kind"], 14);
    EXPECT_EQ(r["pubkey"], botKey);
  }

  // Turned off, a failure is no message.
  ASSERT_EQ(request("PUT", "/api/bots/" + std::to_string(id), R"({"name":"sunrise","notify_failures":false})").status,
            200);
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  testing::WriteFile(content(id) / "hail.png", testing::EncodePNG(8, 8));
  runNow(id);
  EXPECT_EQ(wraps().size(), 2u);
  EXPECT_THAT(child_->Stderr(), ::testing::Not(::testing::HasSubstr(kOwnerKey)));
}

}  // namespace
}  // namespace orvanta
