// The scheduler with a real database and folders, its timer driven by a
// hand-set clock, and a run function of the test's own in place of the
// posting job.
#include "scheduler/scheduler.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "media/upload/media_uploader.h"
#include "metrics/families.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/scheduler_runs.h"
#include "support/test_database.h"
#include "support/wait.h"
#include "support/zone_files.h"
#include "scheduler/firings.h"

namespace orvanta::scheduler {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::LocalTime;
using orvanta::testing::LogCapture;
using orvanta::testing::ManualClock;
using orvanta::testing::TempDir;
using orvanta::testing::Runs;
using orvanta::testing::WaitFor;
using TimePoint = timer::Clock::TimePoint;

// Fixture for the tests on real parts: a database file and bot folders under a temporary
// directory, a clock that moves when a test sets it, and `runs_`, which stands in for posting and
// counts the runs per bot. Tests move `clock_`, wait for the timer's threads with WaitFor, then
// read `runs_`, `logs_` or the timer's entries.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the zone fixed to UTC, local times and UTC are the same in the expectations. tzset
    // makes the C library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    database_ = testing::OpenTestDatabase(dir_ / "orvanta.db");
    ASSERT_NE(database_, nullptr);
    ASSERT_TRUE(database_->Initialize().has_value());
    // The run function captures the fixture and the options point at `clock_`, so both must
    // outlive the scheduler and its threads.
    scheduler_ = Scheduler::New(*database_, logs_.logger(), (dir_ / "content").string(),
                                (dir_ / "archive").string(), [this](const BotJob& j) { runs_.Run(j); },
                                {.MaxConcurrentRuns = 4, .clock = &clock_});
  }
  void TearDown() override {
    // Open comes before Stop, because Stop waits for runs in progress and a run still held by the
    // test would keep it waiting for ever.
    runs_.Open();
    // A test may have stopped the scheduler itself, so Stop has to bear a second call.
    scheduler_->Stop();
  }

  // The scheduler again, with one run thread: a held run saturates the pool.
  void useOneRunThread() {
    // Call this before Start: the replacement begins with no jobs. The first scheduler is stopped
    // before its successor is built on the same database and folders.
    scheduler_->Stop();
    scheduler_ = Scheduler::New(*database_, logs_.logger(), (dir_ / "content").string(), (dir_ / "archive").string(),
                                [this](const BotJob& j) { runs_.Run(j); }, {.MaxConcurrentRuns = 1, .clock = &clock_});
  }

  // A bot with its post_config and media_config rows; returns its id.
  int64_t addBot(const std::string& name, int64_t interval, bool enabled, const std::string& hashtags = "[]") {
    // One transaction covers the three rows, so a bot does not appear without its settings. Tests
    // that need a bot with a missing config row delete that row afterwards.
    auto tx = database_->Begin();
    // These checks are EXPECT and not ASSERT because the function returns a value, and a fatal
    // assertion can only be used where the function returns void.
    EXPECT_TRUE(tx.has_value());
    // The key is derived from the name, so bots of one test need different names to have different
    // keys.
    auto bot = tx->Query(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, 'sealed', ?, '', '', '', '', '', '', 'owner') RETURNING id",
        {"pk-" + name, name});
    // The streamed error text is evaluated only when the check fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(bot.has_value()) << bot.error().text();
    int64_t id = 0;
    if (bot && !bot->empty()) {
      EXPECT_TRUE((*bot)[0].Scan(&id).has_value());
    }
    EXPECT_TRUE(tx->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                         "VALUES (?, ?, ?, '', ?)",
                         {id, hashtags, interval, enabled})
                    .has_value());
    EXPECT_TRUE(tx->Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                         "blossom_server_url) VALUES (?, 'nip94', '', '', '')",
                         {id})
                    .has_value());
    EXPECT_TRUE(tx->Commit().has_value());
    return id;
  }

  // The same settings as addBot, but only in memory and always enabled. ScheduleBot works from the
  // record it is given, so the id needs no row in the database; RunNow loads the rows and does
  // need them.
  models::Bot botRecord(int64_t id, const std::string& name, int64_t interval, const std::string& hashtags = "[]") {
    models::Bot b;
    b.ID = id;
    b.Name = name;
    b.PostConfig.emplace();
    b.PostConfig->BotID = id;
    b.PostConfig->Hashtags = hashtags;
    b.PostConfig->IntervalMinutes = interval;
    b.PostConfig->Enabled = true;
    b.MediaConfig.emplace();
    b.MediaConfig->BotID = id;
    b.MediaConfig->PrimaryService = "nip94";
    return b;
  }

  // Gives the time of the bot's next firing, or the default TimePoint when it has no job or no
  // entry. A job on a timer that was never started also yields the default, so use JobOf to tell
  // the two apart.
  TimePoint nextFiring(int64_t botID) {
    auto entry = scheduler_->JobOf(botID);
    if (!entry) return {};
    auto e = scheduler_->timer().Entry(*entry);
    return e ? e->Next : TimePoint{};
  }

  // Members are destroyed in reverse order, so `scheduler_` must stay last: its threads use the
  // clock, the run function and the database declared above it.
  TempDir dir_;
  LogCapture logs_;
  // Half a minute past the hour: advancing by 30 seconds lands exactly on 10:01:00, where the
  // minute schedules fire.
  ManualClock clock_{LocalTime(2026, 6, 10, 10, 0, 30)};
  std::unique_ptr<db::DB> database_;
  Runs runs_;
  std::unique_ptr<Scheduler> scheduler_;
};

// Start must give each enabled bot a job at the right time, make its folders, and go on past a bot
// it cannot schedule.
TEST_F(SchedulerTest, StartSchedulesEnabledBotsOnTheirIntervals) {
  struct Case {
    int64_t interval;
    TimePoint first;
  };
  // First firings fall on clock minutes and are not counted from the start. From 10:00:30 an
  // interval of 1 gives 10:01:00, not 10:01:30, and 45 gives 10:45:00. Both 60 and 1440 have their
  // first firing on the next full hour.
  const Case kCases[] = {
      {1, LocalTime(2026, 6, 10, 10, 1, 0)},   {2, LocalTime(2026, 6, 10, 10, 2, 0)},
      {45, LocalTime(2026, 6, 10, 10, 45, 0)}, {59, LocalTime(2026, 6, 10, 10, 59, 0)},
      {60, LocalTime(2026, 6, 10, 11, 0, 0)},  {1440, LocalTime(2026, 6, 10, 11, 0, 0)},
  };
  std::vector<int64_t> ids;
  for (const auto& c : kCases) ids.push_back(addBot("bot" + std::to_string(c.interval), c.interval, true));
  // Two ways to end up without a job: a disabled bot is passed over silently, while an enabled one
  // with interval 0 is tried and logged as a failure.
  int64_t disabled = addBot("off", 1, false);
  int64_t zero = addBot("zero", 0, true);

  ASSERT_TRUE(scheduler_->Start().has_value());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kCases[i].interval);
    EXPECT_EQ(nextFiring(ids[i]), kCases[i].first);
  }
  EXPECT_FALSE(scheduler_->JobOf(disabled).has_value());
  EXPECT_FALSE(scheduler_->JobOf(zero).has_value());

  auto scheduled = logs_.With("Bot scheduled successfully");
  // One line for each bot that got a job, in the order the bots were added, which is why index 2
  // is the 45-minute bot.
  ASSERT_EQ(scheduled.size(), ids.size());
  EXPECT_EQ(scheduled[2]["bot_id"], ids[2]);
  EXPECT_EQ(scheduled[2]["name"], "bot45");
  EXPECT_EQ(scheduled[2]["schedule"], "0 */45 * * * *");
  auto failed = logs_.With("Failed to schedule bot");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "zero");
  EXPECT_EQ(failed[0]["error"], "failed to schedule bot: step of range should be a positive number: */0");

  for (const char* sub : {"content/bot_", "archive/bot_"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / (sub + std::to_string(ids[0]))).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The expected mode is 0755 less the process umask: 022 leaves 0755, 077 leaves 0700. The
    // umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
    // back.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  }

  // At 11:00:00 the hourly bots and the one-, two- and ... every-minute bots
  // whose minute it is fire; the 45-minute bot fired at 10:45.
  clock_.Set(LocalTime(2026, 6, 10, 10, 45, 0));
  // Runs happen on the pool's threads, so the count has to be waited for. It is checked before the
  // clock reaches 11:00, when this bot fires again and the count would go past 1.
  ASSERT_TRUE(WaitFor([&] { return runs_.Started(ids[2]) == 1; }));
  clock_.Set(LocalTime(2026, 6, 10, 11, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return runs_.Started(ids[4]) == 1 && runs_.Started(ids[5]) == 1; }));
  EXPECT_EQ(runs_.Last(ids[4]).contentDir, (dir_ / ("content/bot_" + std::to_string(ids[4]))).string());
  EXPECT_EQ(runs_.Last(ids[4]).archiveDir, (dir_ / ("archive/bot_" + std::to_string(ids[4]))).string());
  EXPECT_EQ(runs_.Started(disabled), 0);
}

TEST_F(SchedulerTest, StartSkipsUnreadableRowsAndFailsOnlyOnTheQuery) {
  int64_t good = addBot("good", 5, true);
  int64_t broken = addBot("broken", 5, true);
  // A NULL in a column that is read as text makes this one row unreadable while the query itself
  // still succeeds.
  ASSERT_TRUE(database_->Exec("UPDATE bots SET bio = NULL WHERE id = ?", {broken}).has_value());
  ASSERT_TRUE(scheduler_->Start().has_value());
  EXPECT_TRUE(scheduler_->JobOf(good).has_value());
  EXPECT_FALSE(scheduler_->JobOf(broken).has_value());
  auto scan = logs_.With("Failed to scan bot row");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["level"], "error");
  // The error has to name the column, so that the log leads to the bad value.
  EXPECT_NE(scan[0]["error"].get<std::string>().find("bio"), std::string::npos) << scan[0]["error"];

  // Without a bots table the query fails and the timer stays stopped: a bot
  // scheduled afterwards never fires.
  ManualClock clock(LocalTime(2026, 6, 10, 10, 0, 30));
  TempDir other;
  // Opened without Initialize, so the file has no tables.
  auto bare = std::move(*db::DB::New((other / "empty.db").string()));
  Runs runs;
  auto s = Scheduler::New(*bare, logs_.logger(), (other / "c").string(), (other / "a").string(),
                          [&](const BotJob& j) { runs.Run(j); }, {.clock = &clock});
  auto st = s->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to load bots: no such table: bots");
  // ScheduleBot succeeds even though Start failed: the job is registered, but its entry keeps the
  // default time.
  ASSERT_TRUE(s->ScheduleBot(botRecord(9, "late", 1)).has_value());
  EXPECT_EQ(s->timer().Entry(*s->JobOf(9))->Next, TimePoint{}) << "no firing time: the timer never started";
}

// Follows one bot, id 7, through scheduling, rescheduling and failures. It has no database row;
// the records passed in are enough.
TEST_F(SchedulerTest, RescheduleUnscheduleAndBadIntervals) {
  ASSERT_TRUE(scheduler_->Start().has_value());
  const int64_t id = 7;
  ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(id, "seven", 10)).has_value());
  ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(id, "seven", 10)).has_value());
  EXPECT_EQ(scheduler_->timer().Entries().size(), 1u) << "scheduling twice leaves one job";

  ASSERT_TRUE(scheduler_->UpdateBotSchedule(botRecord(id, "seven", 30)).has_value());
  EXPECT_EQ(nextFiring(id), LocalTime(2026, 6, 10, 10, 30, 0));
  // Of the three calls so far only UpdateBotSchedule logged this. Scheduling again through
  // ScheduleBot replaces the job without the message.
  EXPECT_EQ(logs_.Count("Bot unscheduled"), 1u);

  struct Case {
    const char* name;
    int64_t interval;
    const char* error;
  };
  const Case kCases[] = {
      {"zero", 0, "failed to schedule bot: step of range should be a positive number: */0"},
      {"negative", -5, "failed to schedule bot: negative number (-5) not allowed: -5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working job, so that the failed update has something to remove.
    ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(id, "seven", 10)).has_value());
    auto st = scheduler_->UpdateBotSchedule(botRecord(id, "seven", c.interval));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(scheduler_->JobOf(id).has_value()) << "a failed reschedule leaves no job";
    EXPECT_TRUE(scheduler_->timer().Entries().empty());
  }

  size_t unscheduled = logs_.Count("Bot unscheduled");
  // Bot 7 lost its job in the last failed update and 12345 never had one, so neither call has
  // anything to remove.
  scheduler_->UnscheduleBot(id);
  scheduler_->UnscheduleBot(12345);
  EXPECT_EQ(logs_.Count("Bot unscheduled"), unscheduled) << "unscheduling a bot without a job logs nothing";

  // A folder that cannot be made: the old job is gone and the error says which.
  ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(id, "seven", 10)).has_value());
  // A plain file sitting where the folder should go makes the mkdir fail. It is placed under
  // archive only, so the content folder is made and the error names the archive.
  testing::WriteFile(dir_ / "archive/bot_8", "not a folder");
  auto st = scheduler_->ScheduleBot(botRecord(8, "eight", 10));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "failed to create bot archive directory: mkdir " + (dir_ / "archive/bot_8").string() + ": not a directory");
  // The failure stays with bot 8; the job bot 7 was given just before is untouched.
  EXPECT_TRUE(scheduler_->JobOf(id).has_value());
  EXPECT_FALSE(scheduler_->JobOf(8).has_value());
}

TEST_F(SchedulerTest, HashtagsAreParsedWhenScheduled) {
  ASSERT_TRUE(scheduler_->Start().has_value());
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> tags;
    bool warning;
  };
  // Text that is not a JSON array of strings gives a warning and no tags, yet the bot is still
  // scheduled and runs. Empty text and null mean no tags and give no warning.
  const Case kCases[] = {
      {"array", R"(["art","photo"])", {"art", "photo"}, false},
      {"comma list", "art,photo", {}, true},
      {"empty", "", {}, false},
      {"null", "null", {}, false},
      {"not strings", "[1,2]", {}, true},
      {"object", R"({"a":"b"})", {}, true},
  };
  int64_t id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t warnings = logs_.Count("Failed to parse hashtags");
    // A new id for each case, because bots from earlier cases keep firing every minute and a
    // shared id would not have a run count of 1.
    ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(++id, "tags", 1, c.text)).has_value());
    // The warning is counted before the clock moves, which shows that parsing happens at
    // scheduling and not when the run starts.
    EXPECT_EQ(logs_.Count("Failed to parse hashtags"), warnings + (c.warning ? 1 : 0));
    clock_.Advance(1min);
    ASSERT_TRUE(WaitFor([&] { return runs_.Started(id) == 1; }));
    EXPECT_EQ(runs_.Last(id).hashtags, c.tags);
  }
  auto w = logs_.With("Failed to parse hashtags");
  ASSERT_FALSE(w.empty());
  // The comma list is the first case that warns, so its text is in the first entry.
  EXPECT_EQ(w[0]["hashtags"], "art,photo");
  EXPECT_EQ(w[0]["level"], "warn");
}

// Two runs of one bot never overlap: a timed firing during a run is skipped
// with a warning, and RunNow waits for the run in progress.
TEST_F(SchedulerTest, RunGuardKeepsRunsOfOneBotApart) {
  int64_t id = addBot("guarded", 1, true);
  int64_t other = addBot("other", 1, true);
  ASSERT_TRUE(scheduler_->Start().has_value());
  runs_.Hold();
  clock_.Advance(30s);  // 10:01:00
  // Both bots must be inside their runs before the clock moves on, or the next firing might find
  // one of them idle and start it.
  ASSERT_TRUE(WaitFor([&] { return runs_.Inside() == 2; }));

  // The counter belongs to the process and may already have been raised by other tests, so only
  // the difference is compared.
  const uint64_t skippedBefore = metrics::FiringsSkipped().Value();
  clock_.Advance(1min);  // the next firing finds both still running
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Previous run still in progress, skipping") == 2; }));
  EXPECT_EQ(metrics::FiringsSkipped().Value() - skippedBefore, 2u);
  auto skip = logs_.With("Previous run still in progress, skipping");
  EXPECT_EQ(skip[0]["level"], "warn");
  // Both bots are due at the same instant, so either may be skipped first.
  EXPECT_TRUE(skip[0]["bot_id"] == id || skip[0]["bot_id"] == other);

  std::atomic<bool> ranNow{false};
  std::atomic<pid_t> manualThread{0};
  // RunNow blocks its caller, so it gets a thread of its own while the test goes on to open the
  // gate. A failed ASSERT in here leaves only the lambda, and `ranNow` then stays false.
  std::thread manual([&] {
    manualThread = testing::CurrentThreadID();
    ASSERT_TRUE(scheduler_->RunNow(id).has_value());
    ranNow = true;
  });
  // RunNow blocks before its run: on the guard, or (were it not to wait) in
  // the held run, which counts as started.
  ASSERT_TRUE(WaitFor([&] { return manualThread != 0 && testing::ThreadBlocked(manualThread); }));
  EXPECT_EQ(runs_.Started(id), 1) << "RunNow started while the timed run was still going";
  // Open before join: the manual run cannot begin until the held one ends, so joining first would
  // never return.
  runs_.Open();
  manual.join();
  EXPECT_TRUE(ranNow);
  // One timed run and one manual run. The firing skipped at 10:02 is not made up later, which is
  // why the other bot stays at 1.
  EXPECT_EQ(runs_.Started(id), 2);
  EXPECT_EQ(runs_.Started(other), 1);
}

TEST_F(SchedulerTest, RunNowUsesStoredSettingsAndKeepsDisabledBotsOff) {
  ASSERT_TRUE(scheduler_->Start().has_value());
  // Added after Start, so the scheduler has not seen this bot; what RunNow uses must come from the
  // database.
  int64_t off = addBot("off", 5, false, R"(["x"])");
  ASSERT_TRUE(scheduler_->RunNow(off).has_value());
  // No waiting is needed: RunNow returns after the run has finished.
  EXPECT_EQ(runs_.Started(off), 1);
  EXPECT_EQ(runs_.Last(off).hashtags, std::vector<std::string>{"x"});
  EXPECT_EQ(runs_.Last(off).bot.Name, "off");
  EXPECT_FALSE(scheduler_->JobOf(off).has_value()) << "a disabled bot is left without a job";

  // A disabled bot that still had a job (an old registration) loses it.
  ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(off, "off", 5)).has_value());
  ASSERT_TRUE(scheduler_->RunNow(off).has_value());
  EXPECT_FALSE(scheduler_->JobOf(off).has_value());

  int64_t on = addBot("on", 5, true);
  ASSERT_TRUE(scheduler_->RunNow(on).has_value());
  EXPECT_EQ(runs_.Started(on), 1);
  // Start never saw this bot either, so it was RunNow that gave it the job, due at the next
  // multiple of five minutes after 10:00:30.
  EXPECT_EQ(nextFiring(on), LocalTime(2026, 6, 10, 10, 5, 0)) << "an enabled bot stays scheduled";

  // `setup` is a function so that each bot's rows are written just before its own case runs; it
  // returns the id to pass to RunNow.
  struct Case {
    const char* name;
    std::function<int64_t()> setup;
    std::string error;
    bool errorStartsWith = false;  // the rest names the bot's id
  };
  // Three kinds of failure: a job that cannot be built, a bot that does not exist, and a config
  // row that is missing. The disabled bot with interval -5 shows that the schedule is checked even
  // for a bot that would not keep its job.
  const Case kCases[] = {
      // The cause of a job that cannot be built stays in the error.
      {"interval 0", [&] { return addBot("zero", 0, true); },
       "bot not scheduled: failed to schedule bot: step of range should be a positive number: */0"},
      {"negative interval, disabled", [&] { return addBot("neg", -5, false); },
       "bot not scheduled: failed to schedule bot: negative number (-5) not allowed: -5"},
      {"content folder cannot be made",
       [&] {
         int64_t id = addBot("blocked", 5, true);
         // The folder name contains the id, so the blocking file can only be written once the bot
         // exists.
         testing::WriteFile(dir_ / ("content/bot_" + std::to_string(id)), "x");
         return id;
       },
       "bot not scheduled: failed to create bot content directory: mkdir " + (dir_ / "content/bot_").string(),
       true},
      {"no such bot", [] { return int64_t{999}; }, "failed to load bot: no rows in result set"},
      {"no post config",
       [&] {
         int64_t id = addBot("bare", 5, true);
         EXPECT_TRUE(database_->Exec("DELETE FROM post_config WHERE bot_id = ?", {id}).has_value());
         return id;
       },
       "failed to load post config: no rows in result set"},
      {"no media config",
       [&] {
         int64_t id = addBot("nomedia", 5, true);
         EXPECT_TRUE(database_->Exec("DELETE FROM media_config WHERE bot_id = ?", {id}).has_value());
         return id;
       },
       "failed to load media config: no rows in result set"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t id = c.setup();
    auto st = scheduler_->RunNow(id);
    ASSERT_FALSE(st.has_value());
    if (c.errorStartsWith) {
      EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(st.error().text(), c.error);
    }
    // Callers tell failures apart by the error's kind: kBotNotScheduled goes with the failed jobs
    // and not with the failed loads, in step with the text prefix.
    EXPECT_EQ(st.error().is(scheduler::kBotNotScheduled), c.error.starts_with("bot not scheduled"));
    EXPECT_EQ(runs_.Started(id), 0);
    EXPECT_FALSE(scheduler_->JobOf(id).has_value());
  }
  auto st = scheduler_->RunNow(999);
  ASSERT_FALSE(st.has_value());
  // The kind survives the added "failed to load bot" text, so a caller can still recognise an
  // unknown id.
  EXPECT_TRUE(st.error().is(db::kNoRows));
}

// Whatever a run or a housekeeping task throws ends that run only: it is
// logged, RunNow returns it, and the bot's running mark is cleared, so that
// RunNow does not wait for ever and later firings are not skipped.
TEST_F(SchedulerTest, AnExceptionEndsTheRunNotTheProcess) {
  int64_t id = addBot("thrower", 1, true);
  std::atomic<int> tasks{0};
  // The task fires at second 30 and the bot at second 0, so each 30-second step of the clock
  // triggers just one of them.
  ASSERT_TRUE(scheduler_->AddTask("30 * * * * *", [&] {
                          if (++tasks == 1) throw 42;  // not even a std::exception
                        }).has_value());
  ASSERT_TRUE(scheduler_->Start().has_value());
  runs_.Throw(true);
  clock_.Advance(30s);  // 10:01:00
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Run failed with an exception") == 1; }));
  auto failed = logs_.With("Run failed with an exception")[0];
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["bot_id"], id);
  EXPECT_EQ(failed["error"], "number out of range");
  // The log entry alone does not show that the job has ended; the running count falling back to 0
  // does.
  ASSERT_TRUE(WaitFor([&] { return scheduler_->timer().RunningJobs() == 0; }));

  auto st = scheduler_->RunNow(id);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "run failed: number out of range");
  EXPECT_TRUE(st.error().is(kRunException));
  EXPECT_EQ(runs_.Started(id), 2);

  clock_.Advance(30s);  // 10:01:30: the task throws, then runs again a minute on
  // Three entries by now: the timed run, the RunNow that also returned its error, and the task.
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Run failed with an exception") == 3; }));
  auto task = logs_.With("Run failed with an exception")[2];
  EXPECT_EQ(task["error"], "unknown exception");
  // A task belongs to no bot, so its entry carries no id.
  EXPECT_FALSE(task.contains("bot_id"));

  runs_.Throw(false);
  clock_.Advance(30s);  // 10:02:00
  // The third start shows that the two failed runs left no running mark behind; with one, this
  // firing would have been skipped.
  ASSERT_TRUE(WaitFor([&] { return runs_.Started(id) == 3; }));
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return tasks == 2; }));
  ASSERT_TRUE(scheduler_->RunNow(id).has_value());
  EXPECT_EQ(runs_.Started(id), 4);
  EXPECT_EQ(logs_.Count("Previous run still in progress, skipping"), 0u);
  EXPECT_EQ(logs_.Count("Run failed with an exception"), 3u);
}

// With the run pool saturated a bot has at most one firing waiting: a later
// one is skipped with the warning, so no backlog drains as a burst of posts.
TEST_F(SchedulerTest, ABotHasOneFiringWaitingAtMost) {
  useOneRunThread();
  int64_t held = addBot("held", 1, true);
  int64_t queued = addBot("queued", 1, true);
  ASSERT_TRUE(scheduler_->Start().has_value());
  runs_.Hold();
  clock_.Advance(30s);  // 10:01: held runs, queued waits
  ASSERT_TRUE(WaitFor([&] { return runs_.Inside() == 1; }));
  for (int minute = 2; minute <= 3; ++minute) {
    clock_.Advance(1min);
    // Waits until the timer has handled this minute before the clock moves again. Two quick steps
    // could otherwise be taken as one, and the number of skips would be wrong.
    ASSERT_TRUE(WaitFor([&] { return nextFiring(held) == LocalTime(2026, 6, 10, 10, minute + 1, 0); }));
  }
  // 10:02 queued held's next firing (its run holds a thread, none waits) and
  // skipped queued's; 10:03 skipped both.
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Previous run still in progress, skipping") == 3; }));
  auto skips = logs_.With("Previous run still in progress, skipping");
  EXPECT_EQ(skips[0]["bot_id"], queued);
  // One waiting firing for each bot, although three more were due.
  EXPECT_EQ(scheduler_->timer().WaitingFirings(), 2u);
  runs_.Open();
  ASSERT_TRUE(WaitFor([&] { return runs_.Started(queued) == 1 && runs_.Started(held) == 2; }));
  ASSERT_TRUE(WaitFor([&] {
    return scheduler_->timer().WaitingFirings() == 0 && scheduler_->timer().RunningJobs() == 0;
  }));
  // Checked again once nothing waits or runs, so a late extra run would show up here.
  EXPECT_EQ(runs_.Started(queued), 1);
  EXPECT_EQ(runs_.Started(held), 2);
}

// A bot's firing that waits for a run thread goes with the bot's job when
// the bot is unscheduled (disabled or deleted), and stays, with the new
// settings, when the bot is scheduled again (its settings saved).
TEST_F(SchedulerTest, AWaitingFiringGoesWithItsBotAndStaysWhenRescheduled) {
  useOneRunThread();
  struct Case {
    const char* name;
    std::function<void(int64_t)> change;
    int runs;
  };
  // `runs` is how often the bot may run once the thread is free: 0 if the change took its job
  // away, 1 if the job was replaced. A reschedule that fails counts as taking it away, since the
  // old job goes first.
  const Case kCases[] = {
      {"unscheduled", [&](int64_t id) { scheduler_->UnscheduleBot(id); }, 0},
      {"settings saved",
       [&](int64_t id) {
         ASSERT_TRUE(scheduler_->UpdateBotSchedule(botRecord(id, "changed", 1, R"(["new"])")).has_value());
       },
       1},
      {"scheduled again",
       [&](int64_t id) { ASSERT_TRUE(scheduler_->ScheduleBot(botRecord(id, "changed", 1, R"(["new"])")).has_value()); },
       1},
      {"a reschedule that fails", [&](int64_t id) { (void)scheduler_->UpdateBotSchedule(botRecord(id, "bad", 0)); }, 0},
  };
  // Added before the others so that it takes the only run thread; the wait below confirms that it
  // is the one inside.
  int64_t blocker = addBot("blocker", 1, true);
  std::vector<int64_t> ids;
  for (const auto& c : kCases) ids.push_back(addBot(c.name, 1, true, R"(["old"])"));
  ASSERT_TRUE(scheduler_->Start().has_value());
  runs_.Hold();
  clock_.Advance(30s);  // 10:01: the blocker runs, the others wait
  ASSERT_TRUE(WaitFor([&] { return runs_.Inside() == 1 && runs_.Started(blocker) == 1; }));
  ASSERT_EQ(scheduler_->timer().WaitingFirings(), ids.size());
  // The changes are made while the firings still wait. After Open they might already have run with
  // the old settings.
  for (size_t i = 0; i < ids.size(); ++i) kCases[i].change(ids[i]);
  runs_.Open();
  ASSERT_TRUE(WaitFor([&] {
    return scheduler_->timer().WaitingFirings() == 0 && scheduler_->timer().RunningJobs() == 0;
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(runs_.Started(ids[i]), kCases[i].runs);
    if (kCases[i].runs > 0) {
      // The firing was queued while the tag was "old", so a run with "new" shows that settings are
      // taken from the bot's current job and not from the moment of queueing.
      EXPECT_EQ(runs_.Last(ids[i]).hashtags, std::vector<std::string>{"new"});
    }
  }
}

// An upload that holds its caller until the test releases it, as a slow
// media server would.
class HeldUploader final : public media::upload::MediaUploader {
 public:
  using MediaUploader::UploadFile;
  // Overriding one overload hides the base's others; the using declaration brings them back, and
  // the test's four-argument call depends on it.
  Result<media::upload::UploadResult> UploadFile(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, const Context&) const override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // Waiting gives up the mutex, so Inside and Release can take it meanwhile. Since the flag
    // stays set, an upload that begins after Release passes straight through.
    cv_.wait(lock, [this] { return released_; });
    --inside_;
    return media::upload::UploadResult{"https://media.example/held.png", "held"};
  }
  Status DeleteFile(const std::string&, const std::string&) const override { return {}; }
  Result<media::upload::ProbeAnswer> Probe(const std::string&, const Context&) const override {
    return media::upload::ProbeAnswer{};
  }
  std::unique_ptr<media::upload::MediaUploader> WithCustomURL(const std::string&,
                                                              media::upload::AddressFilter) const override {
    return nullptr;
  }

  int Inside() const {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Mutable because UploadFile is const in the interface yet has to lock, signal and count.
  // `released_` is changed only by Release, which is not const.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int inside_ = 0;
  bool released_ = false;
};

// Stop while a run is inside its upload: Stop waits for the run, which ends
// normally, and returns; the timer fires nothing after it.
TEST_F(SchedulerTest, StopDuringAnUploadWaitsForTheRunAndReturns) {
  HeldUploader uploader;
  std::atomic<int> uploads{0};
  std::atomic<bool> runEnded{false};
  // The fixture's scheduler gives way to one whose run function uploads. That function refers to
  // locals of this test, so its runs must be over before the test returns; the Stop further down
  // sees to that.
  scheduler_->Stop();
  scheduler_ = Scheduler::New(*database_, logs_.logger(), (dir_ / "content").string(), (dir_ / "archive").string(),
                              [&](const BotJob& j) {
                                ++uploads;
                                auto r = uploader.UploadFile(j.contentDir + "/a.png", "", "", j.bot.Pubkey);
                                EXPECT_TRUE(r.has_value());
                                runEnded = true;
                              },
                              {.MaxConcurrentRuns = 4, .clock = &clock_});
  addBot("uploading", 1, true);
  ASSERT_TRUE(scheduler_->Start().has_value());
  clock_.Advance(30s);  // 10:01: the run starts its upload
  ASSERT_TRUE(WaitFor([&] { return uploader.Inside() == 1; }));

  std::atomic<bool> stopped{false};
  std::atomic<pid_t> stopThread{0};
  std::thread stopper([&] {
    stopThread = testing::CurrentThreadID();
    scheduler_->Stop();
    stopped = true;
  });
  // Ends in either outcome, Stop returned or its thread blocked, so that a Stop that does not wait
  // is reported by the next check and not as a timeout.
  ASSERT_TRUE(WaitFor([&] { return stopped || (stopThread != 0 && testing::ThreadBlocked(stopThread)); }));
  EXPECT_FALSE(stopped) << "Stop returned while the run was still uploading";
  uploader.Release();
  stopper.join();
  EXPECT_TRUE(runEnded);
  EXPECT_EQ(uploader.Inside(), 0);
  // Stop has joined the timer thread: a later minute can not fire.
  clock_.Advance(5min);
  // Five more minutes on the clock would have meant further uploads if the timer were still alive.
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(logs_.Count("Run failed with an exception"), 0u);
}

// ---- schedules ----

constexpr std::string_view kWeekdaysBerlin =
    R"({"times":["09:00","18:30"],"days":[1,2,3,4,5],"timezone":"Europe/Berlin"})";

TimePoint utc(int y, int mo, int d, int h, int mi) { return LocalTime(y, mo, d, h, mi, 0); }  // TZ is UTC here

// Adds bots that follow a schedule of times, days and zone, with optional jitter, to the fixture
// above.
class ScheduleTest : public SchedulerTest {
 protected:
  // The interval of 60 is set on purpose: firings that follow the schedule's times show that the
  // interval is ignored when a schedule is present.
  models::Bot scheduledBot(int64_t id, std::string_view schedule, int64_t jitter = 0) {
    models::Bot b = botRecord(id, "sched" + std::to_string(id), 60);
    b.PostConfig->Schedule = std::string(schedule);
    b.PostConfig->JitterMinutes = jitter;
    return b;
  }
  // Moves the clock to the bot's next firing and waits for its run.
  void fireNext(int64_t id) {
    // The count is read before the clock moves, or a quick run could already be included in it and
    // the wait would never end.
    const int before = runs_.Started(id);
    clock_.Set(nextFiring(id));
    ASSERT_TRUE(WaitFor([&] { return runs_.Started(id) == before + 1; }));
  }

  testing::ZoneFolder zones_;
};

TEST_F(ScheduleTest, TimesOnWeekdaysInTheZoneReplaceTheInterval) {
  ASSERT_TRUE(scheduler_->Start().has_value());
  // Wednesday 2026-06-10, 10:00:30 UTC: 12:00 in Berlin (summer time).
  ASSERT_TRUE(scheduler_->ScheduleBot(scheduledBot(1, kWeekdaysBerlin)).has_value());
  auto logged = logs_.With("Bot scheduled successfully");
  ASSERT_EQ(logged.size(), 1u);
  // For a bot with a schedule the log shows the stored JSON, where an interval bot shows its cron
  // text.
  EXPECT_EQ(logged[0]["schedule"], kWeekdaysBerlin);

  // Berlin is two hours ahead of UTC in June, so 18:30 there is 16:30 UTC and 09:00 is 07:00 UTC.
  // The first 09:00 has already passed at 12:00 local time, so the list begins with the evening.
  const TimePoint kExpected[] = {
      utc(2026, 6, 10, 16, 30), utc(2026, 6, 11, 7, 0), utc(2026, 6, 11, 16, 30),
      utc(2026, 6, 12, 7, 0),   utc(2026, 6, 12, 16, 30),
      utc(2026, 6, 15, 7, 0),  // Friday evening to Monday morning: the weekend is left out
  };
  for (TimePoint expected : kExpected) {
    SCOPED_TRACE(std::chrono::system_clock::to_time_t(expected));
    // The timer sets the next time on its own thread, so it may not be there yet when the previous
    // run is seen to start.
    ASSERT_TRUE(WaitFor([&] { return nextFiring(1) == expected; }));
    EXPECT_EQ(scheduler_->NextRun(1), expected);
    fireNext(1);
  }
  EXPECT_EQ(runs_.Last(1).bot.PostConfig->Schedule, kWeekdaysBerlin);
}

// 2026-03-29 02:30 does not exist in Berlin and fires at 03:00 summer time;
// 2026-10-25 02:30 comes twice and fires once, at the first.
TEST_F(ScheduleTest, DaylightSavingChangesInBothDirections) {
  // The clock goes back from June before Start, so the timer sees only the March date when it
  // begins.
  clock_.Set(utc(2026, 3, 28, 12, 0));
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleBot(scheduledBot(1, R"({"times":["02:30"],"timezone":"Europe/Berlin"})")).has_value());
  // Clocks go from 02:00 to 03:00 at 01:00 UTC, so 03:00 summer time is 01:00 UTC. The day after,
  // 02:30 exists again and is 00:30 UTC.
  EXPECT_EQ(nextFiring(1), utc(2026, 3, 29, 1, 0));
  fireNext(1);
  ASSERT_TRUE(WaitFor([&] { return nextFiring(1) == utc(2026, 3, 30, 0, 30); }));

  // Off while the clock moves on, so that the spring job does not fire on the way.
  scheduler_->UnscheduleBot(1);
  clock_.Set(utc(2026, 10, 24, 12, 0));
  ASSERT_TRUE(scheduler_->ScheduleBot(scheduledBot(1, R"({"times":["02:30"],"timezone":"Europe/Berlin"})")).has_value());
  // The first 02:30 is still summer time, two hours ahead, hence 00:30 UTC. A day later Berlin is
  // one hour ahead and the same local time is 01:30 UTC.
  EXPECT_EQ(nextFiring(1), utc(2026, 10, 25, 0, 30));
  fireNext(1);
  // The second 02:30 (01:30 UTC) is passed over: the next firing is the next day's.
  ASSERT_TRUE(WaitFor([&] { return nextFiring(1) == utc(2026, 10, 26, 1, 30); }));
  // One run in spring and one in autumn.
  EXPECT_EQ(runs_.Started(1), 2);
}

// The next run shown is the delayed instant the bot will post at: its
// schedule's time plus a whole number of minutes up to the jitter.
TEST_F(ScheduleTest, JitterDelaysFiringsAndNextRunShowsTheDelayedTime) {
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleBot(scheduledBot(1, R"({"times":["12:00","13:00"]})", 15)).has_value());
  models::Bot interval = botRecord(2, "interval", 60);
  interval.PostConfig->JitterMinutes = 30;
  ASSERT_TRUE(scheduler_->ScheduleBot(interval).has_value());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Moving the clock to one bot's firing can pass the other's as well, so both entries are read
    // afresh on each pass.
    for (int64_t id : {1, 2}) {
      auto entry = scheduler_->timer().Entry(*scheduler_->JobOf(id));
      ASSERT_TRUE(entry && scheduler_->NextRun(id));
      EXPECT_EQ(*scheduler_->NextRun(id), entry->Next);
      // `Rule` is the time the schedule asks for and `Next` the time after jitter. For a rule time
      // of 12:00 and a jitter of 15, `Next` lies between 12:00 and 12:15, both included.
      const auto delay = entry->Next - entry->Rule;
      EXPECT_GE(delay, 0min);
      EXPECT_LE(delay, id == 1 ? 15min : 30min);
      EXPECT_EQ(std::chrono::system_clock::to_time_t(entry->Next) % 60, 0);
      // If the delay were carried into the next rule time, the schedule would drift off the hour
      // after a few firings.
      EXPECT_EQ(std::chrono::system_clock::to_time_t(entry->Rule) % 3600, 0) << "rule times stay on the hour";
    }
    fireNext(i % 2 == 0 ? 1 : 2);
  }
}

TEST_F(ScheduleTest, AScheduleThatCannotBeFollowedLeavesNoJob) {
  int64_t id = addBot("lost", 60, true);
  // Written straight into the row, since addBot leaves the schedule unset.
  ASSERT_TRUE(database_->Exec("UPDATE post_config SET schedule = ? WHERE bot_id = ?",
                              {R"({"times":["09:00"],"timezone":"Mars/Olympus"})", id}).has_value());
  ASSERT_TRUE(scheduler_->Start().has_value());
  // The valid interval of 60 is not used as a fallback: a schedule with an unknown zone leaves the
  // bot without a job, while Start itself succeeds.
  EXPECT_FALSE(scheduler_->JobOf(id).has_value());
  auto failed = logs_.With("Failed to schedule bot");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "failed to schedule bot: unknown time zone: Mars/Olympus");
}

TEST_F(ScheduleTest, UpcomingFiringsAndTheirDates) {
  models::PostConfig every15;
  every15.IntervalMinutes = 15;
  models::PostConfig never;
  // Each config is copied out of a temporary bot, so the references held by the cases below stay
  // valid.
  models::PostConfig berlin = *scheduledBot(1, kWeekdaysBerlin, 30).PostConfig;
  models::PostConfig sydney = *scheduledBot(1, R"({"times":["09:00"],"timezone":"Australia/Sydney"})").PostConfig;
  models::PostConfig lost = *scheduledBot(1, R"({"times":["09:00"],"timezone":"Mars/Olympus"})").PostConfig;
  const TimePoint from = clock_.Now();  // Wednesday 2026-06-10 10:00:30 UTC

  EXPECT_EQ(UpcomingFirings(every15, from, 3), (std::vector<TimePoint>{utc(2026, 6, 10, 10, 15), utc(2026, 6, 10, 10, 30),
                                                                       utc(2026, 6, 10, 10, 45)}));
  EXPECT_TRUE(UpcomingFirings(never, from, 3).empty()) << "an interval of 0 never fires";
  EXPECT_TRUE(UpcomingFirings(lost, from, 3).empty());
  EXPECT_TRUE(UpcomingFirings(every15, from, 0).empty());
  // Without jitter, strictly after `from`, in the zone, weekdays only.
  EXPECT_EQ(UpcomingFirings(berlin, utc(2026, 6, 12, 16, 30), 2),
            (std::vector<TimePoint>{utc(2026, 6, 15, 7, 0), utc(2026, 6, 15, 16, 30)}));
  // Ten firings at two a day reach past the weekend, which must not cut the list short.
  EXPECT_EQ(UpcomingFirings(berlin, from, 10).size(), 10u);

  struct Case {
    const char* name;
    const models::PostConfig& post;
    TimePoint t;
    const char* date;
  } const kCases[] = {
      {"no schedule: UTC", every15, utc(2026, 6, 10, 23, 59), "2026-06-10"},
      {"Sydney is a day ahead", sydney, utc(2026, 6, 10, 20, 0), "2026-06-11"},
      {"Berlin before its midnight", berlin, utc(2026, 12, 31, 22, 59), "2026-12-31"},
      {"Berlin after its midnight", berlin, utc(2026, 12, 31, 23, 0), "2027-01-01"},
      {"an unknown zone counts as UTC", lost, utc(2026, 6, 10, 23, 0), "2026-06-10"},
  };
  // The date is the one in the schedule's zone. 20:00 UTC is 06:00 the next morning in Sydney, and
  // in December 23:00 UTC is midnight in Berlin, which also turns the year. An unknown zone still
  // gives a date here, while UpcomingFirings returns nothing for it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FiringDate(c.post, c.t), c.date);
  }
}

}  // namespace
}  // namespace orvanta::scheduler
