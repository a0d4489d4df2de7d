// The scheduler on a store that several servers share: two schedulers, each
// with its own database handle on one database (a SQLite file, or PostgreSQL
// in the pg. run), its own hand-set clock and a run function of the test's
// own, stand in for two servers.
#include "scheduler/scheduler.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/firings.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/scheduler_runs.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace orvanta::scheduler {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::LocalTime;
using orvanta::testing::LogCapture;
using orvanta::testing::ManualClock;
using orvanta::testing::Must;
using orvanta::testing::Runs;
using orvanta::testing::TempDir;
using orvanta::testing::WaitFor;
using TimePoint = timer::Clock::TimePoint;

// One server: its database handle, clock, runs, log and scheduler.
struct Server {
  std::unique_ptr<db::DB> db;
  ManualClock clock{LocalTime(2026, 6, 10, 10, 0, 30)};
  Runs runs;
  LogCapture logs;
  std::unique_ptr<Scheduler> scheduler;

  // Every firing it had due so far has been dealt with.
  bool idle() const { return scheduler->timer().RunningJobs() == 0 && scheduler->timer().WaitingFirings() == 0; }
};

class SharedSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    where_ = orvanta::testing::NewTestDatabase(dir_ / "orvanta.db");
    first_ = orvanta::testing::OpenDatabaseAt(where_);
    ASSERT_NE(first_, nullptr);
    Must(first_->Initialize());
  }
  void TearDown() override {
    for (auto& s : servers_) {
      s->runs.Open();
      s->scheduler->Stop();
    }
  }

  // A server on the shared database; `options` as given, with the server's clock.
  Server& addServer(const std::string& id, SchedulerOptions options = {}) {
    auto s = std::make_unique<Server>();
    s->db = orvanta::testing::OpenDatabaseAt(where_);
    options.clock = &s->clock;
    options.ServerID = id;
    Server* raw = s.get();
    s->scheduler = Scheduler::New(*s->db, s->logs.logger(), (dir_ / "content").string(),
                                  (dir_ / "archive").string(), [raw](const BotJob& j) { raw->runs.Run(j); }, options);
    servers_.push_back(std::move(s));
    return *raw;
  }
  static SchedulerOptions shared() {
    // Re-reading only when a test asks, unless it sets a shorter interval.
    return {.MaxConcurrentRuns = 4, .Shared = true, .ResyncEvery = 24h};
  }

  int64_t addBot(const std::string& name, int64_t interval, bool enabled) {
    auto tx = Must(first_->Begin());
    db::Rows rows = Must(tx.Query(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, 'sealed', ?, '', '', '', '', '', '', 'owner') RETURNING id",
        {"pk-" + name, name}));
    int64_t id = 0;
    Must(db::ScanCell(rows[0], 0, &id));
    Must(tx.Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                 "VALUES (?, '[]', ?, '', ?)",
                 {id, interval, enabled}));
    Must(tx.Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                 "blossom_server_url) VALUES (?, 'nip94', '', '', '')",
                 {id}));
    Must(tx.Commit());
    return id;
  }

  std::string firing(int64_t botID, TimePoint at) {
    return orvanta::testing::FiringRow(*first_, botID,
                                       std::chrono::floor<std::chrono::minutes>(at.time_since_epoch()).count());
  }

  TimePoint nextFiring(Server& s, int64_t botID) {
    auto entry = s.scheduler->JobOf(botID);
    if (!entry) return {};
    auto e = s.scheduler->timer().Entry(*entry);
    return e ? e->Next : TimePoint{};
  }

  TempDir dir_;
  std::string where_;  // the shared database: its file or URL
  std::unique_ptr<db::DB> first_;  // the test's own handle
  std::vector<std::unique_ptr<Server>> servers_;
  const TimePoint minute1_ = LocalTime(2026, 6, 10, 10, 1, 0);
};

// Both servers have every bot due at 10:01. Runs are held, so each server's
// four run threads stop inside the runs they claimed while the other's claim
// the rest: both do some, and no firing runs twice.
TEST_F(SharedSchedulerTest, EachFiringRunsOnceAcrossServers) {
  std::vector<int64_t> bots;
  for (int i = 0; i < 24; ++i) bots.push_back(addBot("bot" + std::to_string(i), 1, true));
  Server& a = addServer("server-a", shared());
  Server& b = addServer("server-b", shared());
  for (Server* s : {&a, &b}) {
    s->runs.Hold();
    ASSERT_TRUE(s->scheduler->Start().has_value());
  }
  a.clock.Set(minute1_);
  b.clock.Set(minute1_);
  ASSERT_TRUE(WaitFor([&] { return a.runs.Inside() == 4 && b.runs.Inside() == 4; }));
  a.runs.Open();
  b.runs.Open();
  ASSERT_TRUE(WaitFor([&] { return a.scheduler->FiringsClaimed() + b.scheduler->FiringsClaimed() == bots.size(); }));
  ASSERT_TRUE(WaitFor([&] { return a.idle() && b.idle(); }));

  for (int64_t id : bots) {
    SCOPED_TRACE(id);
    EXPECT_EQ(a.runs.Started(id) + b.runs.Started(id), 1);
    const std::string row = firing(id, minute1_);
    EXPECT_EQ(row, (a.runs.Started(id) == 1 ? "server-a" : "server-b") + std::string(" finished"));
  }
  for (Server* s : {&a, &b}) {
    SCOPED_TRACE(s->scheduler->ServerID());
    EXPECT_GE(s->scheduler->FiringsClaimed(), 4u);
    EXPECT_EQ(s->scheduler->FiringsClaimed() + s->scheduler->FiringsSkipped(), bots.size())
        << "every firing is claimed or left to the other server";
    EXPECT_EQ(s->logs.Count("Previous run still in progress, skipping"), 0u);
    EXPECT_EQ(s->logs.Count("Failed to claim firing"), 0u);
    auto started = s->logs.With("Claiming firings in the shared store");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["server_id"], s->scheduler->ServerID());
  }
}

// A server whose timer comes to 10:01 late (asleep, or its clock behind)
// finds the firing claimed: it runs it only when the claim is unfinished and
// its lease of ten minutes has passed.
TEST_F(SharedSchedulerTest, ALeasePastItsTimeIsTakenOver) {
  struct Case {
    const char* name;
    bool finished;           // the first claim's server finished it
    std::chrono::seconds late;  // how long after 10:01 the second server's timer fires
    bool runs;
    const char* row;
  };
  const Case kCases[] = {
      {"lease still running", false, 5min, false, "server-a"},
      {"lease at its end", false, 10min, false, "server-a"},
      {"lease past", false, 10min + 1s, true, "server-b finished"},
      {"finished, however old", true, 3h, false, "server-a finished"},
  };
  const int64_t minute = std::chrono::floor<std::chrono::minutes>(minute1_.time_since_epoch()).count();
  const int64_t at = minute * 60;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t id = addBot(std::string("late-") + c.name, 1, true);
    ASSERT_TRUE(Must(db::Claim(*first_, id, minute, "server-a", at, db::kDefaultFiringLease)));
    if (c.finished) Must(db::Finish(*first_, id, minute, "server-a"));
    Server& b = addServer("server-b", shared());
    ASSERT_TRUE(b.scheduler->Start().has_value());
    b.clock.Set(minute1_ + c.late);
    ASSERT_TRUE(WaitFor([&] { return b.scheduler->FiringsClaimed() + b.scheduler->FiringsSkipped() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return b.idle(); }));
    EXPECT_EQ(b.runs.Started(id), c.runs ? 1 : 0);
    EXPECT_EQ(b.scheduler->FiringsClaimed(), c.runs ? 1u : 0u);
    EXPECT_EQ(firing(id, minute1_), c.row);
    b.scheduler->Stop();
    Must(first_->Exec("UPDATE post_config SET enabled = FALSE WHERE bot_id = ?", {id}));
  }
}

// A firing that comes while the bot's previous run still goes on here is
// claimed and skipped, not left for another server to run alongside it.
TEST_F(SharedSchedulerTest, AFiringSkippedForARunStillGoingIsNotLeftToAnother) {
  const int64_t id = addBot("slow", 1, true);
  Server& a = addServer("server-a", shared());
  Server& b = addServer("server-b", shared());
  ASSERT_TRUE(a.scheduler->Start().has_value());
  ASSERT_TRUE(b.scheduler->Start().has_value());
  a.runs.Hold();
  a.clock.Set(minute1_);
  ASSERT_TRUE(WaitFor([&] { return a.runs.Inside() == 1; }));
  a.clock.Set(minute1_ + 1min);
  ASSERT_TRUE(WaitFor([&] { return a.logs.Count("Previous run still in progress, skipping") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return firing(id, minute1_ + 1min) == "server-a finished"; }));

  b.clock.Set(minute1_ + 1min);
  ASSERT_TRUE(WaitFor([&] { return b.scheduler->FiringsSkipped() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return b.idle(); }));
  EXPECT_EQ(b.runs.Started(id), 0);
  EXPECT_EQ(b.scheduler->FiringsClaimed(), 0u);
  a.runs.Open();
  ASSERT_TRUE(WaitFor([&] { return firing(id, minute1_) == "server-a finished"; }));
  EXPECT_EQ(a.scheduler->FiringsClaimed(), 2u);
}

// Changes written to the store by another server reach this one's jobs at
// its next re-read.
TEST_F(SharedSchedulerTest, ResyncFollowsChangesMadeThroughTheStore) {
  const int64_t kept = addBot("kept", 5, true);
  const int64_t off = addBot("off", 5, false);
  const int64_t changed = addBot("changed", 5, true);
  const int64_t disabled = addBot("disabled", 5, true);
  const int64_t deleted = addBot("deleted", 5, true);
  Server& b = addServer("server-b", shared());
  ASSERT_TRUE(b.scheduler->Start().has_value());
  const size_t scheduledAtStart = b.logs.Count("Bot scheduled successfully");
  ASSERT_EQ(scheduledAtStart, 4u);

  const int64_t created = addBot("created", 2, true);
  Must(first_->Exec("UPDATE post_config SET enabled = TRUE WHERE bot_id = ?", {off}));
  Must(first_->Exec("UPDATE post_config SET interval_minutes = 30 WHERE bot_id = ?", {changed}));
  Must(first_->Exec("UPDATE post_config SET enabled = FALSE WHERE bot_id = ?", {disabled}));
  Must(first_->Exec("DELETE FROM bots WHERE id = ?", {deleted}));
  ASSERT_TRUE(b.scheduler->Resync().has_value());

  struct Case {
    const char* name;
    int64_t id;
    TimePoint next;  // zero: no job
  };
  const Case kCases[] = {
      {"unchanged", kept, LocalTime(2026, 6, 10, 10, 5, 0)},
      {"created elsewhere", created, LocalTime(2026, 6, 10, 10, 2, 0)},
      {"enabled elsewhere", off, LocalTime(2026, 6, 10, 10, 5, 0)},
      {"interval changed", changed, LocalTime(2026, 6, 10, 10, 30, 0)},
      {"disabled elsewhere", disabled, TimePoint{}},
      {"deleted elsewhere", deleted, TimePoint{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextFiring(b, c.id), c.next);
  }
  EXPECT_EQ(b.logs.Count("Bot scheduled successfully"), scheduledAtStart + 3);
  EXPECT_EQ(b.logs.Count("Bot unscheduled"), 3u) << "the changed bot's job, the disabled and the deleted";

  // Nothing changed since: a second read changes nothing.
  ASSERT_TRUE(b.scheduler->Resync().has_value());
  EXPECT_EQ(b.logs.Count("Bot scheduled successfully"), scheduledAtStart + 3);
  EXPECT_EQ(b.logs.Count("Bot unscheduled"), 3u);

  // A profile change counts too: the job carries the bot's record.
  Must(first_->Exec("UPDATE bots SET name = 'renamed' WHERE id = ?", {kept}));
  ASSERT_TRUE(b.scheduler->Resync().has_value());
  auto last = b.logs.With("Bot scheduled successfully").back();
  EXPECT_EQ(last["bot_id"], kept);
  EXPECT_EQ(last["name"], "renamed");
}

// The server re-reads by itself every ResyncEvery of its clock.
TEST_F(SharedSchedulerTest, TheBotsAreReReadPeriodically) {
  SchedulerOptions options = shared();
  options.ResyncEvery = 5s;
  Server& b = addServer("server-b", options);
  ASSERT_TRUE(b.scheduler->Start().has_value());
  const int64_t id = addBot("later", 1, true);
  b.clock.Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return b.scheduler->JobOf(id).has_value(); }));
  Must(first_->Exec("UPDATE post_config SET enabled = FALSE WHERE bot_id = ?", {id}));
  b.clock.Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return !b.scheduler->JobOf(id).has_value(); }));
}

// A bot whose job cannot be built is reported once, not at every re-read,
// and tried again once its record changes; a row that cannot be read takes
// no job away.
TEST_F(SharedSchedulerTest, ResyncReportsABadBotOnceAndKeepsJobsOfUnreadableRows) {
  const int64_t good = addBot("good", 5, true);
  Server& b = addServer("server-b", shared());
  ASSERT_TRUE(b.scheduler->Start().has_value());
  const int64_t bad = addBot("bad", 0, true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.scheduler->Resync().has_value());
  auto failed = b.logs.With("Failed to schedule bot");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "bad");
  EXPECT_EQ(failed[0]["error"], "failed to schedule bot: step of range should be a positive number: */0");
  Must(first_->Exec("UPDATE post_config SET interval_minutes = 10 WHERE bot_id = ?", {bad}));
  ASSERT_TRUE(b.scheduler->Resync().has_value());
  EXPECT_EQ(nextFiring(b, bad), LocalTime(2026, 6, 10, 10, 10, 0));

  Must(first_->Exec("UPDATE bots SET bio = NULL WHERE id = ?", {good}));
  ASSERT_TRUE(b.scheduler->Resync().has_value());
  EXPECT_TRUE(b.scheduler->JobOf(good).has_value());
}

// With the store its own (SQLite, one server) a firing just runs: no claim
// row, no server name, no re-reading.
TEST_F(SharedSchedulerTest, AStoreOfOneServerClaimsNothing) {
  const int64_t id = addBot("alone", 1, true);
  Server& s = addServer("", {.MaxConcurrentRuns = 4, .ResyncEvery = 1s});
  ASSERT_TRUE(s.scheduler->Start().has_value());
  const int64_t later = addBot("later", 1, true);
  s.clock.Set(minute1_);
  ASSERT_TRUE(WaitFor([&] { return s.runs.Started(id) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return s.idle(); }));
  EXPECT_EQ(s.scheduler->ServerID(), "");
  EXPECT_EQ(firing(id, minute1_), "");
  EXPECT_EQ(s.scheduler->FiringsClaimed(), 0u);
  EXPECT_EQ(s.logs.Count("Claiming firings in the shared store"), 0u);
  EXPECT_FALSE(s.scheduler->JobOf(later).has_value()) << "a minute passed, and no re-read";
}

}  // namespace
}  // namespace orvanta::scheduler
