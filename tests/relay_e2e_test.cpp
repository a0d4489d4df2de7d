// Relays through the real binary, with two owners on one server: each bot's
// events (profile, manual post, run now, scheduled run) reach its own relays
// and no other, and its history names exactly those; a relay taken off a bot
// receives nothing more and its connection closes; hundreds of relay URLs
// cost descriptors only while a bot lists them, and past the pool's bound a
// relay is refused with a receipt that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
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
#include "support/test_server.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;

constexpr const char* kPassword = "relay end to end";
constexpr const char* kOwnerA = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOwnerB = "0000000000000000000000000000000000000000000000000000000000000003";
// The pool's bound in this server, below the URLs one bot lists in the
// descriptor test.
constexpr size_t kMaxConnections = 450;

// Open descriptors of a process.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    testing::WriteFile(dir_ / "config.yaml",
                       fmt::format("server_port: {}\n"
                                   "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                   "db: {{path: {}}}\n"
                                   "media:\n"
                                   "  nip94: {{server_url: {}}}\n"
                                   "relays: []\n"
                                   "relay: {{max_per_bot: 600, max_connections: {}}}\n",
                                   port_, (dir_ / "keys.json").string(), (dir_ / "content").string(),
                                   (dir_ / "archive").string(), (dir_ / "orvanta.db").string(), nip96_.URL("/upload"),
                                   kMaxConnections));
    testing::ProcessOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir_.path().string()}};
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-config", (dir_ / "config.yaml").string()}, opts);
    ASSERT_TRUE(child_->WaitForOutput("Listening and serving HTTP", 30s)) << child_->Stderr();
    tokenA_ = login(kOwnerA);
    tokenB_ = login(kOwnerB);
    ASSERT_FALSE(tokenA_.empty() || tokenB_.empty()) << child_->Stderr();
  }

  std::string login(const char* key) { return testing::SignIn(port_, key); }

  testing::HttpResponse request(const std::string& token, std::string_view method, std::string_view target,
                                std::string_view body = {}) {
    return testing::HttpRequest(port_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  static Json relayList(const std::vector<std::string>& urls) {
    Json list = Json::array();
    for (const auto& u : urls) list.push_back({{"url", u}, {"read", true}, {"write", true}});
    return list;
  }

  // A bot of the token's owner, posting through the NIP-96 server every
  // minute once enabled, writing to `relays`. Its id and public key.
  std::pair<int64_t, std::string> makeBot(const std::string& token, std::string_view name,
                                          const std::vector<std::string>& relays) {
    auto res = request(token, "POST", "/api/bots", Json{{"name", name}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    Json bot = Json::parse(res.body, nullptr, false);
    int64_t id = bot.value("id", int64_t{0});
    const std::string path = "/api/bots/" + std::to_string(id);
    Json config = {{"post_config", {{"interval_minutes", 1}, {"hashtags", "[]"}, {"enabled", false}}},
                   {"media_config", {{"primary_service", "nip94"}, {"fallback_service", ""}}}};
    EXPECT_EQ(request(token, "PUT", path + "/config", config.dump()).status, 200);
    auto set = request(token, "PUT", path + "/relays", relayList(relays).dump());
    EXPECT_EQ(set.status, 200) << set.body;
    return {id, bot.value("pubkey", "")};
  }

  // The relay URLs of every history receipt of the bot, one set per post.
  std::vector<std::set<std::string>> receiptURLs(const std::string& token, int64_t bot) {
    auto res = request(token, "GET", fmt::format("/api/bots/{}/posts", bot));
    EXPECT_EQ(res.status, 200) << res.body;
    Json items = Json::parse(res.body, nullptr, false);
    if (items.is_object() && items.contains("items")) items = items["items"];
    std::vector<std::set<std::string>> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
      std::set<std::string> urls;
      for (const Json& r : item["relays"]) urls.insert(r["url"].get<std::string>());
      out.push_back(std::move(urls));
    }
    return out;
  }

  fs::path content(int64_t bot) { return dir_ / fmt::format("content/bot_{}", bot); }
  fs::path archive(int64_t bot) { return dir_ / fmt::format("archive/bot_{}", bot); }

  TempDir dir_;
  int port_ = 0;
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  std::unique_ptr<ChildProcess> child_;
  std::string tokenA_, tokenB_;
};

TEST_F(RelayEndToEnd, EachBotsEventsReachItsOwnRelaysOnly) {
  testing::TestRelay r1, r2;
  auto [botA, pubA] = makeBot(tokenA_, "a", {r1.URL()});
  auto [botB, pubB] = makeBot(tokenB_, "b", {r2.URL()});
  ASSERT_NE(botA, 0);
  ASSERT_NE(botB, 0);
  // Two files each: one for run now, one for the scheduled run.
  for (int64_t bot : {botA, botB}) {
    fs::create_directories(content(bot));
    testing::WriteFile(content(bot) / "first.png", testing::EncodePNG(8, 8));
    testing::WriteFile(content(bot) / "second.png", testing::EncodePNG(8, 8));
  }

  for (const auto& [token, bot] : {std::pair{tokenA_, botA}, std::pair{tokenB_, botB}}) {
    const std::string path = "/api/bots/" + std::to_string(bot);
    auto profile = request(token, "POST", path + "/profile/publish");
    EXPECT_EQ(profile.status, 200) << profile.body;
    auto manual = request(token, "POST", path + "/post", Json{{"kind", 1}, {"content", "by hand"}}.dump());
    EXPECT_EQ(manual.status, 200) << manual.body;
    EXPECT_EQ(request(token, "POST", path + "/run").status, 200);
    EXPECT_EQ(request(token, "POST", path + "/enable").status, 200);
  }
  // The scheduled runs post the second files at the next minute.
  for (int64_t bot : {botA, botB}) {
    ASSERT_TRUE(testing::WaitFor([&] { return fs::is_empty(content(bot)); }, 70s)) << child_->Stderr();
  }
  // Each relay: the bot's relay list when it was set and with its profile,
  // the profile, and three posts.
  ASSERT_TRUE(r1.WaitForEvents(6)) << child_->Stderr();
  ASSERT_TRUE(r2.WaitForEvents(6)) << child_->Stderr();

  for (const auto& [relay, pubkey] : {std::pair{&r1, pubA}, std::pair{&r2, pubB}}) {
    SCOPED_TRACE(relay->URL());
    auto events = relay->Events();
    EXPECT_EQ(events.size(), 6u);
    std::multiset<int> kinds;
    for (const auto& ev : events) {
      EXPECT_EQ(ev.pubkey, pubkey) << "another bot's event";
      kinds.insert(ev.kind);
    }
    EXPECT_EQ(kinds, (std::multiset<int>{0, 1, 1, 1, 10002, 10002}));
  }
  // Manual post, run now, scheduled run: each receipt names the bot's relay alone.
  for (const auto& [token, bot, url] : {std::tuple{tokenA_, botA, r1.URL()}, std::tuple{tokenB_, botB, r2.URL()}}) {
    std::vector<std::set<std::string>> posts;
    // The scheduled run writes its row just after it archives the file.
    EXPECT_TRUE(testing::WaitFor([&] { return (posts = receiptURLs(token, bot)).size() == 3; }, 10s));
    for (const auto& urls : posts) EXPECT_EQ(urls, std::set<std::string>{url});
  }

  // A's relay moves from r1 to r2: r1, listed by nobody now, is closed and
  // gets nothing more; r2 is shared by both bots on one connection.
  const std::string pathA = "/api/bots/" + std::to_string(botA);
  ASSERT_EQ(request(tokenA_, "PUT", pathA + "/relays", relayList({r2.URL() + "/"}).dump()).status, 200);
  EXPECT_TRUE(r1.WaitForCloseFrames(1)) << child_->Stderr();
  auto moved = request(tokenA_, "POST", pathA + "/post", Json{{"kind", 1}, {"content", "moved"}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Json::parse(moved.body)["relays"], Json::array({r2.URL()}));
  EXPECT_EQ(r1.Events().size(), 6u);
  EXPECT_EQ(r2.Connections(), 1u);

  // No relays at all: nothing is sent anywhere.
  auto cleared = request(tokenA_, "PUT", pathA + "/relays", "[]");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  auto none = request(tokenA_, "POST", pathA + "/post", Json{{"kind", 1}, {"content", "nowhere"}}.dump());
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"Failed to publish post: no write relays configured"})");
  EXPECT_EQ(r1.Events().size(), 6u);
  EXPECT_EQ(r2.Events().size(), 8u);  // and A's new relay list, then "moved"
  EXPECT_EQ(r2.CloseFrames(), 0u) << "B still lists r2";
}

// 500 relay URLs on one bot, over the pool's bound: the ones past it are
// refused with a receipt that says so, and once the bot is deleted the
// process holds as many descriptors as before.
TEST_F(RelayEndToEnd, DescriptorsStayFlatAcrossManyRelayURLsAndADeletion) {
  testing::TestRelay relay;
  // One bot's life: created with `urls`, one manual post, deleted. The
  // post's receipts.
  auto round = [&](const std::vector<std::string>& urls) {
    auto [bot, pubkey] = makeBot(tokenB_, "many", urls);
    EXPECT_NE(bot, 0);
    const std::string path = "/api/bots/" + std::to_string(bot);
    auto res = request(tokenB_, "POST", path + "/post", Json{{"kind", 1}, {"content", "everywhere"}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    auto posts = request(tokenB_, "GET", path + "/posts");
    Json items = Json::parse(posts.body, nullptr, false);
    if (items.is_object() && items.contains("items")) items = items["items"];
    EXPECT_EQ(request(tokenB_, "DELETE", path).status, 204);
    return items.is_array() && items.size() == 1 ? items[0]["relays"] : Json();
  };
  // A first bot opens what the server keeps for later requests (database
  // connections and the like).
  round({relay.URL() + "/warm-up"});
  ASSERT_TRUE(testing::WaitFor([&] { return relay.CloseFrames() == 1; }, 30s));
  const size_t before = openDescriptors(child_->pid());

  constexpr size_t kURLs = 500;
  std::vector<std::string> urls;
  for (size_t i = 0; i < kURLs; ++i) urls.push_back(fmt::format("{}/r{}", relay.URL(), i));
  Json receipts = round(urls);
  ASSERT_EQ(receipts.size(), kURLs);
  size_t refused = 0;
  for (const Json& r : receipts) {
    if (r["accepted"] == true) continue;
    ++refused;
    EXPECT_EQ(r["message"], fmt::format("failed to connect to relay {}: too many relay connections open (limit {})",
                                        r["url"].get<std::string>(), kMaxConnections));
  }
  EXPECT_EQ(refused, kURLs - kMaxConnections);
  // Deleted, the bot's connections close: no descriptor is left behind.
  EXPECT_TRUE(testing::WaitFor([&] { return relay.CloseFrames() == 1 + kMaxConnections; }, 30s))
      << relay.CloseFrames();
  // The database pool may keep a connection more than after the warm-up
  // (the bot service's relay-list sender reads beside the requests; the
  // pool keeps up to 16 idle), never one per relay.
  constexpr size_t kPoolGrowth = 16;
  EXPECT_TRUE(testing::WaitFor([&] { return openDescriptors(child_->pid()) <= before + kPoolGrowth; }, 30s))
      << openDescriptors(child_->pid()) << " open, " << before << " before";
}

}  // namespace
}  // namespace orvanta
