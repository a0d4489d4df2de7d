// The history and statistics routes over real HTTP against an in-process
// server whose history runs on a driven clock: ownership and bad input
// answer like the other bot routes, pages and their items in JSON, the
// statistics equal counts the test makes from the rows it wrote, and the
// folders and timer behind files_waiting, files_archived and next_run_at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "models/timestamp.h"
#include "support/zone_files.h"
#include "support/api_server.h"

namespace orvanta {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using history::kFailed;
using history::kPublished;
using history::Receipt;

// Two signers: the owner most requests are made for, and another whose bots the first must not
// see.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";

// Each test gets its own server and database. History reads the time from nowMs_, while the
// scheduler's timer runs on the real clock, so expectations about posts use now() and those about
// next_run_at use system_clock.
class StatsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiServerOptions opts;
    // Called by the server whenever history needs the time, possibly on another thread than the
    // test's, hence the atomic.
    opts.now = [this] { return system_clock::time_point(milliseconds(nowMs_.load())); };
    server_ = std::make_unique<testing::ApiServer>(opts);
    token_ = server_->Token(kOwnerKey);
    ASSERT_FALSE(token_.empty());
  }

  // An empty token stands for the owner's, so a request without any token has to go through
  // Request directly.
  testing::HttpResponse get(std::string_view target, std::string_view token = {}) {
    return server_->Request("GET", target, token.empty() ? token_ : token);
  }
  // A body that is not JSON gives a discarded value instead of an exception, and the comparison
  // that follows fails on it.
  static Json parse(const testing::HttpResponse& res) { return Json::parse(res.body, nullptr, false); }

  // Writes a post straight into the history as if made `age` ago and returns its ID. IDs follow
  // the order of the calls, not the ages, so a test that expects newest first by ID has to record
  // its oldest post first.
  int64_t record(int64_t bot, std::string_view status, system_clock::duration age = {},
                 std::vector<Receipt> relays = {}, int64_t kind = 1) {
    history::PostRecord p;
    p.BotID = bot;
    p.Status = status;
    p.Kind = kind;
    p.Relays = std::move(relays);
    // 63 letters and one digit make the 64 hex characters of an event ID. The digit runs 1 to 9,
    // then 0, and starts over, so IDs repeat after ten published posts.
    if (status == kPublished) p.EventID = std::string(63, 'a') + std::to_string(++events_ % 10);
    if (status == kFailed) p.Error = "failed to publish event: failed to publish event to any relay";
    // RecordPost takes the time from the clock, so the clock is set back for the call: an age of
    // two hours takes off 7,200,000 ms. The server sees the shifted time as well, so no request
    // may be running meanwhile.
    const int64_t keep = nowMs_;
    nowMs_ -= duration_cast<milliseconds>(age).count();
    auto id = server_->History().RecordPost(p);
    nowMs_ = keep;
    // A failed write is reported here, and the caller goes on with ID 0.
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  system_clock::time_point now() const { return system_clock::time_point(milliseconds(nowMs_.load())); }

  std::unique_ptr<testing::ApiServer> server_;
  std::string token_;
  // Milliseconds since the epoch. The value is a whole number of seconds, so times derived from it
  // in whole seconds pass through RFC 3339 text and back unchanged.
  std::atomic<int64_t> nowMs_{1781000000000};
  // Counts published posts for the last digit of their event IDs.
  int events_ = 0;
};

// Another owner's bot and one that does not exist must answer alike, so a caller cannot tell from
// the reply whether a foreign ID is in use.
TEST_F(StatsAPI, OwnershipAndBadInputAnswerLikeTheOtherBotRoutes) {
  int64_t mine = server_->CreateBot(token_, "mine");
  std::string otherToken = server_->Token(kOtherKey);
  int64_t theirs = server_->CreateBot(otherToken, "theirs");
  // Gives the foreign bot some history, so the 404 cannot be mistaken for an empty result.
  record(theirs, kPublished);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string id = std::to_string(mine);
  // An ID that is no whole number, or has 20 digits and overflows 64 bits, is bad input and gets
  // 400; a well-formed ID without a bot of this owner gets 404. For limit, 200 passes while 0 and
  // 201 fail. A bot without posts answers null, not an empty array.
  const Case kCases[] = {
      {"/api/bots/" + std::to_string(theirs) + "/posts", 404, R"({"error":"Bot not found"})"},
      {"/api/stats/" + std::to_string(theirs), 404, R"({"error":"Bot not found"})"},
      {"/api/bots/999999/posts", 404, R"({"error":"Bot not found"})"},
      {"/api/stats/999999", 404, R"({"error":"Bot not found"})"},
      {"/api/bots/abc/posts", 400, R"({"error":"Invalid bot ID"})"},
      {"/api/stats/1.5", 400, R"({"error":"Invalid bot ID"})"},
      {"/api/stats/99999999999999999999", 400, R"({"error":"Invalid bot ID"})"},
      {"/api/bots/" + id + "/posts?limit=0", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?limit=-3", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?limit=ten", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?limit=201", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?limit=99999999999999999999", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?limit=200", 200, "null"},
      {"/api/bots/" + id + "/posts?limit=", 400, R"({"error":"Invalid limit: expected a whole number from 1 to 200"})"},
      {"/api/bots/" + id + "/posts?before=x", 400, R"({"error":"Invalid before: expected the ID of a post"})"},
      {"/api/bots/" + id + "/posts?before=0", 400, R"({"error":"Invalid before: expected the ID of a post"})"},
      {"/api/bots/" + id + "/posts?before=1e3", 400, R"({"error":"Invalid before: expected the ID of a post"})"},
      {"/api/bots/" + id + "/posts", 200, "null"},
      {"/api/bots/" + id + "/posts?limit=5&before=12", 200, "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    // The whole body is compared, so a change in wording or in the JSON layout shows up too.
    EXPECT_EQ(res.body, c.body);
  }
  // Without a token the group's middleware answers first.
  EXPECT_EQ(server_->Request("GET", "/api/bots/" + id + "/posts", "").status, 401);
  EXPECT_EQ(server_->Request("GET", "/api/stats/" + id, "").status, 401);
}

// Records 206 posts, more than the largest page of 200, so that walking the history needs a second
// page.
TEST_F(StatsAPI, HistoryPagesCarryItemsWithReceiptsAndNevents) {
  int64_t bot = server_->CreateBot(token_, "pager");
  const std::vector<Receipt> receipts = {{"ws://127.0.0.1:1/", true, ""}, {"ws://127.0.0.1:2/", false, "msg: blocked"}};
  std::vector<int64_t> ids;
  // Oldest first: i = 0 is 205 hours old and i = 204 one hour. Where i % 3 is 1 the post failed,
  // for example i = 1, 4 and 202.
  for (int i = 0; i < 205; ++i) ids.push_back(record(bot, i % 3 == 1 ? kFailed : kPublished, hours(205 - i), receipts));
  // The newest post, made at now() with kind 0 and no receipts. The API shows such a kind and the
  // missing relays as null.
  int64_t unknownKind = record(bot, kFailed, {}, {}, 0);
  ids.push_back(unknownKind);

  auto first = get("/api/bots/" + std::to_string(bot) + "/posts");
  ASSERT_EQ(first.status, 200);
  Json page = parse(first);
  ASSERT_TRUE(page.is_array());
  ASSERT_EQ(page.size(), 50u);  // the default
  EXPECT_EQ(page[0]["id"], unknownKind);
  EXPECT_TRUE(page[0]["kind"].is_null());
  EXPECT_TRUE(page[0]["relays"].is_null());
  EXPECT_TRUE(page[0]["nevent"].is_null());

  const Json& published = page[1];  // the 205th, i = 204: published
  // nlohmann's default object keeps its keys sorted, which is why the expected list is
  // alphabetical. Comparing all the names makes an added or dropped field fail here.
  std::vector<std::string> keys;
  for (auto it = published.begin(); it != published.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content_filename", "created_at", "error", "event_id", "id", "kind",
                                            "media_url", "nevent", "relays", "status"}));
  EXPECT_EQ(published["status"], "published");
  EXPECT_EQ(published["kind"], 1);
  EXPECT_EQ(published["error"], "");
  EXPECT_EQ(published["relays"], Json::parse(R"([{"accepted":true,"message":"","url":"ws://127.0.0.1:1/"},
                                               {"accepted":false,"message":"msg: blocked","url":"ws://127.0.0.1:2/"}])"));
  ASSERT_TRUE(published["nevent"].is_string());
  EXPECT_THAT(published["nevent"].get<std::string>(), ::testing::StartsWith("nevent1"));
  auto created = models::Timestamp::ParseRFC3339(published["created_at"].get<std::string>());
  ASSERT_TRUE(created.has_value());
  // The post with i = 204 was recorded with an age of 205 - 204 = 1 hour.
  EXPECT_EQ(created->SysTime(), now() - hours(1));

  // Index 0 is the extra post, so index k holds i = 205 - k, and 202 % 3 is 1.
  const Json& failed = page[3];  // i = 202: failed, no nevent
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "failed to publish event: failed to publish event to any relay");
  EXPECT_TRUE(failed["nevent"].is_null());

  // Walking the pages of the largest size with `before` gives every post
  // once, newest first.
  std::vector<int64_t> walked;
  std::string before;
  // Three requests are enough: 200 posts, the remaining 6, then null. The bound stops the loop if
  // null never comes.
  for (int guard = 0; guard < 10; ++guard) {
    auto res = get("/api/bots/" + std::to_string(bot) + "/posts?limit=200" + before);
    ASSERT_EQ(res.status, 200);
    Json items = parse(res);
    if (items.is_null()) break;
    EXPECT_LE(items.size(), 200u);
    for (const Json& item : items) walked.push_back(item["id"].get<int64_t>());
    // The next page starts below the last ID seen. If `before` included that post, it would turn
    // up twice in `walked` and the comparison would fail.
    before = "&before=" + std::to_string(walked.back());
  }
  std::vector<int64_t> newestFirst(ids.rbegin(), ids.rend());
  EXPECT_EQ(walked, newestFirst);
}

// The expected counts are computed from the same rows that are recorded, so a new row needs no
// counts changed by hand, except in the fixed relay, per-day and latest-post checks.
TEST_F(StatsAPI, StatisticsMatchTheRowsWritten) {
  int64_t a = server_->CreateBot(token_, "a"), b = server_->CreateBot(token_, "b");
  std::string otherToken = server_->Token(kOtherKey);
  int64_t theirs = server_->CreateBot(otherToken, "theirs");
  // One bot of the two is enabled, so `bots` and `enabled_bots` have to differ.
  ASSERT_EQ(server_->Request("POST", "/api/bots/" + std::to_string(a) + "/enable", token_).status, 200);

  struct Row {
    int64_t bot;
    std::string_view status;
    system_clock::duration age;
    std::vector<Receipt> relays;
  };
  const Receipt ok1{"wss://one", true, ""}, no1{"wss://one", false, "msg: no"}, ok2{"wss://two", true, ""};
  // The ages fall on both sides of each window: 2 and 26 hours around a day, 6 and 9 days around a
  // week, 9 and 40 days around the 30 daily entries. None lies exactly on a limit. The foreign row
  // is the newest of all, so it would show in last_post_at if it leaked into the owner's figures.
  const std::vector<Row> rows = {
      {a, kPublished, minutes(5), {ok1, ok2}},  {a, kFailed, hours(2), {no1}},
      {a, kPublished, hours(26), {ok1}},        {a, kPublished, hours(24 * 6), {no1, ok2}},
      {a, kFailed, hours(24 * 9), {no1}},       {a, kPublished, hours(24 * 40), {}},
      {b, kFailed, minutes(1), {}},             {b, kPublished, hours(24 * 3), {ok2}},
      {theirs, kPublished, minutes(0), {ok1}},
  };
  for (const Row& r : rows) record(r.bot, r.status, r.age, r.relays);

  // The test's own count of the owner's rows and of bot a's.
  auto countOf = [&](auto pick) {
    // Starts from zeros, because the API reports a count of zero rather than leaving the field
    // out.
    Json c = {{"published_24h", 0}, {"failed_24h", 0}, {"published_7d", 0}, {"failed_7d", 0}};
    for (const Row& r : rows) {
      if (!pick(r)) continue;
      const std::string suffix = r.status == kPublished ? "published" : "failed";
      // A row of the last day counts in both windows. For bot a this gives 1 published and 1
      // failed in 24 hours, 3 and 1 in 7 days; the owner has 1 and 2, then 4 and 2.
      if (r.age <= hours(24)) c[suffix + "_24h"] = c[suffix + "_24h"].get<int>() + 1;
      if (r.age <= hours(24 * 7)) c[suffix + "_7d"] = c[suffix + "_7d"].get<int>() + 1;
    }
    return c;
  };
  Json owner = countOf([&](const Row& r) { return r.bot != theirs; });
  owner["bots"] = 2;
  owner["enabled_bots"] = 1;
  // Bot b's failed post, one minute old: a failure counts as the last post too. Server and test
  // share one process and so one local zone, which makes the formatted texts comparable.
  owner["last_post_at"] = models::Timestamp::FromSysTime(now() - minutes(1)).Local().FormatRFC3339();
  auto res = get("/api/stats");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(parse(res), owner);

  Json botA = parse(get("/api/stats/" + std::to_string(a)));
  Json wantA = countOf([&](const Row& r) { return r.bot == a; });
  // Goes through the counts alone, since a bot's statistics carry further fields that are checked
  // one by one below.
  for (auto it = wantA.begin(); it != wantA.end(); ++it) EXPECT_EQ(botA[it.key()], it.value()) << it.key();
  EXPECT_EQ(botA["bot_id"], a);
  EXPECT_EQ(botA["last_status"], "published");
  EXPECT_EQ(botA["last_post_at"], models::Timestamp::FromSysTime(now() - minutes(5)).Local().FormatRFC3339());
  EXPECT_EQ(botA["relays"], Json::parse(R"([{"accepted":2,"sent":4,"url":"wss://one"},
                                          {"accepted":2,"sent":2,"url":"wss://two"}])"));
  ASSERT_TRUE(botA["per_day"].is_array());
  // Days without posts have an entry too, so the length does not depend on the rows.
  ASSERT_EQ(botA["per_day"].size(), 30u);
  int64_t published = 0, failed = 0;
  for (const Json& d : botA["per_day"]) {
    published += d["published"].get<int64_t>();
    failed += d["failed"].get<int64_t>();
  }
  // Published 5 minutes, 26 hours and 6 days ago; the 40-day-old post is outside. The failures are
  // 2 hours and 9 days old.
  EXPECT_EQ(published, 3);  // within 30 days
  EXPECT_EQ(failed, 2);
  // The list ends with today in local time. The first ten characters of an RFC 3339 time are its
  // date.
  EXPECT_EQ(botA["per_day"].back()["date"],
            models::Timestamp::FromSysTime(now()).Local().FormatRFC3339().substr(0, 10));

  // A bot without history, and an owner without bots.
  Json botB = parse(get("/api/stats/" + std::to_string(b)));
  EXPECT_EQ(botB["last_status"], "failed");
  // Signing in again with the same key must reach the same bots and their history.
  EXPECT_TRUE(parse(get("/api/stats", server_->Token(kOwnerKey)))["last_post_at"].is_string());
  // A signer who has created no bot still gets an answer with every field: zeros, and null for the
  // last post.
  std::string loner = server_->Token("0000000000000000000000000000000000000000000000000000000000000005");
  EXPECT_EQ(parse(get("/api/stats", loner)),
            Json::parse(R"({"bots":0,"enabled_bots":0,"failed_24h":0,"failed_7d":0,"last_post_at":null,
                            "published_24h":0,"published_7d":0})"));
}

TEST_F(StatsAPI, FilesAndNextRunComeFromTheSchedulersFoldersAndTimer) {
  int64_t bot = server_->CreateBot(token_, "files");
  // Asks the server anew at each call, so the same lambda serves before and after a change.
  auto stats = [&] { return parse(get("/api/stats/" + std::to_string(bot))); };
  Json fresh = stats();
  EXPECT_EQ(fresh["files_waiting"], 0);
  EXPECT_EQ(fresh["files_archived"], 0);
  EXPECT_TRUE(fresh["next_run_at"].is_null());
  EXPECT_TRUE(fresh["last_post_at"].is_null());
  EXPECT_TRUE(fresh["last_status"].is_null());
  EXPECT_TRUE(fresh["relays"].is_null());

  // Started here by the test, so that enabling the bot afterwards sets a timer and next_run_at has
  // a value.
  ASSERT_TRUE(server_->Scheduler().Start().has_value());
  ASSERT_EQ(server_->Request("POST", "/api/bots/" + std::to_string(bot) + "/enable", token_).status, 200);
  const auto content = server_->ContentDir(bot);
  const auto archive = server_->Dir() / ("archive/bot_" + std::to_string(bot));
  // Three of these count as waiting: a.jpg, c.mp4 and b.PNG, whose extension is matched regardless
  // of case. The last name contains .jpg but ends in .part, so it does not count.
  for (const char* name : {"a.jpg", "b.PNG", "c.mp4", "notes.txt", "noext", ".jpg.part"}) {
    testing::WriteFile(content / name, "x");
  }
  // A folder is not a file to post, whatever its name ends in.
  std::filesystem::create_directories(content / "folder.jpg");
  for (const char* name : {"old.webm", "older.jpeg"}) testing::WriteFile(archive / name, "x");

  Json s = stats();
  EXPECT_EQ(s["files_waiting"], 3);
  EXPECT_EQ(s["files_archived"], 2);
  // Interval 60 fires at minute 0 of every hour.
  ASSERT_TRUE(s["next_run_at"].is_string()) << s.dump();
  auto next = models::Timestamp::ParseRFC3339(s["next_run_at"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  // The timer follows the real clock, so the bounds come from system_clock and not from the driven
  // now().
  auto wall = system_clock::now();
  EXPECT_GT(next->SysTime(), wall);
  EXPECT_LE(next->SysTime(), wall + hours(1));
  EXPECT_EQ(next->Unix() % 60, 0);

  // Disabling takes the timer away, so there is no next run to report.
  ASSERT_EQ(server_->Request("POST", "/api/bots/" + std::to_string(bot) + "/disable", token_).status, 200);
  EXPECT_TRUE(stats()["next_run_at"].is_null());
}

// With a schedule the next run is its next time (in its zone), delayed by
// up to its jitter: what the timer will fire at.
TEST_F(StatsAPI, NextRunFollowsTheSchedule) {
  testing::ZoneFolder zones;
  int64_t bot = server_->CreateBot(token_, "scheduled");
  ASSERT_TRUE(server_->Scheduler().Start().has_value());
  struct Case {
    const char* name;
    // JSON pasted as it stands into the body of the PUT.
    std::string schedule;
    int jitter;
    int minuteOfDay;  // UTC
  } const kCases[] = {
      {"UTC", R"({"times":["03:17"]})", 0, 3 * 60 + 17},
      {"Kolkata", R"({"times":["08:47"],"timezone":"Asia/Kolkata"})", 0, 3 * 60 + 17},
      {"with jitter", R"({"times":["03:17"]})", 20, 3 * 60 + 17},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases use one bot, so each PUT must also replace the timer set by the one before. The
    // interval of one minute is there to be ignored: a timer that followed it would fire at the
    // next minute, far from the scheduled time at nearly any hour.
    auto put = server_->Request("PUT", "/api/bots/" + std::to_string(bot) + "/config", token_,
                                R"({"post_config":{"hashtags":"[]","interval_minutes":1,"enabled":true,"schedule":)" +
                                    c.schedule + R"(,"jitter_minutes":)" + std::to_string(c.jitter) + "}}");
    ASSERT_EQ(put.status, 200) << put.body;
    Json s = parse(get("/api/stats/" + std::to_string(bot)));
    ASSERT_TRUE(s["next_run_at"].is_string()) << s.dump();
    auto next = models::Timestamp::ParseRFC3339(s["next_run_at"].get<std::string>());
    ASSERT_TRUE(next.has_value());
    // The API must report the time the timer really holds, jitter included, rather than draw a new
    // delay of its own.
    EXPECT_EQ(next->SysTime(), *server_->Scheduler().NextRun(bot));
    // Seconds into the UTC day turned into minutes: 03:17 is 11,820 seconds, so 197. Kolkata is
    // 5:30 ahead of UTC, so 08:47 there is the same minute.
    const int64_t minute = (next->Unix() % 86400) / 60;
    EXPECT_EQ(next->Unix() % 60, 0);
    // Jitter may delay a run but not bring it forward: 20 minutes allow 197 to 217, and without
    // jitter the two bounds meet at exactly 197.
    EXPECT_GE(minute, c.minuteOfDay);
    EXPECT_LE(minute, c.minuteOfDay + c.jitter) << "not the interval's next minute";
  }
}

}  // namespace
}  // namespace orvanta
