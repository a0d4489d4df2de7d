// The post history through the real binary, with one relay that accepts and
// one that refuses: a scheduled post, "run now" and a failed upload each
// leave one row with its status, event id and one receipt per relay; an
// empty folder leaves none; the nevent of a published row decodes with
// nostr-tools to the event the relay holds; the statistics equal counts made
// from the rows; the answers and log lines of every run stay as they were; a
// server killed between sending a post and archiving its file finishes that
// post with the same event; the owner hears of failed runs in gift-wrapped
// messages that nostr-tools unwraps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "nostr/event.h"
#include "support/http_client.h"
#include "support/node.h"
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
using ::testing::HasSubstr;

constexpr const char* kPassword = "history end to end";
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

class HistoryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    testing::WriteFile(dir_ / "config.yaml",
                       fmt::format("server_port: {}\n"
                                   "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                   "db: {{path: {}}}\n"
                                   "media:\n"
                                   "  nip94: {{server_url: {}}}\n"
                                   "  blossom: {{server_url: {}}}\n"
                                   "relays: []\n",
                                   port_, (dir_ / "keys.json").string(), (dir_ / "content").string(),
                                   (dir_ / "archive").string(), (dir_ / "orvanta.db").string(), nip96_.URL("/upload"),
                                   blossom_.URL("/upload")));
    start();
  }

  // The binary on the fixture's folder, signed in.
  void start() {
    testing::ProcessOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir_.path().string()}};
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-config", (dir_ / "config.yaml").string()}, opts);
    ASSERT_TRUE(child_->WaitForOutput("Listening and serving HTTP", 30s)) << child_->Stderr();
    token_ = login();
    ASSERT_FALSE(token_.empty()) << child_->Stderr();
  }

  std::string login() { return testing::SignIn(port_, kOwnerKey); }

  testing::HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {}) {
    return testing::HttpRequest(port_, method, target, {{"Authorization", "Bearer " + token_}}, body);
  }
  Json getJSON(std::string_view target) {
    auto res = request("GET", target);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return Json::parse(res.body, nullptr, false);
  }

  // A bot made through the bot routes, writing to both test relays.
  int64_t makeBot(std::string_view name, std::string_view primary, int interval, bool enabled) {
    auto res = request("POST", "/api/bots", Json{{"name", name}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    int64_t id = Json::parse(res.body).value("id", int64_t{0});
    const std::string path = "/api/bots/" + std::to_string(id);
    Json config = {{"post_config", {{"interval_minutes", interval}, {"hashtags", "[]"}, {"enabled", false}}},
                   {"media_config", {{"primary_service", primary}, {"fallback_service", ""}}}};
    EXPECT_EQ(request("PUT", path + "/config", config.dump()).status, 200);
    Json relays = {{{"url", accepting_.URL()}, {"read", true}, {"write", true}},
                   {{"url", refusing_.URL()}, {"read", false}, {"write", true}}};
    EXPECT_EQ(request("PUT", path + "/relays", relays.dump()).status, 200);
    if (enabled) {
      EXPECT_EQ(request("POST", path + "/enable").body, R"({"message":"Bot enabled"})");
    }
    return id;
  }
  fs::path content(int64_t bot) { return dir_ / fmt::format("content/bot_{}", bot); }
  fs::path archive(int64_t bot) { return dir_ / fmt::format("archive/bot_{}", bot); }
  Json posts(int64_t bot) { return getJSON("/api/bots/" + std::to_string(bot) + "/posts"); }

  // The bot's item for the relay event, if any.
  static const Json* itemFor(const Json& items, const std::string& eventID) {
    if (!items.is_array()) return nullptr;
    for (const Json& item : items) {
      if (item["event_id"] == eventID) return &item;
    }
    return nullptr;
  }
  void expectReceipts(const Json& item) {
    ASSERT_TRUE(item["relays"].is_array()) << item.dump();
    ASSERT_EQ(item["relays"].size(), 2u) << item.dump();
    Json byURL;
    for (const Json& r : item["relays"]) byURL[r["url"].get<std::string>()] = r;
    EXPECT_EQ(byURL[accepting_.URL()]["accepted"], true);
    EXPECT_EQ(byURL[refusing_.URL()]["accepted"], false);
    EXPECT_EQ(byURL[refusing_.URL()]["message"], "msg: blocked: not today");
  }

  TempDir dir_;
  int port_ = 0;
  testing::TestRelay accepting_;
  testing::TestRelay refusing_{testing::RelayMode::kRefuse, "blocked: not today"};
  // Holds each answer for a while after taking the event.
  testing::TestRelay slow_{[] {
    testing::TestRelayOptions opts;
    opts.answerDelay = 3s;
    return opts;
  }()};
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  testing::TestMediaServer blossom_{testing::BlossomHandler()};
  std::unique_ptr<ChildProcess> child_;
  std::string token_;
};

// nostr-tools' reading of a NIP-19 text, with the node packages of the
// integration tests; null (and a failure that says why) when it can not be had.
Json decodeWithNostrTools(const std::string& text) {
  auto out = testing::RunIntegrationNode(
      {"--input-type=module", "-e",
       "import * as nip19 from 'nostr-tools/nip19'; console.log(JSON.stringify(nip19.decode(process.argv[1])));",
       text});
  if (!out) return nullptr;
  Json decoded = Json::parse(*out, nullptr, false);
  if (!decoded.is_object()) {
    ADD_FAILURE() << "node printed no JSON object: " << *out;
    return nullptr;
  }
  return decoded;
}

TEST_F(HistoryEndToEnd, RunsLeaveOneRowEachWithReceipts) {
  // Bot "timed" posts on its own every minute; bot "manual" only when asked.
  int64_t timed = makeBot("timed", "nip94", 1, true);
  int64_t manual = makeBot("manual", "blossom", 60, false);
  testing::WriteFile(content(timed) / "sunrise.png", testing::EncodePNG(32, 16));

  // An empty folder: run now answers as always and leaves no row.
  EXPECT_EQ(request("POST", "/api/bots/" + std::to_string(manual) + "/run").body, R"({"message":"Bot is running"})");
  EXPECT_TRUE(posts(manual).is_null());

  // Run now with a file: one published row with both receipts.
  testing::WriteFile(content(manual) / "harbour.png", testing::EncodePNG(8, 8));
  EXPECT_EQ(request("POST", "/api/bots/" + std::to_string(manual) + "/run").body, R"({"message":"Bot is running"})");
  ASSERT_TRUE(accepting_.WaitForEvents(1, 20s)) << child_->Stderr();
  Json items = posts(manual);
  ASSERT_TRUE(items.is_array() && items.size() == 1) << items.dump();
  const Json& ran = items[0];
  EXPECT_EQ(ran["status"], "published");
  EXPECT_EQ(ran["error"], "");
  EXPECT_EQ(ran["kind"], 1);
  EXPECT_EQ(ran["content_filename"], "harbour.png");
  EXPECT_THAT(ran["media_url"].get<std::string>(), HasSubstr(blossom_.URL()));
  const nostr::Event held = accepting_.Events().back();
  EXPECT_EQ(ran["event_id"], held.id);
  expectReceipts(ran);
  EXPECT_TRUE(fs::exists(archive(manual) / "harbour.png"));

  // The nevent points at the event the relay holds, with the accepting relay as its hint.
  ASSERT_TRUE(ran["nevent"].is_string());
  Json decoded = decodeWithNostrTools(ran["nevent"]);
  ASSERT_TRUE(decoded.is_object());
  EXPECT_EQ(decoded["type"], "nevent");
  EXPECT_EQ(decoded["data"]["id"], held.id);
  EXPECT_EQ(decoded["data"]["author"], held.pubkey);
  EXPECT_EQ(decoded["data"]["relays"], Json::array({accepting_.URL()}));

  // A failed upload: a failed row with the error, and the file stays.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  testing::WriteFile(content(manual) / "storm.png", testing::EncodePNG(8, 8));
  EXPECT_EQ(request("POST", "/api/bots/" + std::to_string(manual) + "/run").body, R"({"message":"Bot is running"})");
  items = posts(manual);
  ASSERT_TRUE(items.is_array() && items.size() == 2) << items.dump();
  const Json& failed = items[0];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["content_filename"], "storm.png");
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::StartsWith("upload failed: "));
  EXPECT_EQ(failed["event_id"], "");
  EXPECT_TRUE(failed["relays"].is_null());
  EXPECT_TRUE(failed["nevent"].is_null());
  EXPECT_TRUE(fs::exists(content(manual) / "storm.png"));
  EXPECT_THAT(child_->Stderr(), HasSubstr("\"msg\":\"File upload failed\""));

  // The scheduled post of the other bot, at the next minute.
  ASSERT_TRUE(testing::WaitFor([&] { return posts(timed).is_array(); }, 70s)) << child_->Stderr();
  items = posts(timed);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["status"], "published");
  EXPECT_EQ(items[0]["content_filename"], "sunrise.png");
  const Json* timedItem = nullptr;
  for (const auto& ev : accepting_.Events()) {
    if (ev.id == items[0]["event_id"]) timedItem = &items[0];
  }
  EXPECT_NE(timedItem, nullptr) << "the relay holds no event " << items[0]["event_id"];
  expectReceipts(items[0]);
  // Every log line such a run always wrote is there.
  EXPECT_TRUE(child_->WaitForOutput("\"msg\":\"Successfully posted content\"", 10s));
  EXPECT_THAT(child_->Stderr(), HasSubstr("\"msg\":\"Running scheduled post\""));
  EXPECT_THAT(child_->Stderr(), ::testing::Not(HasSubstr("Failed to record post")));

  // The statistics, from the rows this test caused.
  Json manualStats = getJSON("/api/stats/" + std::to_string(manual));
  EXPECT_EQ(manualStats["published_24h"], 1);
  EXPECT_EQ(manualStats["failed_24h"], 1);
  EXPECT_EQ(manualStats["published_7d"], 1);
  EXPECT_EQ(manualStats["failed_7d"], 1);
  EXPECT_EQ(manualStats["last_status"], "failed");
  EXPECT_EQ(manualStats["files_waiting"], 1);
  EXPECT_EQ(manualStats["files_archived"], 1);
  EXPECT_TRUE(manualStats["next_run_at"].is_null());
  Json relayCounts = Json::array();
  for (const auto& [url, accepted] : {std::pair{accepting_.URL(), 1}, std::pair{refusing_.URL(), 0}}) {
    relayCounts.push_back({{"url", url}, {"sent", 1}, {"accepted", accepted}});
  }
  std::sort(relayCounts.begin(), relayCounts.end(), [](const Json& a, const Json& b) { return a["url"] < b["url"]; });
  EXPECT_EQ(manualStats["relays"], relayCounts);
  EXPECT_EQ(manualStats["per_day"].back()["published"].get<int>() + manualStats["per_day"].back()["failed"].get<int>() +
                manualStats["per_day"][28]["published"].get<int>() + manualStats["per_day"][28]["failed"].get<int>(),
            2);  // today, or yesterday when the test ran across midnight

  Json timedStats = getJSON("/api/stats/" + std::to_string(timed));
  EXPECT_EQ(timedStats["published_24h"], 1);
  EXPECT_TRUE(timedStats["next_run_at"].is_string());
  EXPECT_EQ(timedStats["files_archived"], 1);

  Json owner = getJSON("/api/stats");
  EXPECT_EQ(owner["bots"], 2);
  EXPECT_EQ(owner["enabled_bots"], 1);
  EXPECT_EQ(owner["published_24h"], 2);
  EXPECT_EQ(owner["failed_24h"], 1);
  EXPECT_EQ(owner["last_post_at"], items[0]["created_at"]);

  // Deleting a bot takes its history with it: its routes answer 404 as for any missing bot.
  EXPECT_EQ(request("DELETE", "/api/bots/" + std::to_string(manual)).status, 204);
  EXPECT_EQ(request("GET", "/api/bots/" + std::to_string(manual) + "/posts").body, R"({"error":"Bot not found"})");
  EXPECT_EQ(getJSON("/api/stats")["failed_24h"], 0);
}

TEST_F(HistoryEndToEnd, ManualPostsLeaveOneRowEach) {
  int64_t bot = makeBot("manual", "nip94", 60, false);
  const std::string path = "/api/bots/" + std::to_string(bot) + "/post";
  struct Case {
    const char* name;
    Json body;
    int64_t kind;
    const char* file;
    const char* media;
  };
  const Case kCases[] = {
      {"text note", {{"kind", 1}, {"content", "Good morning"}, {"hashtags", {"dawn"}}}, 1, "", ""},
      {"picture", {{"kind", 20}, {"title", "Dusk"}, {"content", "Dusk https://img.example/a/dusk.jpg?w=2"}}, 20,
       "dusk.jpg", "https://img.example/a/dusk.jpg?w=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = request("POST", path, c.body.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string eventID = Json::parse(res.body)["event_id"];
    Json items = posts(bot);
    ASSERT_TRUE(items.is_array()) << items.dump();
    const Json* item = itemFor(items, eventID);
    ASSERT_NE(item, nullptr) << items.dump();
    EXPECT_EQ((*item)["status"], "published");
    EXPECT_EQ((*item)["kind"], c.kind);
    EXPECT_EQ((*item)["content_filename"], c.file);
    EXPECT_EQ((*item)["media_url"], c.media);
    EXPECT_EQ((*item)["error"], "");
    expectReceipts(*item);
  }
  EXPECT_EQ(posts(bot).size(), 2u);

  // A bad request is no post: no row.
  EXPECT_EQ(request("POST", path, R"({"kind":20,"content":"no title"})").status, 400);
  EXPECT_EQ(posts(bot).size(), 2u);

  // Both relays refuse: the answer is the usual 500, the row a failure with the error and both refusals.
  accepting_.SetMode(testing::RelayMode::kRefuse, "blocked: not today");
  auto res = request("POST", path, R"({"kind":1,"content":"Nobody hears this"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to publish post: failed to publish event to any relay"})");
  Json items = posts(bot);
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[0]["status"], "failed");
  EXPECT_EQ(items[0]["error"], "failed to publish post: failed to publish event to any relay");
  EXPECT_EQ(items[0]["event_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(items[0]["nevent"].is_null());
  ASSERT_EQ(items[0]["relays"].size(), 2u) << items.dump();
  for (const Json& r : items[0]["relays"]) EXPECT_EQ(r["message"], "msg: blocked: not today");
}

// A server killed after a relay took a post's event but before the file was
// archived: the next run sends that same event again (the relay keeps one
// copy of an id) and archives the file; nothing is uploaded or posted anew,
// and the history holds one published row for the file.
TEST_F(HistoryEndToEnd, KilledBetweenSendingAndArchivingThePostIsFinishedOnce) {
  int64_t bot = makeBot("crashing", "nip94", 60, false);
  const std::string path = "/api/bots/" + std::to_string(bot);
  Json slowOnly = {{{"url", slow_.URL()}, {"read", true}, {"write", true}}};
  ASSERT_EQ(request("PUT", path + "/relays", slowOnly.dump()).status, 200);
  fs::create_directories(content(bot));
  testing::WriteFile(content(bot) / "lighthouse.png", testing::EncodePNG(8, 8));

  // Run now waits for the run, which waits for the slow relay's answer.
  std::jthread run([&] { request("POST", path + "/run"); });
  // The first event is the relay list the relay change sent.
  ASSERT_TRUE(slow_.WaitForEvents(2, 20s)) << child_->Stderr();
  child_->Kill(SIGKILL);
  child_->Wait();
  run.join();
  const nostr::Event sent = slow_.Events()[1];
  EXPECT_TRUE(fs::exists(content(bot) / "lighthouse.png"));
  {
    auto database = std::move(*db::DB::New((dir_ / "orvanta.db").string()));
    auto rows = database->Query("SELECT content_filename, event FROM pending_posts WHERE bot_id = ?", {bot});
    ASSERT_TRUE(rows.has_value() && rows->size() == 1u);
    std::string name, event;
    ASSERT_TRUE(db::ScanCell((*rows)[0], 0, &name).has_value());
    ASSERT_TRUE(db::ScanCell((*rows)[0], 1, &event).has_value());
    EXPECT_EQ(name, "lighthouse.png");
    EXPECT_EQ(nostr::ParseEvent(event)->id, sent.id);
  }

  start();
  Json accepting = {{{"url", accepting_.URL()}, {"read", true}, {"write", true}}};
  ASSERT_EQ(request("PUT", path + "/relays", accepting.dump()).status, 200);
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  // The relay also holds the bot's relay lists, from each relay change.
  auto postsOnAccepting = [&] {
    std::vector<nostr::Event> out;
    for (nostr::Event& ev : accepting_.Events()) {
      if (ev.kind != 10002) out.push_back(std::move(ev));
    }
    return out;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return !postsOnAccepting().empty(); }, 20s)) << child_->Stderr();
  EXPECT_EQ(postsOnAccepting()[0].id, sent.id);
  EXPECT_EQ(postsOnAccepting()[0].sig, sent.sig);
  EXPECT_TRUE(fs::exists(archive(bot) / "lighthouse.png"));
  EXPECT_FALSE(fs::exists(content(bot) / "lighthouse.png"));
  EXPECT_EQ(nip96_.Requests().size(), 1u) << "uploaded once";
  EXPECT_THAT(child_->Stderr(), HasSubstr("\"msg\":\"Resending pending post\""));
  Json items = posts(bot);
  ASSERT_TRUE(items.is_array() && items.size() == 1) << items.dump();
  EXPECT_EQ(items[0]["status"], "published");
  EXPECT_EQ(items[0]["event_id"], sent.id);
  EXPECT_EQ(items[0]["content_filename"], "lighthouse.png");

  // Nothing pending is left: the next run has no file to post.
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  EXPECT_EQ(postsOnAccepting().size(), 1u);
}

// A bot whose upload fails sends its owner one gift-wrapped message within
// the run, the next failure in the hour sends none, and a post after it
// sends the recovery message; nostr-tools unwraps both with the owner's key
// and reads the texts. Turned off, a failure sends nothing.
TEST_F(HistoryEndToEnd, OwnerHearsOfFailuresOncePerHourAndOfRecovery) {
  const int64_t id = makeBot("sunrise", "blossom", 60, false);
  const std::string path = "/api/bots/" + std::to_string(id);
  const std::string owner = nostr::PublicKeyFromPrivate(kOwnerKey).value();
  auto wraps = [&] {
    std::vector<nostr::Event> out;
    for (const auto& ev : accepting_.Events()) {
      if (ev.kind == 1059) out.push_back(ev);
    }
    return out;
  };

  // The run answers after it ended: its message is out by then.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  fs::create_directories(content(id));  // the bot's folder may not be there yet
  testing::WriteFile(content(id) / "storm.png", testing::EncodePNG(8, 8));
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  ASSERT_EQ(wraps().size(), 1u) << child_->Stderr();
  EXPECT_EQ(wraps()[0].tags, (nostr::Tags{{"p", owner}}));

  // The file stays; the second failure within the hour is held back.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  EXPECT_EQ(wraps().size(), 1u);

  // The next run posts: the owner hears the bot is back, with the failure held back.
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  ASSERT_EQ(wraps().size(), 2u) << child_->Stderr();
  const std::string botKey = getJSON(path)["pubkey"];

  Json input = {{"secret", kOwnerKey}, {"wraps", Json::array()}};
  for (const auto& ev : wraps()) input["wraps"].push_back(Json::parse(nostr::ToJSON(ev)));
  testing::WriteFile(dir_ / "wraps.json", input.dump());
  auto out = testing::RunIntegrationNode({"gift_wrap.mjs", "unwrap", (dir_ / "wraps.json").string()});
  ASSERT_TRUE(out.has_value());
  Json rumors = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(rumors.is_array() && rumors.size() == 2) << *out;
  EXPECT_EQ(rumors[0]["content"],
            "sunrise could not post storm.png.\nStep: upload failed\n"
            "Error: server returned non-success status: 500, body: {\"message\":\"disk full\"}");
  EXPECT_EQ(rumors[1]["content"], "sunrise is posting again, and 1 more failure since.");
  for (const Json& r : rumors) {
    EXPECT_EQ(r["kind"], 14);
    EXPECT_EQ(r["pubkey"], botKey);
  }

  ASSERT_EQ(request("PUT", path, R"({"name":"sunrise","notify_failures":false})").status, 200);
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  testing::WriteFile(content(id) / "hail.png", testing::EncodePNG(8, 8));
  EXPECT_EQ(request("POST", path + "/run").body, R"({"message":"Bot is running"})");
  EXPECT_EQ(wraps().size(), 2u);
  EXPECT_THAT(child_->Stderr(), ::testing::Not(HasSubstr(kOwnerKey)));
}

}  // namespace
}  // namespace orvanta
