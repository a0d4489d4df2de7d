// The cron parser, its firing times in local time, and the timer service
// driven by a hand-set clock.
#include "timer/cron.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "timer/timer.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace orvanta::timer {
namespace {

using ::orvanta::testing::WaitFor;

using namespace std::chrono_literals;
using orvanta::testing::LocalTime;
using orvanta::testing::ManualClock;
using TimePoint = CronSchedule::TimePoint;

// Sets the process's zone for one test; POSIX rules need no zone files.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct tm local(TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm out {};
  localtime_r(&tt, &out);
  return out;
}

std::vector<TimePoint> firings(const CronSchedule& s, TimePoint from, size_t n) {
  std::vector<TimePoint> out;
  for (TimePoint t = from; out.size() < n;) {
    t = s.Next(t);
    out.push_back(t);
  }
  return out;
}

TEST(CronParse, ErrorsNameThePartThatFailed) {
  struct Case {
    const char* name;
    const char* expression;
    const char* error;
  };
  const Case kCases[] = {
      {"zero step", "0 */0 * * * *", "step of range should be a positive number: */0"},
      {"negative step", "0 */-5 * * * *", "negative number (-5) not allowed: -5"},
      {"five fields", "0 * * * *", "expected exactly 6 fields, found 5: 0 * * * *"},
      {"seven fields", "0 0 * * * * *", "expected exactly 6 fields, found 7: 0 0 * * * * *"},
      {"empty", "  ", "empty spec string"},
      {"second too big", "60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"day of month zero", "0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"backward range", "0 5-3 * * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"word", "0 every * * * *", "failed to parse int from every"},
      {"empty list item", "0 1,,2 * * * *", "failed to parse int from "},
      {"two hyphens", "0 1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"two slashes", "0 */2/3 * * * *", "too many slashes: */2/3"},
      {"huge step", "0 */99999999999 * * * *", "failed to parse int from 99999999999"},
      {"day of week seven", "0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = CronSchedule::Parse(c.expression);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// The expressions the scheduler builds, "0 */N * * * *": at second 0 of the
// minutes 0, N, 2N, ... of every hour; N of 60 and more fires hourly.
TEST(CronNext, IntervalFiringTable) {
  ZoneScope zone(kBerlin);
  struct Case {
    int interval;
    std::vector<int> minutes;  // the firings' minutes from 10:00:00 on, exclusive
  };
  const Case kCases[] = {
      {1, {1, 2, 3, 4, 5}},
      {2, {2, 4, 6}},
      {7, {7, 14, 21, 28, 35, 42, 49, 56, 0, 7}},
      {45, {45, 0, 45, 0}},
      {59, {59, 0, 59}},
      {60, {0, 0, 0}},
      {90, {0, 0}},
      {1440, {0, 0}},
  };
  const TimePoint start = LocalTime(2026, 6, 10, 10, 0, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE("interval " + std::to_string(c.interval));
    auto s = CronSchedule::Parse("0 */" + std::to_string(c.interval) + " * * * *");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto got = firings(*s, start, c.minutes.size());
    TimePoint prev = start;
    for (size_t i = 0; i < got.size(); ++i) {
      struct tm t = local(got[i]);
      EXPECT_EQ(t.tm_sec, 0) << "firing " << i;
      EXPECT_EQ(t.tm_min, c.minutes[i]) << "firing " << i;
      EXPECT_GT(got[i], prev);
      EXPECT_LE(got[i] - prev, 1h) << "never more than an hour between firings";
      prev = got[i];
    }
  }
}

TEST(CronNext, ListsRangesStepsAndDays) {
  ZoneScope zone(kBerlin);
  struct Case {
    const char* name;
    const char* expression;
    TimePoint from;
    std::vector<TimePoint> want;
  };
  const Case kCases[] = {
      {"list and stepped range", "15,45 10-20/5 9 * * *", LocalTime(2026, 6, 10, 9, 12, 0),
       {LocalTime(2026, 6, 10, 9, 15, 15), LocalTime(2026, 6, 10, 9, 15, 45), LocalTime(2026, 6, 10, 9, 20, 15),
        LocalTime(2026, 6, 10, 9, 20, 45), LocalTime(2026, 6, 11, 9, 10, 15)}},
      {"N/step runs to the maximum", "0 50/4 * * * *", LocalTime(2026, 6, 10, 9, 55, 0),
       {LocalTime(2026, 6, 10, 9, 58, 0), LocalTime(2026, 6, 10, 10, 50, 0)}},
      // 2026-06-10 is a Wednesday.
      {"weekdays only", "0 0 8 * * 1-5", LocalTime(2026, 6, 11, 9, 0, 0),
       {LocalTime(2026, 6, 12, 8, 0, 0), LocalTime(2026, 6, 15, 8, 0, 0)}},
      {"day of month or day of week", "0 0 0 1 * 1", LocalTime(2026, 6, 26, 0, 0, 0),
       {LocalTime(2026, 6, 29, 0, 0, 0), LocalTime(2026, 7, 1, 0, 0, 0), LocalTime(2026, 7, 6, 0, 0, 0)}},
      {"day of month with a starred week day", "0 0 0 31 * *", LocalTime(2026, 4, 1, 0, 0, 0),
       {LocalTime(2026, 5, 31, 0, 0, 0), LocalTime(2026, 7, 31, 0, 0, 0)}},
      {"month and year wrap", "0 0 0 1 1 *", LocalTime(2026, 6, 10, 0, 0, 0), {LocalTime(2027, 1, 1, 0, 0, 0)}},
      {"from within a second", "* * * * * *", LocalTime(2026, 6, 10, 9, 0, 0) + 400ms,
       {LocalTime(2026, 6, 10, 9, 0, 1), LocalTime(2026, 6, 10, 9, 0, 2)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = CronSchedule::Parse(c.expression);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(firings(*s, c.from, c.want.size()), c.want);
  }
}

TEST(CronNext, ImpossibleDateNeverFires) {
  auto s = CronSchedule::Parse("0 0 0 30 2 *");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Next(std::chrono::system_clock::now()), TimePoint::max());
}

// Across daylight-saving changes the firings stay on local minute marks and
// none is doubled or lost in absolute time.
TEST(CronNext, DaylightSavingChanges) {
  ZoneScope zone(kBerlin);
  auto half = CronSchedule::Parse("0 */30 * * * *");
  ASSERT_TRUE(half.has_value());
  // 2026-03-29: 02:00 CET becomes 03:00 CEST.
  auto spring = firings(*half, LocalTime(2026, 3, 29, 0, 50, 0), 4);
  for (size_t i = 1; i < spring.size(); ++i) EXPECT_EQ(spring[i] - spring[i - 1], 30min) << i;
  EXPECT_EQ(local(spring[2]).tm_hour, 3);
  EXPECT_EQ(local(spring[2]).tm_min, 0);

  // 2026-10-25: 03:00 CEST becomes 02:00 CET; hour 2 comes twice.
  auto hourly = CronSchedule::Parse("0 0 * * * *");
  ASSERT_TRUE(hourly.has_value());
  auto autumn = firings(*hourly, LocalTime(2026, 10, 25, 0, 30, 0), 4);
  for (size_t i = 1; i < autumn.size(); ++i) EXPECT_EQ(autumn[i] - autumn[i - 1], 1h) << i;
  for (auto t : autumn) EXPECT_EQ(local(t).tm_min, 0);

  // A local time that the change skips is not invented.
  auto skipped = CronSchedule::Parse("0 30 2 * * *");
  ASSERT_TRUE(skipped.has_value());
  TimePoint t = skipped->Next(LocalTime(2026, 3, 29, 0, 0, 0));
  EXPECT_EQ(local(t).tm_hour, 2);
  EXPECT_EQ(local(t).tm_min, 30);
}

TEST(CronNext, HalfHourZoneUsesLocalMinutes) {
  ZoneScope zone("IST-5:30");
  auto s = CronSchedule::Parse("0 0 * * * *");
  ASSERT_TRUE(s.has_value());
  TimePoint t = s->Next(LocalTime(2026, 6, 10, 10, 10, 0));
  EXPECT_EQ(t, LocalTime(2026, 6, 10, 11, 0, 0));
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&tt, &utc);
  EXPECT_EQ(utc.tm_min, 30);
}

// ---- the timer service ----

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class TimerTest : public ::testing::Test {
 protected:
  const TimePoint start_ = std::chrono::system_clock::from_time_t(1'800'000'000) + 30s;  // hh:mm:30 in UTC
  ManualClock clock_{start_};
  const TimePoint nextMinute_ = std::chrono::system_clock::from_time_t(1'800'000'060);
  ZoneScope zone_{"UTC0"};
};

TEST_F(TimerTest, FiresWhenTheClockGetsThereAndOnlyOncePerWake) {
  Timer timer(4, &clock_);
  std::atomic<int> runs{0};
  auto id = timer.AddFunc("0 * * * * *", [&] { ++runs; });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(timer.Entry(*id)->Next, TimePoint{}) << "no firing time before Start";
  timer.Start();
  ASSERT_EQ(timer.Entry(*id)->Next, nextMinute_);

  clock_.Set(nextMinute_ - 1s);
  clock_.Set(nextMinute_);
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  EXPECT_TRUE(WaitFor([&] { return timer.Entry(*id)->Next == nextMinute_ + 60s; }));

  // Ten minutes passing at once give one firing, not ten.
  clock_.Advance(10min);
  ASSERT_TRUE(WaitFor([&] { return timer.Entry(*id)->Next == nextMinute_ + 11min; }));
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  // The wake is handled (its entry's next time is set, above) and every
  // firing it dispatched has ended: with the clock standing still, the count
  // is final.
  ASSERT_TRUE(WaitFor([&] { return timer.RunningJobs() == 0 && timer.WaitingFirings() == 0; }));
  EXPECT_EQ(runs, 2);
  timer.Stop();
}

TEST_F(TimerTest, AddRemoveAndListWhileRunning) {
  Timer timer(4, &clock_);
  timer.Start();
  std::atomic<int> a{0}, b{0};
  auto idA = timer.AddFunc("0 * * * * *", [&] { ++a; });
  auto idB = timer.AddFunc("0 */2 * * * *", [&] { ++b; });
  ASSERT_TRUE(idA && idB);
  EXPECT_NE(*idA, *idB);
  auto entries = timer.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, *idA);
  EXPECT_EQ(entries[0].Next, nextMinute_) << "an entry added while running gets its time at once";
  ASSERT_TRUE(entries[1].Run);

  timer.Remove(*idA);
  timer.Remove(12345);  // unknown: ignored
  ASSERT_EQ(timer.Entries().size(), 1u);
  EXPECT_FALSE(timer.Entry(*idA).has_value());
  clock_.Advance(4min);
  ASSERT_TRUE(WaitFor([&] { return b == 1; }));
  timer.Stop();
  EXPECT_EQ(a, 0) << "a removed entry does not fire";

  auto bad = timer.AddFunc("0 */0 * * * *", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "step of range should be a positive number: */0");
}

// Due jobs beyond the pool wait in firing order and all run. An entry has at
// most one firing waiting: the next one is skipped (and its skip callback
// called) while the last still waits, but not while its job runs; the timer
// itself does not keep an entry's runs apart.
TEST_F(TimerTest, BoundedPoolRunsEveryDueJobInOrder) {
  // One run thread, so that the order in which jobs start is the order in
  // which they were taken.
  Timer timer(1, &clock_);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::vector<int> skipped(6, 0);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(timer.AddFunc(
                         "0 * * * * *",
                         [&, i] {
                           {
                             std::lock_guard lock(mu);
                             order.push_back(i);
                           }
                           gate.Wait();
                         },
                         [&, i] { ++skipped[i]; })  // on the timer thread only
                    .has_value());
  }
  timer.Start();
  clock_.Set(nextMinute_);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(timer.RunningJobs(), 1u);
  EXPECT_EQ(timer.RunThreads(), 1u);
  EXPECT_EQ(timer.WaitingFirings(), 5u);

  // The next minute comes while job 0 runs and 1 to 5 wait: only 0 is
  // queued again; 1 to 5 are skipped.
  clock_.Advance(1min);
  ASSERT_TRUE(WaitFor([&] { return timer.Entries()[0].Next == nextMinute_ + 2min; }));
  EXPECT_EQ(timer.WaitingFirings(), 6u);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 7;
  }));
  // Firings wait in order, so the next minute's six come after anything
  // still queued from before.
  clock_.Advance(1min);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 13;
  }));
  timer.Stop();
  EXPECT_EQ(timer.RunThreads(), 0u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(skipped, (std::vector<int>{0, 1, 1, 1, 1, 1}));
}

// A firing that waits for a run thread is dropped with its entry when the
// entry is removed for good, and kept when the entry is updated (a bot
// rescheduled at that moment does not lose its minute), running the new job.
TEST_F(TimerTest, RemoveDropsAWaitingFiringUpdateKeepsIt) {
  Timer timer(1, &clock_);
  Gate gate;
  std::atomic<int> removed{0}, oldJob{0}, newJob{0};
  ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] { gate.Wait(); }).has_value());
  EntryID gone = *timer.AddFunc("0 * * * * *", [&] { ++removed; });
  EntryID updated = *timer.AddFunc("0 * * * * *", [&] { ++oldJob; });
  timer.Start();
  clock_.Set(nextMinute_);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
  ASSERT_EQ(timer.WaitingFirings(), 2u);
  timer.Remove(gone);
  EXPECT_FALSE(timer.Entry(gone).has_value());
  EXPECT_EQ(timer.WaitingFirings(), 1u);
  EXPECT_TRUE(timer.Update(updated, *CronSchedule::Parse("0 */5 * * * *"), [&] { ++newJob; }));
  EXPECT_EQ(timer.Entry(updated)->Next, nextMinute_ + 4min) << "the next firing follows the new schedule";
  EXPECT_FALSE(timer.Update(gone, *CronSchedule::Parse("0 * * * * *"), [] {}));
  gate.Open();
  // One run thread takes firings in order: the removed entry's came first.
  ASSERT_TRUE(WaitFor([&] { return newJob == 1; }));
  timer.Stop();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(oldJob, 0);
}

// A job that throws ends there; its run thread and the timer go on.
TEST_F(TimerTest, AJobThatThrowsDoesNotEndItsThread) {
  Timer timer(1, &clock_);
  std::atomic<int> runs{0};
  ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] {
                     ++runs;
                     throw std::out_of_range("number out of range");
                   }).has_value());
  timer.Start();
  clock_.Set(nextMinute_);
  ASSERT_TRUE(WaitFor([&] { return runs == 1 && timer.RunningJobs() == 0; }));
  clock_.Advance(1min);
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  timer.Stop();
  EXPECT_EQ(timer.RunThreads(), 0u);
}

TEST_F(TimerTest, StopLetsRunningJobsFinishAndDropsWaitingOnes) {
  Timer timer(1, &clock_);
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] {
                     ++runs;
                     gate.Wait();
                     std::this_thread::sleep_for(50ms);  // a Stop that did not wait would return meanwhile
                     finished = true;
                   }).has_value());
  ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] { ++runs; }).has_value());
  timer.Start();
  clock_.Set(nextMinute_);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1 && timer.WaitingFirings() == 1; }));
  // The job ends only once Stop has begun: Stop drops the waiting firing first.
  std::thread opener([&] {
    WaitFor([&] { return timer.WaitingFirings() == 0; });
    gate.Open();
  });
  timer.Stop();
  EXPECT_TRUE(finished) << "Stop returned before the running job ended";
  EXPECT_EQ(runs, 1) << "the waiting firing was dropped";
  opener.join();
}

// The end of a process: no firing after Drain begins, a running job gets
// the bound to finish, and one that outlasts it is counted and left running.
TEST_F(TimerTest, DrainWaitsForRunningJobsUpToTheBound) {
  struct Case {
    const char* name;
    bool finishes;  // the job ends while Drain waits
    size_t left;
  } const kCases[] = {{"the job ends in time", true, 0}, {"the job outlasts the bound", false, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock{start_};
    Gate gate;
    std::atomic<int> runs{0};
    Timer timer(2, &clock);
    ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] {
                       ++runs;
                       gate.Wait();
                     }).has_value());
    timer.Start();
    clock.Set(nextMinute_);
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
    std::thread opener;
    if (c.finishes) {
      opener = std::thread([&] {
        std::this_thread::sleep_for(20ms);  // Drain is waiting by now, or soon
        gate.Open();
      });
    }
    EXPECT_EQ(timer.Drain(c.finishes ? std::chrono::milliseconds(30s) : 50ms), c.left);
    clock.Advance(5min);  // nothing fires any more
    gate.Open();
    if (opener.joinable()) opener.join();
    timer.Stop();  // joins the job left running
    EXPECT_EQ(runs, 1);
  }
}

// A delayed entry: every firing lands a whole number of minutes, 0 to the
// jitter, after its schedule's time, each schedule time fires once, and the
// schedule's times stay on their grid however long the delays were.
TEST_F(TimerTest, JitterDelaysEachFiringWithinItsBoundWithoutDrift) {
  Timer timer(2, &clock_);
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<TimePoint> ranAt;
  auto schedule = std::make_shared<CronSchedule>(*CronSchedule::Parse("0 */10 * * * *"));
  EntryID id = timer.Add(schedule, 7min, [&] {
    std::lock_guard lock(mu);
    ranAt.push_back(clock_.Now());
    ++runs;
  });
  timer.Start();
  std::vector<int64_t> delays;
  TimePoint expectedRule = schedule->Next(start_);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFor([&] { return timer.Entry(id)->Rule == expectedRule; }));
    const TimerEntry e = *timer.Entry(id);
    const auto delay = e.Next - e.Rule;
    ASSERT_GE(delay, 0min);
    ASSERT_LE(delay, 7min);
    ASSERT_EQ(delay % 1min, 0min) << "a whole number of minutes";
    delays.push_back(std::chrono::duration_cast<std::chrono::minutes>(delay).count());
    clock_.Set(e.Next - 1s);
    clock_.Set(e.Next);
    ASSERT_TRUE(WaitFor([&] { return runs == i + 1; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(ranAt.back(), e.Next);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(ranAt.back()) % 60, 0) << "on a whole minute";
    expectedRule += 10min;  // the next schedule time, not ten minutes after the delayed one
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_NE(delays.front(), delays.back()) << "the delays are drawn, not fixed";
  timer.Stop();
}

// A change of an entry while its firing is delayed keeps that schedule time
// (drawing its delay again), rather than moving on to the next one; a time
// that has fired is not fired again.
TEST_F(TimerTest, UpdateDuringADelayKeepsThatFiring) {
  Timer timer(2, &clock_);
  std::atomic<int> runs{0};
  auto hourly = std::make_shared<CronSchedule>(*CronSchedule::Parse("0 0 * * * *"));
  EntryID id = timer.Add(hourly, 30min, [&] { ++runs; });
  timer.Start();
  const TimePoint rule = hourly->Next(start_);
  // Until the delay drawn is not 0, so that the schedule time passes first.
  while (timer.Entry(id)->Next == rule) ASSERT_TRUE(timer.Update(id, hourly, 30min, [&] { ++runs; }));
  clock_.Set(rule);
  ASSERT_TRUE(timer.Update(id, hourly, 30min, [&] { ++runs; }));
  EXPECT_EQ(timer.Entry(id)->Rule, rule);
  EXPECT_LE(timer.Entry(id)->Next, rule + 30min);

  clock_.Set(rule + 30min);
  ASSERT_TRUE(WaitFor([&] { return runs == 1 && timer.Entry(id)->Rule == rule + 1h; }));
  ASSERT_TRUE(timer.Update(id, hourly, 30min, [&] { ++runs; }));
  EXPECT_EQ(timer.Entry(id)->Rule, rule + 1h) << "the time that fired stays fired";
  timer.Stop();
  EXPECT_EQ(runs, 1);
}

// A job may be told the schedule's time of the firing it runs: the same on
// every timer that follows the schedule, whatever delay each drew and
// however long the firing waited for a run thread. A waiting firing keeps
// its time when its entry is updated and the schedule's next time passes.
TEST_F(TimerTest, AFiringJobIsToldItsScheduleTime) {
  Timer timer(1, &clock_);
  Gate gate;
  std::mutex mu;
  std::vector<std::pair<TimePoint, TimePoint>> delayed;  // told, ran at
  std::vector<TimePoint> waited;
  auto tenMinutes = std::make_shared<CronSchedule>(*CronSchedule::Parse("0 */10 * * * *"));
  EntryID id = timer.Add(tenMinutes, 7min, [&](TimePoint firing) {
    std::lock_guard lock(mu);
    delayed.emplace_back(firing, clock_.Now());
  });
  timer.Start();
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const TimerEntry e = *timer.Entry(id);
    clock_.Set(e.Next);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return delayed.size() == i + 1;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(delayed.back().first, e.Rule) << "the schedule's time, not the delayed one";
    EXPECT_EQ(delayed.back().second, e.Next);
  }
  timer.Remove(id);

  auto everyMinute = std::make_shared<CronSchedule>(*CronSchedule::Parse("0 * * * * *"));
  const TimePoint first = everyMinute->Next(clock_.Now());
  ASSERT_TRUE(timer.AddFunc("0 * * * * *", [&] { gate.Wait(); }).has_value());
  EntryID waiting = timer.Add(everyMinute, 0min, [&](TimePoint) { ADD_FAILURE() << "the job replaced ran"; });
  clock_.Set(first);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1 && timer.WaitingFirings() == 1; }));
  clock_.Set(first + 1min);  // the next time comes while the first still waits
  ASSERT_TRUE(WaitFor([&] { return timer.Entry(waiting)->Rule == first + 2min; }));
  ASSERT_TRUE(timer.Update(waiting, everyMinute, 0min, [&](TimePoint firing) {
    std::lock_guard lock(mu);
    waited.push_back(firing);
  }));
  gate.Open();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !waited.empty();
  }));
  timer.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(waited, std::vector<TimePoint>{first});
}

}  // namespace
}  // namespace orvanta::timer
