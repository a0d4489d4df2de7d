// The post history over a real SQLite file with a driven clock: one
// transaction per record (nothing left by a failed one), pages newest first
// with `before`, the windows and local dates of the statistics checked
// against counts the test makes itself, owner totals, retention with its
// cascades, the upgrade of a database that has only the first five tables,
// and that every read walks an index.
#include "history/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <time.h>

#include <map>
#include <regex>
#include <source_location>

#include "db/db.h"
#include "history/queries.h"
#include "support/test_database.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvanta::history {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::orvanta::testing::Must;

// Runs the test body under a zone given as a POSIX TZ text (no zone files
// needed), restoring the previous one afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

std::string localDate(system_clock::time_point t) {
  time_t s = system_clock::to_time_t(t);
  tm local{};
  localtime_r(&s, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The id a RETURNING id gave.
int64_t firstID(const db::Rows& rows) { return std::get<int64_t>(rows[0][0]); }

int64_t count(db::DB& db, std::string_view sql, const db::Args& args = {}) {
  auto rows = Must(db.Query(sql, args));
  return std::get<int64_t>(rows[0][0]);
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenTestDatabase(dir_ / "orvanta.db");
    ASSERT_NE(db_, nullptr);
    Must(db_->Initialize());
    history_ = History::New(*db_, [this] { return now_; });
  }

  int64_t addBot(const std::string& owner, bool enabled = false) {
    int64_t id = firstID(Must(db_->Query(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, '', 'b', ?) RETURNING id",
        {"pk" + std::to_string(++bots_), owner})));
    Must(db_->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                   "VALUES (?, '[]', 60, '', ?)",
                   {id, enabled}));
    return id;
  }

  // Records a post as of `age` before now.
  int64_t record(PostRecord p, system_clock::duration age = {}) {
    auto keep = now_;
    now_ -= age;
    int64_t id = Must(history_->RecordPost(p));
    now_ = keep;
    return id;
  }
  static PostRecord post(int64_t bot, std::string_view status, std::vector<Receipt> relays = {}) {
    PostRecord p;
    p.BotID = bot;
    p.Status = status;
    p.Kind = 1;
    p.Relays = std::move(relays);
    return p;
  }
  std::vector<int64_t> ids(int64_t bot, int64_t limit, std::optional<int64_t> before = std::nullopt) {
    std::vector<int64_t> out;
    for (const auto& p : Must(history_->ListPosts(bot, limit, before))) out.push_back(p.ID);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<History> history_;
  // 2026-03-20 14:30:00.123 UTC: the 30 days before it hold a change to summer time in the zones below.
  system_clock::time_point now_ = system_clock::time_point(milliseconds(1774017000123));
  int bots_ = 0;
};

TEST_F(HistoryTest, RecordsPostKindAndReceiptsInOneTransaction) {
  int64_t bot = addBot("owner");
  PostRecord p;
  p.BotID = bot;
  p.ContentFilename = "holiday.photo.JPG";
  p.MediaURL = "https://media.example/a.jpg";
  p.EventID = std::string(64, 'e');
  p.Status = kPublished;
  p.Kind = 20;
  p.Relays = {{"wss://b.example", true, ""}, {"wss://a.example", false, "msg: blocked: spam"},
              {"wss://c.example", false, "context deadline exceeded"}};
  int64_t id = record(p);

  auto items = Must(history_->ListPosts(bot, 50, std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  const PostItem& got = items[0];
  EXPECT_EQ(got.ID, id);
  EXPECT_EQ(got.Status, "published");
  EXPECT_EQ(got.Kind, 20);
  EXPECT_EQ(got.ContentFilename, p.ContentFilename);
  EXPECT_EQ(got.MediaURL, p.MediaURL);
  EXPECT_EQ(got.EventID, p.EventID);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Relays, p.Relays);  // in the order the answers came
  EXPECT_EQ(got.CreatedAt.SysTime(), now_);
  EXPECT_EQ(got.CreatedAt.OffsetSeconds(), models::Timestamp::FromSysTime(now_).Local().OffsetSeconds());
  // Stored in UTC to the millisecond: the texts sort in time order.
  EXPECT_EQ(std::get<std::string>(Must(db_->Query("SELECT created_at FROM posts"))[0][0]),
            "2026-03-20 14:30:00.123+00:00");

  // A receipt that cannot be written takes the whole post with it.
  if (db_->driver() == db::Driver::kPostgres) {
    Must(db_->Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN IF NEW.url = ''wss://bad'' "
                   "THEN RAISE EXCEPTION ''refused''; END IF; RETURN NEW; END'"));
    Must(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON post_relays FOR EACH ROW EXECUTE FUNCTION refuse()"));
  } else {
    Must(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON post_relays WHEN NEW.url = 'wss://bad' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  PostRecord bad = post(bot, kFailed, {{"wss://ok", true, ""}, {"wss://bad", false, "x"}});
  auto failed = history_->RecordPost(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to record post: refused");
  // A bot that does not exist.
  auto orphan = history_->RecordPost(post(bot + 100, kFailed));
  ASSERT_FALSE(orphan);
  EXPECT_THAT(orphan.error().text(),
              StartsWith(db_->Pick("failed to record post: FOREIGN KEY constraint failed",
                                   "failed to record post: insert or update on table \"posts\" violates foreign key")));

  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM posts"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_kinds"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_relays"), 3);
}

// A post's warnings come back with it, each receipt still once; a post
// without warnings stores none, as posts did before there were any.
TEST_F(HistoryTest, WarningsComeBackWithTheirPost) {
  int64_t bot = addBot("owner");
  PostRecord warned = post(bot, kPublished, {{"wss://a", true, ""}, {"wss://b", false, "msg: no"}});
  warned.Warnings = {"mirror https://m1.example: server returned non-success status: 500, body: ",
                     "mirror https://m2.example: \"quoted\"\nand more"};
  int64_t plain = record(post(bot, kPublished, {{"wss://a", true, ""}}), minutes(1));
  int64_t id = record(warned);

  auto items = Must(history_->ListPosts(bot, 50, std::nullopt));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ID, id);
  EXPECT_EQ(items[0].Warnings, warned.Warnings);
  EXPECT_EQ(items[0].Relays, warned.Relays);
  EXPECT_EQ(items[1].ID, plain);
  EXPECT_TRUE(items[1].Warnings.empty());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM posts WHERE warnings = ''"), 1);
}

TEST_F(HistoryTest, PagesNewestFirstWithBefore) {
  int64_t bot = addBot("owner"), other = addBot("owner");
  std::vector<int64_t> made;
  // Oldest first; two share one millisecond (the id breaks the tie), and one
  // was written after the clock stepped back, so it sorts by its time.
  made.push_back(record(post(bot, kPublished), hours(50)));
  made.push_back(record(post(bot, kFailed), hours(40)));
  made.push_back(record(post(bot, kPublished), hours(30)));
  made.push_back(record(post(bot, kPublished), hours(30)));
  int64_t stepBack = record(post(bot, kFailed), hours(35));
  made.push_back(record(post(bot, kPublished), hours(1)));
  record(post(other, kPublished));

  EXPECT_EQ(ids(bot, 3), (std::vector<int64_t>{made[4], made[3], made[2]}));
  EXPECT_EQ(ids(bot, 3, made[2]), (std::vector<int64_t>{stepBack, made[1], made[0]}));
  EXPECT_EQ(ids(bot, 3, made[0]), std::vector<int64_t>{});
  EXPECT_EQ(ids(bot, 200), (std::vector<int64_t>{made[4], made[3], made[2], stepBack, made[1], made[0]}));
  // An id that is not one of this bot's posts gives nothing rather than another bot's rows.
  int64_t othersPost = ids(other, 1)[0];
  EXPECT_EQ(ids(bot, 3, othersPost), std::vector<int64_t>{});
  EXPECT_EQ(ids(bot, 3, 999999), std::vector<int64_t>{});
  // Kinds that were not known read as 0, and posts without receipts have none.
  PostRecord unknown = post(bot, kFailed);
  unknown.Kind = 0;
  unknown.Error = "failed to determine content type: open x: permission denied";
  int64_t u = record(unknown);
  auto items = Must(history_->ListPosts(bot, 1, std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, u);
  EXPECT_EQ(items[0].Kind, 0);
  EXPECT_EQ(items[0].Error, unknown.Error);
  EXPECT_TRUE(items[0].Relays.empty());
}

// Posts at ages around the 24-hour, 7-day and 30-date edges, with receipts.
struct Aged {
  system_clock::duration age;
  std::string_view status;
  std::vector<Receipt> relays;
};
std::vector<Aged> agedPosts() {
  const Receipt okA{"wss://a", true, ""}, badA{"wss://a", false, "msg: no"}, okB{"wss://b", true, ""},
      lateB{"wss://b", false, "context deadline exceeded"};
  return {
      {minutes(0), kPublished, {okA, okB}},
      {hours(3), kFailed, {badA, lateB}},
      {hours(23) + minutes(59), kPublished, {okA}},
      {hours(24) + minutes(1), kPublished, {okA, lateB}},
      {hours(30), kFailed, {}},
      {hours(24 * 7) - minutes(1), kFailed, {badA}},
      {hours(24 * 7) + minutes(1), kPublished, {okA, okB}},
      {hours(24 * 12) + hours(5), kPublished, {okB}},
      {hours(24 * 20), kFailed, {}},
      {hours(24 * 28) + hours(20), kPublished, {}},
      {hours(24 * 29) + hours(16), kPublished, {}},
      {hours(24 * 31), kPublished, {okA}},
      {hours(24 * 60), kFailed, {}},
  };
}

TEST_F(HistoryTest, BotStatsCountWindowsAndLocalDates) {
  // A zone east of UTC by a half hour and one with summer time, both with
  // dates that differ from UTC's at some hours of the day.
  for (const char* tz : {"IST-5:30", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(tz);
    ZoneScope zone(tz);
    int64_t bot = addBot("owner"), other = addBot("owner");
    const auto rows = agedPosts();
    for (const Aged& a : rows) record(post(bot, a.status, a.relays), a.age);
    record(post(other, kPublished, {{"wss://a", true, ""}}));  // never counted for `bot`

    Counts want;
    std::map<std::string, std::pair<int64_t, int64_t>> sent;  // url -> sent, accepted
    for (const Aged& a : rows) {
      const bool published = a.status == kPublished;
      if (a.age <= hours(24)) (published ? want.Published24h : want.Failed24h)++;
      if (a.age <= hours(24 * 7)) {
        (published ? want.Published7d : want.Failed7d)++;
        for (const Receipt& r : a.relays) {
          sent[r.URL].first++;
          sent[r.URL].second += r.Accepted;
        }
      }
    }
    // The 30 local dates, stepped back from today's noon.
    time_t s = system_clock::to_time_t(now_);
    tm local{};
    localtime_r(&s, &local);
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    auto noon = system_clock::from_time_t(mktime(&local));
    std::vector<DayCount> days;
    for (int back = 29; back >= 0; --back) days.push_back({localDate(noon - hours(24 * back)), 0, 0});
    for (const Aged& a : rows) {
      for (DayCount& d : days) {
        if (d.Date == localDate(now_ - a.age)) (a.status == kPublished ? d.Published : d.Failed)++;
      }
    }

    BotStats got = Must(history_->GetBotStats(bot));
    EXPECT_EQ(got.Posts.Published24h, want.Published24h);
    EXPECT_EQ(got.Posts.Failed24h, want.Failed24h);
    EXPECT_EQ(got.Posts.Published7d, want.Published7d);
    EXPECT_EQ(got.Posts.Failed7d, want.Failed7d);
    ASSERT_TRUE(got.LastPostAt.has_value());
    EXPECT_EQ(got.LastPostAt->SysTime(), now_);
    EXPECT_EQ(got.LastStatus, "published");

    ASSERT_EQ(got.Relays.size(), sent.size());
    for (const RelayCount& r : got.Relays) {
      SCOPED_TRACE(r.URL);
      EXPECT_EQ(r.Sent, sent[r.URL].first);
      EXPECT_EQ(r.Accepted, sent[r.URL].second);
    }

    ASSERT_EQ(got.PerDay.size(), 30u);
    for (size_t i = 0; i < days.size(); ++i) {
      SCOPED_TRACE(days[i].Date);
      EXPECT_EQ(got.PerDay[i].Date, days[i].Date);
      EXPECT_EQ(got.PerDay[i].Published, days[i].Published);
      EXPECT_EQ(got.PerDay[i].Failed, days[i].Failed);
    }
    EXPECT_EQ(got.PerDay.back().Date, localDate(now_));
  }
}

TEST_F(HistoryTest, BotWithoutPostsHasZerosAndThirtyEmptyDays) {
  BotStats got = Must(history_->GetBotStats(addBot("owner")));
  EXPECT_EQ(got.Posts.Published7d + got.Posts.Failed7d, 0);
  EXPECT_FALSE(got.LastPostAt.has_value());
  EXPECT_EQ(got.LastStatus, "");
  EXPECT_TRUE(got.Relays.empty());
  ASSERT_EQ(got.PerDay.size(), 30u);
  for (const DayCount& d : got.PerDay) EXPECT_EQ(d.Published + d.Failed, 0) << d.Date;
}

TEST_F(HistoryTest, OwnerStatsCoverTheOwnersBotsOnly) {
  int64_t a1 = addBot("alice", true), a2 = addBot("alice"), b1 = addBot("bob", true);
  addBot("alice", true);
  record(post(a1, kPublished), hours(2));
  record(post(a1, kFailed), hours(30));
  record(post(a2, kPublished), hours(24 * 8));
  record(post(a2, kFailed), minutes(10));
  record(post(b1, kPublished), minutes(1));

  OwnerStats alice = Must(history_->GetOwnerStats("alice"));
  EXPECT_EQ(alice.Bots, 3);
  EXPECT_EQ(alice.EnabledBots, 2);
  EXPECT_EQ(alice.Posts.Published24h, 1);
  EXPECT_EQ(alice.Posts.Failed24h, 1);
  EXPECT_EQ(alice.Posts.Published7d, 1);
  EXPECT_EQ(alice.Posts.Failed7d, 2);
  ASSERT_TRUE(alice.LastPostAt.has_value());
  EXPECT_EQ(alice.LastPostAt->SysTime(), now_ - minutes(10));

  OwnerStats nobody = Must(history_->GetOwnerStats("carol"));
  EXPECT_EQ(nobody.Bots, 0);
  EXPECT_EQ(nobody.EnabledBots, 0);
  EXPECT_EQ(nobody.Posts.Published24h + nobody.Posts.Failed24h + nobody.Posts.Published7d + nobody.Posts.Failed7d, 0);
  EXPECT_FALSE(nobody.LastPostAt.has_value());
}

TEST_F(HistoryTest, RetentionDeletesOldPostsWithTheirReceiptsInBatches) {
  int64_t bot = addBot("owner"), other = addBot("owner");
  int64_t fresh = record(post(bot, kPublished, {{"wss://a", true, ""}}), hours(24));
  int64_t edge = record(post(bot, kPublished, {{"wss://a", true, ""}}), hours(24 * 10) - minutes(1));
  record(post(bot, kFailed, {{"wss://a", false, "msg: x"}}), hours(24 * 10) + minutes(1));
  record(post(other, kPublished, {{"wss://a", true, ""}}), hours(24 * 100));
  // More old posts of one bot than one batch removes.
  auto tx = Must(db_->Begin());
  for (int i = 0; i < 1203; ++i) {
    int64_t id =
        firstID(Must(tx.Query(sql::kInsertPost, {other, "", "", "", "published", StoredTime(now_ - hours(24 * 11)), ""})));
    Must(tx.Exec(sql::kInsertReceipt, {id, "wss://b", true, ""}));
    Must(tx.Exec(sql::kInsertKind, {id, 1}));
  }
  Must(tx.Commit());

  EXPECT_EQ(Must(history_->DeleteOlderThan(0)), 0);  // keep everything
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM posts"), 1207);

  EXPECT_EQ(Must(history_->DeleteOlderThan(10)), 1205);
  EXPECT_EQ(ids(bot, 10), (std::vector<int64_t>{fresh, edge}));
  EXPECT_EQ(ids(other, 10), std::vector<int64_t>{});
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_relays"), 2);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_kinds"), 2);
  EXPECT_EQ(Must(history_->DeleteOlderThan(10)), 0);
}

TEST_F(HistoryTest, DeletingABotDeletesItsHistory) {
  int64_t bot = addBot("owner"), keep = addBot("owner");
  record(post(bot, kPublished, {{"wss://a", true, ""}, {"wss://b", false, "msg: x"}}));
  record(post(keep, kPublished, {{"wss://a", true, ""}}));
  Must(db_->Exec("DELETE FROM bots WHERE id = ?", {bot}));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM posts"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_relays"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_kinds"), 1);
}

TEST_F(HistoryTest, OrphanedPostsOfBotsDeletedWithoutTheirHistoryGo) {
  if (db_->driver() != db::Driver::kSQLite) GTEST_SKIP() << "SQLite only: posts outlive their bot only where another client turned SQLite's foreign keys off";
  int64_t gone = addBot("owner"), keep = addBot("owner"), alsoGone = addBot("owner"), quiet = addBot("owner");
  int64_t kept = record(post(keep, kPublished, {{"wss://a", true, ""}}));
  record(post(alsoGone, kFailed, {{"wss://a", false, "msg: x"}}));
  // More posts of one bot than one batch removes.
  auto tx = Must(db_->Begin());
  for (int i = 0; i < 1203; ++i) {
    int64_t id = firstID(Must(tx.Query(sql::kInsertPost, {gone, "", "", "", "published", StoredTime(now_), ""})));
    Must(tx.Exec(sql::kInsertReceipt, {id, "wss://b", true, ""}));
    Must(tx.Exec(sql::kInsertKind, {id, 1}));
  }
  Must(tx.Commit());
  EXPECT_EQ(Must(history_->DeleteOrphans()).Posts, 0) << "every bot exists";

  // Another SQLite client deletes without foreign keys, so the posts stay.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "orvanta.db").c_str(), &raw), SQLITE_OK);
  const std::string del = "DELETE FROM bots WHERE id IN (" + std::to_string(gone) + ", " + std::to_string(alsoGone) +
                          ", " + std::to_string(quiet) + ")";
  EXPECT_EQ(sqlite3_exec(raw, del.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_EQ(count(*db_, "SELECT COUNT(*) FROM posts"), 1205);

  OrphanPosts removed = Must(history_->DeleteOrphans());
  EXPECT_EQ(removed.Posts, 1204);
  EXPECT_EQ(removed.BotIDs, (std::vector<int64_t>{gone, alsoGone}));
  EXPECT_EQ(ids(keep, 10), std::vector<int64_t>{kept});
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_relays"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM post_kinds"), 1);
  EXPECT_EQ(Must(history_->DeleteOrphans()).Posts, 0);
}

TEST_F(HistoryTest, AnOlderDatabaseGainsTheHistoryTablesWithNothingElseChanged) {
  if (db_->driver() != db::Driver::kSQLite) GTEST_SKIP() << "SQLite only: older databases are SQLite files";
  // The database as an earlier version left it: the five tables, a post.
  Must(db_->Exec("DROP INDEX idx_post_relays_post; DROP INDEX idx_posts_bot_created; "
                 "DROP TABLE post_relays; DROP TABLE post_kinds"));
  int64_t bot = addBot("owner");
  Must(db_->Exec("INSERT INTO posts (bot_id, status) VALUES (?, 'posted')", {bot}));
  const std::string kSchema = "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";
  db::Rows before = Must(db_->Query(kSchema));

  Must(db_->Initialize());
  db::Rows after = Must(db_->Query(kSchema));
  ASSERT_EQ(after.size(), before.size() + 4);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(after[i][1]), std::get<std::string>(before[i][1]));
    EXPECT_EQ(std::get<std::string>(after[i][2]), std::get<std::string>(before[i][2]));
  }
  std::vector<std::string> added;
  for (size_t i = before.size(); i < after.size(); ++i) added.push_back(std::get<std::string>(after[i][1]));
  EXPECT_EQ(added, (std::vector<std::string>{"post_relays", "post_kinds", "idx_posts_bot_created",
                                             "idx_post_relays_post"}));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM posts WHERE status = 'posted'"), 1);
  // The old row reads like any other (no kind, no receipts).
  auto items = Must(history_->ListPosts(bot, 10, std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, 0);
}

TEST_F(HistoryTest, EveryReadWalksAnIndex) {
  if (db_->driver() != db::Driver::kSQLite) GTEST_SKIP() << "SQLite only: reads SQLite's query plans";
  // Some rows, so that the planner sees real tables.
  int64_t bot = addBot("owner", true);
  for (int i = 0; i < 20; ++i) record(post(bot, kPublished, {{"wss://a", true, ""}}), hours(i));
  // A full pass over posts or post_relays shows as "SCAN <table or alias>".
  const std::regex fullScan(R"(\bSCAN (p|posts|r|post_relays)\b)");
  for (const auto& q : sql::kReads) {
    SCOPED_TRACE(q.name);
    db::Args args(std::count(q.sql.begin(), q.sql.end(), '?'), nullptr);
    std::string plan;
    for (const db::Row& row : Must(db_->Query("EXPLAIN QUERY PLAN " + std::string(q.sql), args))) {
      plan += std::get<std::string>(row[3]) + "\n";
    }
    EXPECT_FALSE(std::regex_search(plan, fullScan)) << plan;
    EXPECT_THAT(plan, ::testing::AnyOf(HasSubstr("idx_posts_bot_created"), HasSubstr("PRIMARY KEY"))) << plan;
  }
}

}  // namespace
}  // namespace orvanta::history
