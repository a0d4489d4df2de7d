// Two real servers on one PostgreSQL database and one content folder, as a
// host runs them behind a proxy: a token of one works on the other, bots made
// and enabled on one are run by either, each firing posts once, and when one
// server is killed in the middle of a minute's runs the other posts its bots
// at the next firing without posting any file twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/test_database.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/wait.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ChildProcess;

constexpr const char* kPassword = "servers share this password";
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

class MultiServer : public ::testing::Test {
 protected:
  struct Server {
    testing::TempDir dir;
    int port = testing::FreePort();
    std::unique_ptr<ChildProcess> child;
    std::string token;
  };

  void SetUp() override {
    if (!testing::OnPostgres()) GTEST_SKIP() << "needs PostgreSQL (the pg. tests)";
    url_ = testing::NewPostgresDatabaseURL();
    ASSERT_FALSE(url_.empty());
    for (Server* s : {&a_, &b_}) {
      testing::WriteFile(s->dir / "config.yaml",
                         fmt::format("server_port: {}\n"
                                     "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                     "db: {{driver: postgres}}\n"
                                     "media:\n"
                                     "  nip94: {{server_url: {}}}\n"
                                     "relays: []\n",
                                     s->port, (s->dir / "keys.json").string(), (shared_ / "content").string(),
                                     (shared_ / "archive").string(), nip96_.URL("/upload")));
      start(*s);
    }
  }

  void start(Server& s) {
    testing::ProcessOptions opts;
    opts.cwd = s.dir.path();
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", s.dir.path().string()}, {"ORVANTA_DB.URL", url_}};
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH", "ORVANTA_DB.DRIVER"};
    s.child = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-config", (s.dir / "config.yaml").string()}, opts);
    ASSERT_TRUE(s.child->WaitForOutput("Listening and serving HTTP", 30s)) << s.child->Stderr();
    s.token = testing::SignIn(static_cast<uint16_t>(s.port), kOwnerKey);
    ASSERT_FALSE(s.token.empty()) << s.child->Stderr();
  }

  testing::HttpResponse request(const Server& s, std::string_view method, std::string_view target,
                                std::string_view body = {}, const std::string& token = "") {
    return testing::HttpRequest(static_cast<uint16_t>(s.port), method, target,
                                {{"Authorization", "Bearer " + (token.empty() ? s.token : token)}}, body);
  }

  // A bot made on `s`, posting every minute to the test relay through the
  // test media server, not yet enabled.
  int64_t makeBot(const Server& s, int n) {
    auto res = request(s, "POST", "/api/bots", Json{{"name", fmt::format("bot {}", n)}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    int64_t id = Json::parse(res.body, nullptr, false).value("id", int64_t{0});
    const std::string path = fmt::format("/api/bots/{}", id);
    Json config = {{"post_config", {{"interval_minutes", 1}, {"hashtags", "[]"}, {"enabled", false}}},
                   {"media_config", {{"primary_service", "nip94"}, {"fallback_service", ""}}}};
    EXPECT_EQ(request(s, "PUT", path + "/config", config.dump()).status, 200);
    Json relays = {{{"url", relay_.URL()}, {"read", true}, {"write", true}}};
    EXPECT_EQ(request(s, "PUT", path + "/relays", relays.dump()).status, 200);
    return id;
  }

  fs::path content(int64_t bot) { return shared_ / fmt::format("content/bot_{}", bot); }
  fs::path archive(int64_t bot) { return shared_ / fmt::format("archive/bot_{}", bot); }

  void addFile(int64_t bot, const std::string& name, int seed) {
    fs::create_directories(content(bot));
    testing::WriteFile(content(bot) / name, testing::EncodePNG(16 + seed % 50, 8 + seed % 7));
  }

  // How many posts (kind 1) each bot's key signed, counted by event id as
  // relays keep them: a run cut short is finished by sending its recorded
  // event again, which is the same post, not a second one.
  std::map<std::string, int> eventsPerAuthor() {
    std::map<std::string, int> out;
    std::set<std::string> seen;
    for (const auto& ev : relay_.Events()) {
      if (ev.kind == 1 && seen.insert(ev.id).second) ++out[ev.pubkey];
    }
    return out;
  }

  // Waits until the relay holds `n` posts (kind 1; a relay list change also
  // sends the bot's kind 10002 list).
  bool waitForPosts(size_t n, std::chrono::milliseconds timeout) {
    return testing::WaitFor(
        [&] {
          size_t posts = 0;
          for (const auto& [author, k] : eventsPerAuthor()) posts += static_cast<size_t>(k);
          return posts >= n;
        },
        timeout);
  }

  // What the servers said last, for a failure's message.
  std::string tails() {
    auto tail = [](const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; };
    return "\n--- server A:\n" + tail(a_.child->Stderr()) + "\n--- server B:\n" + tail(b_.child->Stderr());
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing::TestRelay relay_;
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  testing::TempDir shared_;
  std::string url_;
  Server a_, b_;
};

TEST_F(MultiServer, EachFiringPostsOnceAcrossServersAndSurvivesTheLossOfOne) {
  // A token from one server is taken by the other.
  auto listed = request(b_, "GET", "/api/bots", {}, a_.token);
  ASSERT_EQ(listed.status, 200) << listed.body;

  // 50 bots made and enabled on A, each with one file, due at the same minute.
  constexpr int kBots = 50;
  std::vector<int64_t> bots;
  std::map<int64_t, std::string> pubkeys;
  for (int i = 0; i < kBots; ++i) {
    int64_t id = makeBot(a_, i);
    ASSERT_GT(id, 0);
    addFile(id, fmt::format("first-{}.png", i), i);
    bots.push_back(id);
  }
  for (int64_t id : bots) {
    EXPECT_EQ(request(a_, "POST", fmt::format("/api/bots/{}/enable", id)).status, 200);
    Json bot = Json::parse(request(b_, "GET", fmt::format("/api/bots/{}", id)).body, nullptr, false);
    pubkeys[id] = bot.value("pubkey", "");
  }

  // Every bot posts its file once, whichever server claimed its firing, and
  // both servers ran some.
  ASSERT_TRUE(waitForPosts(kBots, 150s)) << relay_.Events().size() << tails();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (int64_t id : bots) {
          if (!fs::is_empty(content(id))) return false;
        }
        return true;
      },
      30s))
      << tails();
  auto per = eventsPerAuthor();
  EXPECT_EQ(per.size(), static_cast<size_t>(kBots));
  for (int64_t id : bots) EXPECT_EQ(per[pubkeys[id]], 1) << "bot " << id;
  // The last run's log line may follow its archived file by a moment.
  auto posted = [&](const Server& s) { return count(s.child->Stderr(), "\"msg\":\"Successfully posted content\""); };
  EXPECT_TRUE(testing::WaitFor([&] { return posted(a_) + posted(b_) >= kBots; }, 10s));
  const int postedByA = posted(a_), postedByB = posted(b_);
  EXPECT_EQ(postedByA + postedByB, kBots);
  EXPECT_GT(postedByA, 0);
  EXPECT_GT(postedByB, 0) << "server B ran none of the bots enabled on A";

  // A second file for each bot, then A is killed while that minute's runs
  // are under way: B posts what A left at the next firing, nothing twice.
  for (int i = 0; i < kBots; ++i) addFile(bots[i], fmt::format("second-{}.png", i), i + 100);
  ASSERT_TRUE(waitForPosts(kBots + 1, 90s));
  a_.child->Kill(SIGKILL);
  (void)a_.child->Wait();
  ASSERT_TRUE(waitForPosts(2 * kBots, 150s)) << relay_.Events().size() << tails();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (int64_t id : bots) {
          if (!fs::is_empty(content(id))) return false;
        }
        return true;
      },
      90s))
      << tails();
  per = eventsPerAuthor();
  for (int i = 0; i < kBots; ++i) {
    EXPECT_EQ(per[pubkeys[bots[i]]], 2) << "bot " << bots[i];
    EXPECT_TRUE(fs::exists(archive(bots[i]) / fmt::format("second-{}.png", i))) << "bot " << bots[i];
  }
  // No file went out in two different posts.
  std::map<std::string, std::string> postOfContent;
  for (const auto& ev : relay_.Events()) {
    if (ev.kind != 1) continue;
    auto [at, fresh] = postOfContent.emplace(ev.content, ev.id);
    EXPECT_TRUE(fresh || at->second == ev.id) << "posted twice: " << ev.content;
  }
}

}  // namespace
}  // namespace orvanta
