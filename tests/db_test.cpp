/*
 * Exercises the SQLite layer against real database files in temporary folders: opening, creating
 * and upgrading the schema, binding and reading values, and transactions on a pool of connections.
 * Most tests use a fixture that opens a new database, runs Initialize and offers helpers that
 * insert a bot and its related rows. Statements run either on the DB, which picks a connection, or
 * on a Tx, which keeps one until it is finished; several tests hold a Tx open just to force a
 * second connection. Results come back as values or errors, and the error texts are compared word
 * for word. The later tests use threads to check how writers wait for each other.
 */
#include "db/db.h"
#include "db/bots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <source_location>
#include <thread>

#include "support/process.h"
#include "support/wait.h"

namespace orvanta::db {
namespace {

using models::Bot;
using models::MediaConfig;
using models::PostConfig;
using models::Relay;
using models::Timestamp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using ::orvanta::testing::Must;

// Gives each test its own initialized database, so row IDs start at 1 and no state passes between
// tests.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Must(DB::New((dir_ / "orvanta.db").string()));
    Must(db_->Initialize());
  }

  // Fills the text columns explicitly, because a NULL in them cannot be read into a Bot. The fixed
  // creation time lets tests compare it after reading. Returns the new row's ID, which the related
  // rows need.
  int64_t addBot(const std::string& pubkey, const std::string& owner = "owner") {
    return Must(db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, "
                          "zap_address, profile_picture, banner, created_at, owner_pubkey) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {pubkey, "sealed", "bot", "", "", "", "", "", "",
                           Timestamp::Date(2024, 1, 2, 3, 4, 5), owner}))
        .LastInsertID;
  }

  // Settings, a relay, a post row and a pending post for the bot.
  void addRelated(int64_t botID) {
    // Posting starts disabled; tests that go through the scheduler's query switch it on with an
    // UPDATE.
    Must(db_->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                   "VALUES (?, ?, ?, ?, ?)",
                   {botID, "[]", 60, "", false}));
    Must(db_->Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                   "blossom_server_url) VALUES (?, ?, ?, ?, ?)",
                   {botID, "nip94", "blossom", "", ""}));
    Must(db_->Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)",
                   {botID, "wss://r.example", true, true}));
    Must(db_->Exec("INSERT INTO posts (bot_id, status) VALUES (?, ?)", {botID, "posted"}));
    Must(db_->Exec("INSERT INTO pending_posts (bot_id, content_filename, file_identity, event) VALUES (?, ?, ?, ?)",
                   {botID, "a.png", "1:2:3:4.000000005", "{}"}));
  }

  // Takes the common Executor, so it can count on the DB or inside a Tx, where it sees that
  // transaction's view. The query must yield at least one row with one integer, since the first
  // row is read unchecked.
  int64_t count(Executor& ex, const std::string& sql, const Args& args = {}) {
    Rows rows = Must(ex.Query(sql, args));
    int64_t n = 0;
    Must(rows[0].Scan(&n));
    return n;
  }

  // Declared before db_ so that it is destroyed after it: the database closes before its folder
  // goes.
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST(DBNew, FailsOnAMissingFolderWithoutCreatingIt) {
  testing::TempDir dir;
  auto db = DB::New((dir / "missing" / "orvanta.db").string());
  // SQLite creates a missing file but not a missing folder, so opening has to fail here.
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "failed to connect to database: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(DBNew, FailsOnAFileThatIsNotADatabase) {
  testing::TempDir dir;
  // SQLite does not look at the contents when it merely opens a file. The error from New shows
  // that the database is also read at that point, not first at a later query.
  testing::WriteFile(dir / "notes.txt", std::string(4096, 'x'));
  auto db = DB::New((dir / "notes.txt").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "failed to connect to database: file is not a database");
}

// SQLite reads these as a private database per connection: each pooled
// connection would see tables of its own ("no such table: bots").
TEST(DBNew, RefusesPathsThatNameNoFile) {
  for (std::string path : {"", ":memory:"}) {
    SCOPED_TRACE(path);
    auto db = DB::New(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "failed to connect to database: \"" + path + "\" names no database file");
  }
}

// Opened read-only, the database would fail at its first write, long after
// start-up; it fails at once instead.
TEST(DBNew, RefusesAFileItMayNotWrite) {
  testing::TempDir dir;
  const auto path = dir / "orvanta.db";
  // Creates a real database first and closes it within this statement, so the refusal below can
  // only come from the missing write permission.
  Must(Must(DB::New(path.string()))->Initialize());
  // Some users, root among them, can write regardless of the file's mode; the test then proves
  // nothing and is skipped.
  if (!testing::MakeReadOnly(path)) GTEST_SKIP() << "cannot make a file read-only for this user";
  auto db = DB::New(path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "failed to connect to database: database file " + path.string() + " is read-only");
}

// Foreign key checking is a setting of the connection and is off by default in SQLite, so a
// connection opened later by the pool must switch it on as well. WAL mode is stored in the
// database file.
TEST_F(DBTest, EveryConnectionUsesWALAndForeignKeys) {
  // Two open transactions force a second connection out of the pool.
  Tx first = Must(db_->BeginRead());
  Tx second = Must(db_->BeginRead());
  EXPECT_EQ(db_->OpenConnections(), 2u);
  for (Tx* tx : {&first, &second}) {
    EXPECT_EQ(count(*tx, "PRAGMA foreign_keys"), 1);
    Rows mode = Must(tx->Query("PRAGMA journal_mode"));
    EXPECT_EQ(std::get<std::string>(mode[0][0]), "wal");
  }
}

TEST_F(DBTest, InitializeCreatesTheTablesInOrderAndTwiceChangesNothing) {
  // The rowid order of sqlite_master is the order of creation. Names starting with sqlite_ are
  // SQLite's internal objects and are left out.
  const std::string kSchema = "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";
  // A row from before the second Initialize, which must still be there afterwards.
  int64_t id = addBot("pk1");
  Rows before = Must(db_->Query(kSchema));
  Must(db_->Initialize());
  Rows after = Must(db_->Query(kSchema));

  std::vector<std::string> tables;
  for (const Row& r : before) {
    // The query also returns indexes; the list of names is about tables alone.
    if (std::get<std::string>(r[0]) == "table") tables.push_back(std::get<std::string>(r[1]));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"bots", "post_config", "media_config", "relays", "posts", "post_relays",
                                             "post_kinds", "pending_posts", "deleted_bots", "captions",
                                             "queue_pins", "keys", "login_events", "firings"}));
  ASSERT_EQ(after.size(), before.size());
  // Compares the stored SQL of each object, so a table rebuilt or altered by the second run would
  // show.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(after[i][2]), std::get<std::string>(before[i][2]));
  }
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots WHERE id = ?", {id}), 1);

  // The lookups of every bot request go through an index, not a table scan.
  Must(db_->CreateLookupIndexes());
  // Called twice, as it must accept indexes that already exist.
  Must(db_->CreateLookupIndexes());
  for (const char* lookup : {"SELECT * FROM bots WHERE owner_pubkey = ? ORDER BY created_at DESC",
                             "SELECT * FROM post_config WHERE bot_id = ?", "SELECT * FROM media_config WHERE bot_id = ?",
                             "SELECT * FROM relays WHERE bot_id = ? ORDER BY id"}) {
    // Collects the plan's description, the fourth column of EXPLAIN QUERY PLAN. The bound value
    // does not matter, as the statement itself is not run.
    std::string plan;
    for (const Row& r : Must(db_->Query(std::string("EXPLAIN QUERY PLAN ") + lookup, {int64_t{1}}))) {
      plan += std::get<std::string>(r[3]) + "; ";
    }
    EXPECT_THAT(plan, HasSubstr("USING INDEX")) << lookup;
    EXPECT_THAT(plan, Not(HasSubstr("SCAN"))) << lookup;
    // A temporary B-tree would mean that the rows are sorted after the lookup; the index has to
    // deliver them in the order asked for.
    EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE"))) << lookup;
  }
}

TEST(DBInitialize, StopsAtTheFirstTableThatFails) {
  testing::TempDir dir;
  // Opened without Initialize, so that the clashing name can be put in place first.
  auto db = Must(DB::New((dir / "orvanta.db").string()));
  // An index already holds the name of the third table.
  Must(db->Exec("CREATE TABLE other (x); CREATE INDEX media_config ON other (x)"));
  auto st = db->Initialize();
  ASSERT_FALSE(st);
  // Tables and indexes share one set of names in SQLite, hence the clash. The message names the
  // table that failed.
  EXPECT_EQ(st.error().text(), "failed to create media_config table: there is already an index named media_config");
  Rows tables = Must(db->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                               "('bots', 'post_config', 'relays', 'posts') ORDER BY name"));
  // The two tables created before the failure remain, and those after it were not attempted:
  // relays and posts are missing.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(std::get<std::string>(tables[0][0]), "bots");
  EXPECT_EQ(std::get<std::string>(tables[1][0]), "post_config");
}

// The joined read takes columns by position, so the field lists must name the same columns in the
// same order as the tables. A difference would put values into the wrong fields.
TEST_F(DBTest, ColumnTablesFollowTheSchemaOrder) {
  auto names = [&](const std::string& table) {
    std::vector<std::string> out;
    for (const Row& r : Must(db_->Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))) {
      out.push_back(std::get<std::string>(r[0]));
    }
    return out;
  };
  // Generic, because the field list of each record has its own type.
  auto columns = [](auto fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.emplace_back(f.column);
    return out;
  };
  EXPECT_EQ(columns(Bot::Columns()), names("bots"));
  EXPECT_EQ(columns(PostConfig::Columns()), names("post_config"));
  EXPECT_EQ(columns(MediaConfig::Columns()), names("media_config"));
  EXPECT_EQ(columns(Relay::Columns()), names("relays"));
}

// A bots table from before the website column gains it, empty for the
// bots already there, and reads as every table does.
TEST_F(DBTest, AnOlderBotsTableGainsTheWebsiteColumn) {
  int64_t id = addBot("pk1");
  // Dropping the column recreates the old shape of the table; the next Initialize has to add it
  // back.
  Must(db_->Exec("ALTER TABLE bots DROP COLUMN website"));
  Must(db_->Initialize());
  Bot bot = Must(db_->QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {id}));
  EXPECT_EQ(bot.Pubkey, "pk1");
  EXPECT_EQ(bot.Website, "");
  Must(db_->Exec("UPDATE bots SET website = 'https://bot.example' WHERE id = ?", {id}));
  // The value is written and read back, so the regained column is usable and not just present.
  EXPECT_EQ(Must(db_->QueryOne<Bot>("SELECT b.* FROM bots b WHERE b.id = ?", {id})).Website, "https://bot.example");
}

// A bots table from before the failure messages gains their setting, off for
// the bots already there.
TEST_F(DBTest, AnOlderBotsTableGainsTheNotifyFailuresColumnOff) {
  int64_t id = addBot("pk1");
  Must(db_->Exec("ALTER TABLE bots DROP COLUMN notify_failures"));
  Must(db_->Initialize());
  // The row existed before the column did, so this value is the column's default.
  EXPECT_FALSE(Must(db_->QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {id})).NotifyFailures);
  Must(db_->Exec("UPDATE bots SET notify_failures = 1 WHERE id = ?", {id}));
  EXPECT_TRUE(Must(db_->QueryOne<Bot>("SELECT b.* FROM bots b WHERE b.id = ?", {id})).NotifyFailures);
}

// A post_config table from before the post kind (and the queue order and
// recycling after it) gains them, 1 (media notes), "random" and off for the
// bots already there, and the joined read by position still finds every
// column.
TEST_F(DBTest, AnOlderPostConfigTableGainsThePostKindColumn) {
  int64_t id = addBot("pk1");
  addRelated(id);
  // All three go at once, so a single Initialize must add several columns, and in the right order.
  Must(db_->Exec("ALTER TABLE post_config DROP COLUMN post_kind"));
  Must(db_->Exec("ALTER TABLE post_config DROP COLUMN post_order"));
  Must(db_->Exec("ALTER TABLE post_config DROP COLUMN recycle"));
  Must(db_->Initialize());
  PostConfig post = Must(db_->QueryOne<PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {id}));
  EXPECT_EQ(post.PostKind, 1);
  EXPECT_EQ(post.Order, "random");
  EXPECT_FALSE(post.Recycle);
  Must(db_->Exec("UPDATE post_config SET post_kind = 20, enabled = 1 WHERE bot_id = ?", {id}));
  // The row is read by position: a post_config with a column missing or misplaced would shift the
  // media_config values that follow it.
  Rows rows = Must(db_->Query("SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id "
                              "JOIN media_config mc ON b.id = mc.bot_id WHERE b.id = ?",
                              {id}));
  ASSERT_EQ(rows.size(), 1u);
  Bot bot = Must(ScanBotWithSettings(rows[0]));
  ASSERT_TRUE(bot.PostConfig);
  // Values written after the upgrade arrive in their own fields, which shows that the positions
  // still match.
  EXPECT_EQ(bot.PostConfig->PostKind, 20);
  EXPECT_TRUE(bot.PostConfig->Enabled);
}

// A media_config table from before the mirror servers gains them, none for
// the bots already there; the list is stored as text and read back, by
// name and by position, and a stored text that is no list fails the read.
TEST_F(DBTest, AnOlderMediaConfigTableGainsTheMirrorList) {
  int64_t id = addBot("pk1");
  addRelated(id);
  Must(db_->Exec("ALTER TABLE media_config DROP COLUMN blossom_mirrors"));
  Must(db_->Initialize());
  MediaConfig media = Must(db_->QueryOne<MediaConfig>("SELECT * FROM media_config WHERE bot_id = ?", {id}));
  EXPECT_TRUE(media.BlossomMirrors.empty());
  // No mirrors is stored as an empty text, not as NULL or "[]".
  Rows text = Must(db_->Query("SELECT blossom_mirrors FROM media_config WHERE bot_id = ?", {id}));
  EXPECT_EQ(std::get<std::string>(text[0][0]), "");

  // The second address contains a space and quotes, which must survive being written as JSON text.
  const std::vector<std::string> mirrors = {"https://m1.example", "https://m2.example/a \"b\""};
  // The list is bound as one parameter and turned into text on the way in.
  Must(db_->Exec("UPDATE media_config SET blossom_mirrors = ? WHERE bot_id = ?", {mirrors, id}));
  Must(db_->Exec("UPDATE post_config SET enabled = 1 WHERE bot_id = ?", {id}));
  EXPECT_EQ(Must(db_->QueryOne<MediaConfig>("SELECT * FROM media_config WHERE bot_id = ?", {id})).BlossomMirrors,
            mirrors);
  Rows rows = Must(db_->Query("SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id "
                              "JOIN media_config mc ON b.id = mc.bot_id WHERE b.id = ?",
                              {id}));
  ASSERT_EQ(rows.size(), 1u);
  Bot bot = Must(ScanBotWithSettings(rows[0]));
  ASSERT_TRUE(bot.MediaConfig);
  EXPECT_EQ(bot.MediaConfig->BlossomMirrors, mirrors);

  // Valid JSON, but an object. It has to fail the read instead of passing for an empty list.
  Must(db_->Exec("UPDATE media_config SET blossom_mirrors = '{\"a\":1}' WHERE bot_id = ?", {id}));
  auto bad = db_->QueryOne<MediaConfig>("SELECT * FROM media_config WHERE bot_id = ?", {id});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "scan error on column index 6, name \"blossom_mirrors\": converting text to list: "
                                "not a JSON array of texts");
}

// A table from before schedules gains their columns; its rows read as
// interval bots, and the settings write and read the new columns back, also
// through the scheduler's joined read.
TEST_F(DBTest, AnOlderPostConfigTableGainsTheScheduleColumns) {
  int64_t id = addBot("pk1");
  addRelated(id);
  Must(db_->Exec("ALTER TABLE post_config DROP COLUMN jitter_minutes"));
  Must(db_->Exec("ALTER TABLE post_config DROP COLUMN schedule"));
  Must(db_->Initialize());
  PostConfig post = Must(db_->QueryOne<PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {id}));
  // An empty schedule and no jitter are what marks the old row as an interval bot.
  EXPECT_EQ(post.Schedule, "");
  EXPECT_EQ(post.JitterMinutes, 0);

  post.Enabled = true;
  post.Schedule = R"({"times":["09:00"],"days":[],"timezone":"UTC"})";
  post.JitterMinutes = 25;
  Must(Bots(*db_).UpdateSettings(id, post, std::nullopt));
  Bot bot = Must(Bots(*db_).WithSettings(id));
  // Compares the whole record, so a column that the update or the read forgets makes this fail.
  EXPECT_EQ(bot.PostConfig, post);
  auto enabled = Must(Bots(*db_).Enabled());
  ASSERT_EQ(enabled.size(), 1u);
  // Enabled returns a result for each bot, so an entry has to be checked before its value is used.
  ASSERT_TRUE(enabled[0].has_value()) << enabled[0].error().text();
  EXPECT_EQ(enabled[0]->PostConfig, post);
}

// Cascading depends on the connection's foreign key setting, so the deletion must run on another
// connection than the inserts did. The second bot shows that only rows of the deleted one go.
TEST_F(DBTest, DeletingABotCascadesOnAnotherConnection) {
  int64_t gone = addBot("pk1");
  int64_t kept = addBot("pk2");
  addRelated(gone);
  addRelated(kept);

  Tx holder = Must(db_->BeginRead());  // keeps the connection that did the inserts busy
  Tx deleter = Must(db_->Begin());
  ASSERT_EQ(db_->OpenConnections(), 2u);
  // The count covers the bot's row alone; rows removed by the cascade are not included.
  EXPECT_EQ(Must(deleter.Exec("DELETE FROM bots WHERE id = ?", {gone})).RowsAffected, 1);
  Must(deleter.Commit());
  // Ends the read transaction before the counts, which then see the committed deletion.
  Must(holder.Rollback());

  for (const char* table : {"post_config", "media_config", "relays", "posts", "pending_posts"}) {
    SCOPED_TRACE(table);
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE bot_id = ?";
    EXPECT_EQ(count(*db_, sql, {gone}), 0);
    EXPECT_EQ(count(*db_, sql, {kept}), 1);
  }
}

// Checks that SQLite's own message reaches the caller unchanged and that the error is classed as a
// constraint failure, distinct from a busy database.
TEST_F(DBTest, ConstraintsReportSQLiteMessages) {
  int64_t a = addBot("pk1", "alice");
  int64_t b = addBot("pk2", "bob");
  // The row that the first case collides with.
  Must(db_->Exec("INSERT INTO relays (bot_id, url) VALUES (?, ?)", {a, "wss://same"}));

  struct Case {
    std::string_view name, sql;
    Args args;
    std::string_view error;  // empty: accepted
  };
  // A relay's URL is unique per bot, so the other bot may use it too. A bot's pubkey is unique
  // across all owners.
  const Case kCases[] = {
      {"same url for the same bot", "INSERT INTO relays (bot_id, url) VALUES (?, ?)", {a, "wss://same"},
       "UNIQUE constraint failed: relays.bot_id, relays.url"},
      {"same url for another bot", "INSERT INTO relays (bot_id, url) VALUES (?, ?)", {b, "wss://same"}, ""},
      {"pubkey taken by another owner",
       "INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, ?, ?, ?)",
       {"pk1", "s", "n", "carol"}, "UNIQUE constraint failed: bots.pubkey"},
      {"relay of a missing bot", "INSERT INTO relays (bot_id, url) VALUES (?, ?)", {999, "wss://x"},
       "FOREIGN KEY constraint failed"},
      {"NULL name", "INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, ?, ?, ?)",
       {"pk3", "s", nullptr, "carol"}, "NOT NULL constraint failed: bots.name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = db_->Exec(c.sql, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    // ASSERT leaves the whole test here, because the error must exist before it is read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(r.error().is(kConstraint));
    EXPECT_FALSE(r.error().is(kBusy));
  }
}

// A statement the connection keeps is re-prepared by SQLite after a schema
// change; the column names read with it must follow.
TEST_F(DBTest, AKeptStatementReadsTheColumnsOfTheCurrentSchema) {
  Must(db_->Exec("CREATE TABLE t (a INTEGER)"));
  Must(db_->Exec("INSERT INTO t (a) VALUES (1)"));
  const std::string kAll = "SELECT * FROM t";
  // Queried twice with the same text, so the statement is reused before the schema changes under
  // it.
  EXPECT_EQ(Must(db_->Query(kAll)).Columns(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Must(db_->Query(kAll)).Columns(), (std::vector<std::string>{"a"}));
  Must(db_->Exec("ALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'x'"));
  Rows rows = Must(db_->Query(kAll));
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rows.size(), 1u);
  // Each row carries the column names as well, and these have to follow the change too.
  EXPECT_EQ(rows[0].Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "x");
}

TEST_F(DBTest, ExecBindsAndReports) {
  int64_t id = addBot("pk1");
  // The first row of an empty table gets ID 1.
  EXPECT_EQ(id, 1);
  auto ins = Must(db_->Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)",
                            {id, std::string("wss://a"), true, false}));
  EXPECT_EQ(ins.RowsAffected, 1);
  // Several statements take their parameters in turn.
  Must(db_->Exec("INSERT INTO relays (bot_id, url) VALUES (?, ?); INSERT INTO relays (bot_id, url) VALUES (?, ?)",
                 {id, "wss://b", id, "wss://c"}));
  // All three relays of the bot are counted: the one above and the two from the double statement.
  EXPECT_EQ(Must(db_->Exec("UPDATE relays SET write = ? WHERE bot_id = ?", {true, id})).RowsAffected, 3);

  // typeof shows how a value is really stored: a bool becomes an integer, a time becomes text. The
  // second value read is 1 because of the UPDATE; it was inserted as false.
  Rows typed = Must(db_->Query("SELECT typeof(read), typeof(write), read, write, typeof(created_at) "
                               "FROM relays JOIN bots ON bots.id = relays.bot_id WHERE url = ?",
                               {"wss://a"}));
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0][0], Cell(std::string("integer")));
  EXPECT_EQ(typed[0][2], Cell(int64_t{1}));
  EXPECT_EQ(typed[0][3], Cell(int64_t{1}));
  EXPECT_EQ(typed[0][4], Cell(std::string("text")));

  struct Case {
    std::string_view sql;
    Args args;
    std::string_view error;
  };
  // The number of arguments has to match exactly. SQLite itself would treat a parameter without a
  // value as NULL, and the query would quietly find nothing.
  const Case kCases[] = {
      {"SELECT * FROM bots WHERE id = ? AND name = ?", {id}, "expected 2 arguments, got 1"},
      {"SELECT * FROM bots WHERE id = ?", {id, 2}, "expected 1 arguments, got 2"},
      {"SELEKT 1", {}, "near \"SELEKT\": syntax error"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Query(c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(DBTest, TimestampsReadBackWithTheirOffset) {
  // 5 * 3600 + 30 * 60 is 19800 seconds, an offset of +05:30. The fraction ends in zeros to show
  // how it is shortened.
  Timestamp written = Timestamp::Date(2024, 5, 6, 7, 8, 9, 123'456'700, 5 * 3600 + 30 * 60);
  int64_t id = Must(db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, created_at, owner_pubkey, "
                              "display_name, bio, nip05, zap_address, profile_picture, banner) "
                              "VALUES (?, ?, ?, ?, ?, '', '', '', '', '', '')",
                              {"pk1", "s", "n", written, "o"}))
                   .LastInsertID;
  Rows raw = Must(db_->Query("SELECT created_at FROM bots WHERE id = ?", {id}));
  // The local time is stored with its offset, not converted to UTC, and the fraction 123456700
  // loses its trailing zeros.
  EXPECT_EQ(std::get<std::string>(raw[0][0]), "2024-05-06 07:08:09.1234567+05:30");
  Bot bot = Must(db_->QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {id}));
  EXPECT_EQ(bot.CreatedAt, written);

  // Left out, the column defaults to SQLite's UTC time to the second.
  int64_t dflt = Must(db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey, display_name, "
                                "bio, nip05, zap_address, profile_picture, banner) "
                                "VALUES ('pk2', 's', 'n', 'o', '', '', '', '', '', '')"))
                     .LastInsertID;
  Bot d = Must(db_->QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {dflt}));
  EXPECT_FALSE(d.CreatedAt.IsZero());
  EXPECT_EQ(d.CreatedAt.OffsetSeconds(), 0);
  EXPECT_EQ(d.CreatedAt.Nanosecond(), 0);
  // SQLite computes the seconds from the same stored text, which checks the parsing against an
  // independent reading.
  EXPECT_EQ(d.CreatedAt.Unix(), count(*db_, "SELECT CAST(strftime('%s', created_at) AS INTEGER) FROM bots "
                                            "WHERE id = ?",
                                      {dflt}));
}

TEST_F(DBTest, ReadsRecordsByColumnName) {
  int64_t id = addBot("pk1");
  addRelated(id);
  // Values other than 0 and 1, to pin down how integers turn into bools: 2 reads as true, -1 as
  // false.
  Must(db_->Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)", {id, "wss://ro", 2, -1}));

  // The order of the columns does not matter for this read; each one finds its field by name.
  Bot bot = Must(db_->QueryOne<Bot>("SELECT b.* FROM bots b WHERE b.id = ? AND b.owner_pubkey = ?", {id, "owner"}));
  EXPECT_EQ(bot.ID, id);
  EXPECT_EQ(bot.Pubkey, "pk1");
  EXPECT_EQ(bot.EncryptedPrivkey, "sealed");
  EXPECT_EQ(bot.CreatedAt, Timestamp::Date(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(bot.OwnerPubkey, "owner");

  auto pc = Must(db_->QueryOne<PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {id}));
  // The fields not given here keep the record's defaults, which therefore have to agree with the
  // defaults of the table's columns.
  EXPECT_EQ(pc, (PostConfig{1, id, "[]", 60, "", false}));
  auto relays = Must(db_->QueryAll<Relay>("SELECT id, bot_id, url, read, write FROM relays WHERE bot_id = ? "
                                          "ORDER BY id",
                                          {id}));
  // Any integer above 0 reads as true.
  EXPECT_EQ(relays, (std::vector<Relay>{{1, id, "wss://r.example", true, true}, {2, id, "wss://ro", true, false}}));
  // Finding no rows is an empty list for QueryAll, but an error of its own kind for QueryOne
  // below.
  EXPECT_TRUE(Must(db_->QueryAll<Relay>("SELECT * FROM relays WHERE bot_id = ?", {id + 1})).empty());

  auto none = db_->QueryOne<Bot>("SELECT b.* FROM bots b WHERE b.id = ?", {id + 1});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoRows));
}

TEST_F(DBTest, ByNameReadFailures) {
  int64_t id = addBot("pk1");
  // The table allows NULL in this column, while the record has no way to hold it.
  Must(db_->Exec("UPDATE bots SET display_name = NULL WHERE id = ?", {id}));
  struct Case {
    std::string_view name, sql, error;
  };
  // A column that has no field is an error and is not skipped. The index in the messages counts
  // from 0, so display_name, the fifth column of bots, is 4.
  const Case kCases[] = {
      {"column without field", "SELECT id, 1 AS extra FROM bots", "missing destination name extra"},
      {"NULL into text", "SELECT * FROM bots",
       "scan error on column index 4, name \"display_name\": converting NULL to string is unsupported"},
      {"text into integer", "SELECT 'x' AS id", "scan error on column index 0, name \"id\": converting text \"x\" to int64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = db_->QueryAll<Bot>(c.sql);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(std::string(c.error)));
  }
}

TEST_F(DBTest, ReadsTheSchedulersJoinedRowsByPosition) {
  // Three tables side by side in one row, with repeated names such as id and bot_id. Reading by
  // name would be ambiguous, so this row is read by position.
  const std::string kJoin =
      "SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id "
      "JOIN media_config mc ON b.id = mc.bot_id WHERE pc.enabled = 1";
  int64_t id = addBot("pk1");
  addRelated(id);
  Must(db_->Exec("UPDATE post_config SET enabled = 1, interval_minutes = 15 WHERE bot_id = ?", {id}));
  Must(db_->Exec("UPDATE media_config SET nip94_server_url = 'https://n.example' WHERE bot_id = ?", {id}));

  Rows rows = Must(db_->Query(kJoin));
  ASSERT_EQ(rows.size(), 1u);
  // Fixes the total width: media_config starts at index 25 and has 7 columns, which makes 32. A
  // new column in any of the three tables changes this number.
  ASSERT_EQ(rows[0].size(), 32u);
  Bot bot = Must(ScanBotWithSettings(rows[0]));
  EXPECT_EQ(bot.ID, id);
  EXPECT_EQ(bot.Name, "bot");
  EXPECT_EQ(bot.OwnerPubkey, "owner");
  EXPECT_EQ(bot.PostConfig, (PostConfig{1, id, "[]", 15, "", true}));
  EXPECT_EQ(bot.MediaConfig, (MediaConfig{1, id, "nip94", "blossom", "https://n.example", ""}));
  // The join does not touch the relays table, so the list stays empty here.
  EXPECT_TRUE(bot.Relays.empty());

  Must(db_->Exec("UPDATE media_config SET fallback_service = NULL WHERE bot_id = ?", {id}));
  auto bad = ScanBotWithSettings(Must(db_->Query(kJoin))[0]);
  ASSERT_FALSE(bad);
  // The index counts across the whole joined row: 25 for the start of media_config plus 3 for its
  // fourth column.
  EXPECT_THAT(bad.error().text(), HasSubstr("column index 28, name \"fallback_service\""));
  // A row without the media_config columns is too short and must be refused, not read past its
  // end.
  EXPECT_FALSE(ScanBotWithSettings(Must(db_->Query("SELECT b.*, pc.* FROM bots b JOIN post_config pc"))[0]));
}

TEST_F(DBTest, TransactionsRollBackUnlessCommitted) {
  {
    Tx tx = Must(db_->Begin());
    Must(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('dropped', '', '', '')"));
    // The transaction sees its own insert; leaving the block without Commit then undoes it.
    EXPECT_EQ(count(tx, "SELECT COUNT(*) FROM bots"), 1);
  }
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots"), 0);

  Tx tx = Must(db_->Begin());
  Must(tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('kept', '', '', '')"));
  Tx moved = std::move(tx);  // the transaction moves with its connection
  Must(moved.Commit());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots WHERE pubkey = 'kept'"), 1);
  // Once finished, the transaction refuses further use.
  auto again = moved.Commit();
  auto late = moved.Exec("SELECT 1");
  ASSERT_FALSE(again);
  ASSERT_FALSE(late);
  // Both a second Commit and a late statement report the same kind of error, so a caller can tell
  // a finished transaction from a failing database.
  EXPECT_TRUE(again.error().is(kTxDone));
  EXPECT_TRUE(late.error().is(kTxDone));
  EXPECT_TRUE(tx.Rollback().error().is(kTxDone));  // the moved-from shell holds nothing

  // A failing statement inside leaves the transaction usable until rolled back.
  Tx partial = Must(db_->Begin());
  Must(partial.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('p', '', '', '')"));
  // Breaks the UNIQUE rule on pubkey. SQLite undoes only this statement and keeps the transaction
  // open with the first insert in it.
  EXPECT_FALSE(partial.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('p', '', '', '')"));
  Must(partial.Rollback());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots WHERE pubkey = 'p'"), 0);
  EXPECT_EQ(db_->OpenConnections(), 1u);  // idle connections are reused
}

// A write transaction that reads first, while another connection commits a
// write: both succeed, the other connection waiting for the transaction (a
// deferred BEGIN would fail the transaction's write at once as busy).
TEST_F(DBTest, WriteTransactionThatReadsFirstOutlastsAConcurrentCommit) {
  Tx tx = Must(db_->Begin());
  // The read comes before the write on purpose, as this is the order that breaks a transaction
  // which takes its write lock late.
  EXPECT_EQ(count(tx, "SELECT COUNT(*) FROM bots"), 0);

  // launch::async starts a real thread. A deferred task would run only at get() and would never
  // compete with the transaction.
  auto other = std::async(std::launch::async, [&] {
    return db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('other', '', '', '')");
  });
  // Give the other commit its chance to land between the read and the write;
  // it waits for the transaction instead.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  auto write = tx.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('mine', '', '', '')");
  ASSERT_TRUE(write) << write.error().text();
  Must(tx.Commit());
  // Can finish only after the Commit above released the lock; asking for the result earlier would
  // block this thread while it holds that lock.
  auto committed = other.get();
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots"), 2);

  // The read-only form takes no write lock: a writer goes ahead beside it.
  Tx reader = Must(db_->BeginRead());
  // This read fixes the reader's snapshot, so it must come before the insert below. The later
  // count then stays at 2 although a third row is committed.
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM bots"), 2);
  Must(db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('third', '', '', '')"));
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM bots"), 2);  // its snapshot
  Must(reader.Commit());
}

TEST_F(DBTest, ALockHeldPastTheTimeoutIsBusy) {
  // Holds the write lock to the end of the test and is never committed.
  Tx writer = Must(db_->Begin());
  Must(writer.Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('w', '', '', '')"));
  // Readers go on alongside the writer in WAL mode ...
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots"), 0);
  // ... a second writer waits out the busy timeout and fails.
  auto r = db_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES ('x', '', '', '')");
  ASSERT_FALSE(r);
  // Callers can recognize a held lock by its kind, without comparing the message.
  EXPECT_TRUE(r.error().is(kBusy));
  EXPECT_EQ(r.error().text(), "database is locked");
}

// Many writers of this process queued behind each other's transactions, none
// holding the lock for long: each waits its turn, and none gives up as busy
// (SQLite's own busy wait lets fresh writers overtake the ones that have
// waited longest, some of which then run out of time).
TEST_F(DBTest, QueuedWritersOfOneProcessAllGetTheirTurn) {
  // 144 transactions of at least 40 ms each take almost 6 seconds in a row. Served in turn, a
  // writer waits for about 23 others, roughly one second; a writer that is overtaken again and
  // again waits far longer.
  constexpr int kThreads = 24, kEach = 6;
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = db_->Begin();
        if (!tx) {
          // Adds 1 only for a busy error. A failure of another kind is not counted here but leaves
          // a row missing in the final count.
          busy += tx.error().is(kBusy);
          continue;
        }
        Must(tx->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, '', '', 'o')",
                      {"q-" + std::to_string(t) + "-" + std::to_string(i)}));
        // Sleeps while the transaction holds the write lock, so that the other threads really
        // queue up.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a slow commit, as on a busy disk
        Must(tx->Commit());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots"), kThreads * kEach - busy.load());
}

TEST_F(DBTest, ConcurrentWritersAndReadersShareThePool) {
  // Each of the 160 rounds writes a bot and its relay in one transaction and then reads, so writes
  // and reads overlap between threads.
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round make the pubkey unique, so no insert fails for a duplicate.
        std::string pk = "pk-" + std::to_string(t) + "-" + std::to_string(i);
        auto tx = db_->Begin();
        if (!tx) {
          ++failures;
          continue;
        }
        auto ins = tx->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, '', '', ?)",
                            {pk, "o"});
        // Stops at the first step that fails. The relay needs the ID from the bot's insert, and a
        // transaction that does not reach Commit is rolled back when `tx` goes out of scope.
        bool ok = ins && tx->Exec("INSERT INTO relays (bot_id, url) VALUES (?, 'wss://r')", {ins->LastInsertID}) &&
                  tx->Commit();
        // Runs after the commit and outside the transaction, on whichever connection the pool
        // gives out.
        ok = ok && db_->QueryAll<Relay>("SELECT * FROM relays WHERE url = 'wss://r'").has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The join counts bots that have their relay: 8 * 20 = 160. A pair that was only half written
  // would be missing.
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM bots b JOIN relays r ON r.bot_id = b.id"), kThreads * kEach);
  // The threads shared the pool: never more connections than threads at once.
  EXPECT_GE(db_->OpenConnections(), 1u);
  EXPECT_LE(db_->OpenConnections(), size_t{kThreads});
}

}  // namespace
}  // namespace orvanta::db
