// What the store's users rely on from either engine: the same tables and
// columns in the same order, values that read back as they were written,
// placeholders, errors, transactions and many writers at once. The same
// cases run on SQLite and, as "pg." tests, on PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db/bots.h"
#include "db/db.h"
#include "models/bot.h"
#include "support/process.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace orvanta::db {
namespace {

using models::Timestamp;
using ::orvanta::testing::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenTestDatabase(dir_.path() / "orvanta.db");
    ASSERT_NE(db_, nullptr);
    Must(db_->Initialize());
  }

  int64_t addBot(const std::string& pubkey, Timestamp created = Timestamp::Date(2024, 1, 2, 3, 4, 5)) {
    Rows rows = Must(db_->Query("INSERT INTO bots (pubkey, encrypted_privkey, name, created_at, owner_pubkey, "
                                "display_name, bio, nip05, zap_address, profile_picture, banner) "
                                "VALUES (?, ?, ?, ?, ?, '', '', '', '', '', '') RETURNING id",
                                {pubkey, "sealed", "bot", created, "owner"}));
    int64_t id = 0;
    Must(rows[0].Scan(&id));
    return id;
  }

  std::vector<std::string> columnsOf(std::string_view table) {
    Rows rows = Must(db_->Query(db_->Pick("SELECT name FROM pragma_table_info(?) ORDER BY cid",
                                          "SELECT column_name FROM information_schema.columns "
                                          "WHERE table_name = ? AND table_schema = current_schema() "
                                          "ORDER BY ordinal_position"),
                                {std::string(table)}));
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(std::get<std::string>(r[0]));
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(EnginesTest, TheTablesHaveTheSameColumnsInTheSameOrder) {
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"bots",
       {"id", "pubkey", "encrypted_privkey", "name", "display_name", "bio", "nip05", "zap_address", "profile_picture",
        "banner", "created_at", "owner_pubkey", "website", "notify_failures"}},
      {"post_config",
       {"id", "bot_id", "hashtags", "interval_minutes", "post_template", "enabled", "post_kind", "post_order",
        "recycle", "schedule", "jitter_minutes"}},
      {"media_config",
       {"id", "bot_id", "primary_service", "fallback_service", "nip94_server_url", "blossom_server_url",
        "blossom_mirrors"}},
      {"relays", {"id", "bot_id", "url", "read", "write"}},
      {"posts", {"id", "bot_id", "content_filename", "media_url", "event_id", "status", "created_at", "error", "warnings"}},
      {"post_relays", {"post_id", "url", "accepted", "message"}},
      {"post_kinds", {"post_id", "kind"}},
      {"pending_posts", {"bot_id", "content_filename", "file_identity", "event", "created_at", "archive_attempts"}},
      {"deleted_bots", {"id", "pubkey"}},
      {"captions", {"bot_id", "place", "content_filename", "caption"}},
      {"queue_pins", {"bot_id", "content_filename"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columnsOf(c.table), c.columns);
  }
  // A second start changes nothing.
  Must(db_->Initialize());
  Must(db_->CreateLookupIndexes());
  EXPECT_EQ(columnsOf("bots"), cases[0].columns);
}

TEST_F(EnginesTest, ValuesReadBackAsWritten) {
  // A time with a fraction: the engines keep at least microseconds.
  Timestamp created = Timestamp::Date(2024, 5, 6, 7, 8, 9, 123'456'000).Local();
  int64_t id = addBot("pk", created);
  Must(db_->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, enabled, recycle, post_template) "
                 "VALUES (?, ?, ?, ?, ?, '')",
                 {id, "it's ? ; -- not a comment", int64_t{1} << 40, true, false}));

  auto bot = Must(db_->QueryOne<models::Bot>("SELECT * FROM bots WHERE id = ?", {id}));
  EXPECT_EQ(bot.Pubkey, "pk");
  EXPECT_TRUE(bot.CreatedAt.Equal(created)) << bot.CreatedAt.FormatDB();
  EXPECT_FALSE(bot.NotifyFailures);
  EXPECT_EQ(bot.Website, "");

  auto post = Must(db_->QueryOne<models::PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {id}));
  EXPECT_EQ(post.Hashtags, "it's ? ; -- not a comment");
  EXPECT_EQ(post.IntervalMinutes, int64_t{1} << 40);
  EXPECT_TRUE(post.Enabled);
  EXPECT_FALSE(post.Recycle);
  EXPECT_EQ(post.PostKind, 1);

  // NULL, booleans and counts as cells.
  Must(db_->Exec("INSERT INTO posts (bot_id, status) VALUES (?, ?)", {id, "failed"}));
  Rows rows = Must(db_->Query("SELECT p.error, b.notify_failures, (SELECT COUNT(*) FROM bots) AS n "
                              "FROM bots b JOIN posts p ON p.bot_id = b.id WHERE b.id = ?",
                              {id}));
  EXPECT_TRUE(rows[0].IsNull(0));
  EXPECT_EQ(std::get<int64_t>(rows[0][1]), 0);
  EXPECT_EQ(std::get<int64_t>(rows[0][2]), 1);

  // Times compare as times.
  EXPECT_EQ(Must(db_->Query("SELECT id FROM bots WHERE created_at >= ?", {created})).size(), 1u);
  EXPECT_EQ(Must(db_->Query("SELECT id FROM bots WHERE created_at > ?", {created})).size(), 0u);
}

TEST_F(EnginesTest, StatementsAndPlaceholders) {
  int64_t id = addBot("pk");
  // Several statements in one text take their arguments in order.
  Must(db_->Exec("UPDATE bots SET name = ? WHERE id = ?; UPDATE bots SET bio = '?;' || ? WHERE id = ?",
                 {"renamed", id, "b", id}));
  Rows rows = Must(db_->Query("SELECT name, bio FROM bots WHERE id = ?", {id}));
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "renamed");
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "?;b");

  auto wrong = db_->Exec("UPDATE bots SET name = ? WHERE id = ?", {"x"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected 2 arguments, got 1");

  auto res = Must(db_->Exec("UPDATE bots SET bio = ? WHERE owner_pubkey = ?", {"x", "owner"}));
  EXPECT_EQ(res.RowsAffected, 1);

  // A kept statement runs again with other arguments.
  for (int i = 0; i < 3; ++i) {
    Rows again = Must(db_->Query("SELECT COUNT(*) FROM bots WHERE id = ?", {id + i}));
    EXPECT_EQ(std::get<int64_t>(again[0][0]), i == 0 ? 1 : 0);
  }
}

TEST_F(EnginesTest, ConstraintsAndCascades) {
  int64_t id = addBot("pk");
  auto dup = db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, ?, ?, ?)",
                       {"pk", "s", "n", "o"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(kConstraint)) << dup.error().text();
  auto orphan = db_->Exec("INSERT INTO relays (bot_id, url) VALUES (?, ?)", {id + 100, "wss://r"});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(kConstraint)) << orphan.error().text();

  Must(db_->Exec("INSERT INTO relays (bot_id, url) VALUES (?, ?)", {id, "wss://r"}));
  Rows inserted = Must(db_->Query("INSERT INTO posts (bot_id, status) VALUES (?, ?) RETURNING id", {id, "published"}));
  int64_t post = std::get<int64_t>(inserted[0][0]);
  Must(db_->Exec("INSERT INTO post_relays (post_id, url, accepted) VALUES (?, ?, ?)", {post, "wss://r", true}));
  Must(db_->Exec("DELETE FROM bots WHERE id = ?", {id}));
  for (std::string_view table : {"relays", "posts", "post_relays"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Must(db_->Query(fmt::format("SELECT 1 FROM {}", table))).size(), 0u);
  }
}

TEST_F(EnginesTest, TransactionsCommitOrRollBack) {
  {
    auto tx = Must(db_->Begin());
    Must(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('a', 's', 'n', 'o')"));
  }  // rolled back
  {
    auto tx = Must(db_->Begin());
    Must(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('b', 's', 'n', 'o')"));
    // A failed statement inside leaves the transaction to roll back, not the connection.
    EXPECT_FALSE(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('b', 's', 'n', 'o')"));
  }
  {
    auto tx = Must(db_->Begin());
    Must(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('c', 's', 'n', 'o')"));
    Must(tx.Commit());
    EXPECT_FALSE(tx.Commit());
  }
  Rows rows = Must(db_->Query("SELECT pubkey FROM bots ORDER BY pubkey"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "c");
}

TEST_F(EnginesTest, ManyWritersAtOnceAllLand) {
  constexpr int kThreads = 12, kEach = 20;
  std::vector<std::future<bool>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = db_->Begin();
        if (!tx) return false;
        if (!tx->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, 's', 'n', 'o')",
                      {fmt::format("{}-{}", t, i)})) {
          return false;
        }
        if (!tx->Commit()) return false;
      }
      return true;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  Rows rows = Must(db_->Query("SELECT COUNT(*) FROM bots"));
  EXPECT_EQ(std::get<int64_t>(rows[0][0]), kThreads * kEach);
}

// Rewrites of one bot's rows at once (two servers, or two requests) follow
// each other: every one lands whole, none fails on the rows of another.
TEST_F(EnginesTest, ConcurrentRewritesOfOneBotsRelaysAllLand) {
  int64_t id = addBot("pk");
  Bots bots(*db_);
  std::vector<std::future<bool>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 10; ++i) {
        std::vector<models::Relay> list = {{.URL = "wss://a.example"}, {.URL = fmt::format("wss://{}.example", t)}};
        for (auto& r : list) r.Read = r.Write = true;
        if (!bots.ReplaceRelays(id, list)) return false;
      }
      return true;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(Must(bots.Relays(id)).size(), 2u);
}

// PostgreSQL's connections are a shared resource: the pool opens at most 64
// and a caller beyond waits for one rather than failing.
TEST_F(EnginesTest, APostgresCallerBeyondThePoolWaitsForAConnection) {
  if (db_->driver() != Driver::kPostgres) GTEST_SKIP() << "runs on PostgreSQL only (SQLite opens as many as asked for)";
  std::vector<Tx> held;
  while (db_->OpenConnections() < 64 || held.size() < 64) held.push_back(Must(db_->BeginRead()));
  EXPECT_EQ(db_->OpenConnections(), 64u);
  auto waiting = std::async(std::launch::async, [&] { return db_->Query("SELECT 1 FROM bots").has_value(); });
  ASSERT_TRUE(testing::WaitFor([&] { return db_->PoolWaits() == 1; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.pop_back();  // rolls back and hands its connection on
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(db_->OpenConnections(), 64u);
  // Handed back, they all stay open: each is a server process that would be
  // started anew, its prepared statements lost.
  held.clear();
  EXPECT_EQ(db_->OpenConnections(), 64u);
}

// Servers sharing a database hear each other's changes: a notice sent at
// once, or announced after a commit (the DB's own thread sends it, a burst
// of them as few notices).
TEST_F(EnginesTest, AnnouncementsReachTheListenersOfOtherConnections) {
  std::atomic<int> heard{0};
  auto listener = Must(db_->Listen(std::string(kBotsChannel), [&] { ++heard; }));
  if (db_->driver() != Driver::kPostgres) {
    EXPECT_EQ(listener, nullptr);
    Must(db_->Notify(kBotsChannel));  // nothing to tell, nothing fails
    db_->Announce(kBotsChannel);
    return;
  }
  ASSERT_NE(listener, nullptr);
  // The listener's connection may still be on its way: announce until heard.
  ASSERT_TRUE(testing::WaitFor([&] {
    Must(db_->Notify(kBotsChannel));
    return heard > 0;
  }));
  const int before = heard;
  for (int i = 0; i < 100; ++i) db_->Announce(kBotsChannel);
  ASSERT_TRUE(testing::WaitFor([&] { return heard > before; }));
}

}  // namespace
}  // namespace orvanta::db
