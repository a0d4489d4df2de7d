// The timer service: entries with ids, each driven by a schedule (a cron
// expression or another Schedule) and fired by one timer thread that
// sleeps until the next firing, their jobs run on a bounded pool of run
// threads; an entry has at most one firing waiting for a thread. Owned by
// the Scheduler; every method is safe to call from any thread, also while
// the timer runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "timer/cron.h"
#include "timer/schedule.h"

namespace orvanta::timer {

// The time source of the timer, replaceable so that tests can drive it.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on `cv`, whose mutex `lock` holds, until `deadline` has come by
  // this clock or `cv` is notified; it may also return early. The mutex is
  // held again on return. Callers re-check their own state (and the time)
  // after every return.
  virtual void WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) = 0;
};

// The system's wall clock. Stateless.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) override;
};

using EntryID = int64_t;
using Job = std::function<void()>;
// A job told which firing it runs: the schedule's time of it, before its
// delay, the same on every timer that follows the same schedule.
using FiringJob = std::function<void(Clock::TimePoint firing)>;

struct TimerEntry {
  EntryID ID = 0;
  Clock::TimePoint Next;  // the next firing; the zero time before Start
  FiringJob Run;
  Clock::TimePoint Rule;  // the schedule's time of the next firing, before its delay (see Add)
};

class Timer {
 public:
  // `maxConcurrentRuns` (at least 1) bounds the run threads; due jobs beyond
  // it wait in firing order for a free thread. `clock` is borrowed and must
  // outlive the timer; nullptr means the system clock.
  explicit Timer(size_t maxConcurrentRuns, Clock* clock = nullptr);
  ~Timer();  // Stop()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Registers `job` under a six-field expression (CronSchedule::Parse's
  // errors unchanged). Ids are never reused. A firing of the entry that
  // comes due while its previous firing still waits for a run thread is
  // skipped: `skipped`, if set, is called for it on the timer thread, with
  // no lock held. A job that throws ends there and its thread goes on; jobs
  // that must report an exception catch it themselves (the scheduler's do).
  Result<EntryID> AddFunc(std::string_view expression, Job job, Job skipped = {}) EXCLUDES(mu_);
  EntryID Add(const CronSchedule& schedule, Job job, Job skipped = {}) EXCLUDES(mu_);
  // An entry driven by any schedule (non-null), each firing delayed by a
  // random whole number of minutes from 0 to `jitter` after the schedule's
  // time, drawn anew per firing. The schedule's next time is taken from the
  // current one, never from the delayed instant, so the delays do not add
  // up; schedule times that pass while a delayed firing waits are left out.
  EntryID Add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, Job job, Job skipped = {})
      EXCLUDES(mu_);
  // The same with a job that is given the schedule's time of each firing.
  EntryID Add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job,
              Job skipped = {}) EXCLUDES(mu_);
  // Gives the entry a new schedule and new callbacks under the same id; its
  // next firing is computed afresh. A firing that already waits for a run
  // thread stays and runs the new job, so a bot rescheduled while its firing
  // waits still posts that minute, with its new settings. False (and nothing
  // done) for an unknown id.
  bool Update(EntryID id, const CronSchedule& schedule, Job job, Job skipped = {}) EXCLUDES(mu_);
  // The same for any schedule with a delay. A schedule time not yet fired
  // whose delay window is still open when the entry changes is kept, so
  // changing a bot's settings while its firing is delayed does not lose it.
  bool Update(EntryID id, std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, Job job,
              Job skipped = {}) EXCLUDES(mu_);
  // A firing already waiting keeps its own schedule time.
  bool Update(EntryID id, std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job,
              Job skipped = {}) EXCLUDES(mu_);
  // Removes the entry for good: it fires no more and a firing of it that
  // waits for a run thread is dropped; a job already running goes on. An
  // unknown id is ignored.
  void Remove(EntryID id) EXCLUDES(mu_);
  // Every entry, in id order; one entry by id.
  std::vector<TimerEntry> Entries() const EXCLUDES(mu_);
  std::optional<TimerEntry> Entry(EntryID id) const EXCLUDES(mu_);

  // Starts the timer thread (entries registered before fire from now on).
  // Only the first call does anything.
  void Start() EXCLUDES(mu_);
  // Stops firing and drops waiting firings, then waits for running jobs to
  // end. The timer does not start again.
  void Stop() EXCLUDES(mu_);
  // Stop for the end of the process: stops firing and drops waiting
  // firings at once, then waits up to `bound` for running jobs to end.
  // Returns how many were still running then (0: all ended, the timer is
  // stopped as by Stop; otherwise their threads are left running).
  size_t Drain(std::chrono::milliseconds bound) EXCLUDES(mu_);

  // The current time of the timer's clock.
  Clock::TimePoint Now() const { return clock_.Now(); }

  // Run threads started so far (they stay until Stop), jobs running now and
  // firings waiting for a run thread.
  size_t RunThreads() const EXCLUDES(mu_);
  size_t RunningJobs() const EXCLUDES(mu_);
  size_t WaitingFirings() const EXCLUDES(mu_);

 private:
  struct Item {
    std::shared_ptr<const Schedule> schedule;
    std::chrono::minutes jitter{0};
    Clock::TimePoint next;  // rule plus this firing's delay
    FiringJob job;
    Job skipped;
    Clock::TimePoint rule{};   // the schedule's time of the next firing
    // Schedule times up to here are done with: fired, or past when the entry
    // began to count (Add or Start).
    Clock::TimePoint done{};
    bool waiting = false;    // a firing of this entry is in waiting_
  };

  void timerLoop() EXCLUDES(mu_);
  void runLoop() EXCLUDES(mu_);
  // The entry's next firing: the schedule's first time after `from`, plus a
  // delay drawn for it.
  void reschedule(EntryID id, Item& item, Clock::TimePoint from) REQUIRES(mu_);
  EntryID add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job, Job skipped)
      EXCLUDES(mu_);
  void stopFiring() EXCLUDES(mu_);
  void joinThreads() EXCLUDES(mu_);

  // Constant after construction.
  const size_t maxRuns_;
  SystemClock systemClock_;
  Clock& clock_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  CondVar timerCv_;  // entries changed, or stopping
  CondVar runCv_;    // firings waiting, or stopping
  std::map<EntryID, Item> entries_ GUARDED_BY(mu_);
  std::set<std::pair<Clock::TimePoint, EntryID>> queue_ GUARDED_BY(mu_);  // next firings, earliest first
  // A due firing waiting for a run thread: its entry and its schedule time.
  struct Waiting {
    EntryID id = 0;
    Clock::TimePoint firing;
  };
  // Entries with a due firing waiting for a run thread, in firing order.
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  EntryID nextID_ GUARDED_BY(mu_) = 1;
  std::mt19937_64 random_ GUARDED_BY(mu_){std::random_device{}()};  // the delays
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t busy_ GUARDED_BY(mu_) = 0;
  std::thread timerThread_ GUARDED_BY(mu_);
  std::vector<std::thread> runThreads_ GUARDED_BY(mu_);
};

}  // namespace orvanta::timer
