// The timer service: cron entries with ids, fired by one timer thread that
// sleeps until the next firing, their jobs run on a bounded pool of run
// threads; an entry has at most one firing waiting for a thread. Owned by
// the Scheduler; every method is safe to call from any thread, also while
// the timer runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "scheduler/cron.h"

namespace orvanta::scheduler {

// The time source of the timer, replaceable so that tests can drive it.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on `cv`, whose mutex `lock` holds, until `deadline` has come by
  // this clock or `cv` is notified; it may also return early. Callers re-check
  // their own state (and the time) after every return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) = 0;
};

// The system's wall clock. Stateless.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;
};

using EntryID = int64_t;
using Job = std::function<void()>;

struct TimerEntry {
  EntryID ID = 0;
  Clock::TimePoint Next;  // the next firing; the zero time before Start
  Job Run;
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
  Result<EntryID> AddFunc(std::string_view expression, Job job, Job skipped = {});
  EntryID Add(const CronSchedule& schedule, Job job, Job skipped = {});
  // Gives the entry a new schedule and new callbacks under the same id; its
  // next firing is computed afresh. A firing that already waits for a run
  // thread stays and runs the new job, so a bot rescheduled while its firing
  // waits still posts that minute, with its new settings. False (and nothing
  // done) for an unknown id.
  bool Update(EntryID id, const CronSchedule& schedule, Job job, Job skipped = {});
  // Removes the entry for good: it fires no more and a firing of it that
  // waits for a run thread is dropped; a job already running goes on. An
  // unknown id is ignored.
  void Remove(EntryID id);
  // Every entry, in id order; one entry by id.
  std::vector<TimerEntry> Entries() const;
  std::optional<TimerEntry> Entry(EntryID id) const;

  // Starts the timer thread (entries registered before fire from now on).
  // Only the first call does anything.
  void Start();
  // Stops firing and drops waiting firings, then waits for running jobs to
  // end. The timer does not start again.
  void Stop();

  // Run threads started so far (they stay until Stop), jobs running now and
  // firings waiting for a run thread.
  size_t RunThreads() const;
  size_t RunningJobs() const;
  size_t WaitingFirings() const;

 private:
  struct Item {
    CronSchedule schedule;
    Clock::TimePoint next;
    Job job;
    Job skipped;
    bool waiting = false;  // a firing of this entry is in waiting_
  };

  void timerLoop();
  void runLoop();
  void reschedule(EntryID id, Item& item, Clock::TimePoint now);  // caller holds mu_

  // Constant after construction.
  const size_t maxRuns_;
  SystemClock systemClock_;
  Clock& clock_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable timerCv_;  // entries changed, or stopping
  std::condition_variable runCv_;    // firings waiting, or stopping
  std::map<EntryID, Item> entries_;
  std::set<std::pair<Clock::TimePoint, EntryID>> queue_;  // next firings, earliest first
  std::deque<EntryID> waiting_;  // entries with a due firing waiting for a run thread, in firing order
  EntryID nextID_ = 1;
  bool started_ = false;
  bool stopping_ = false;
  size_t busy_ = 0;
  std::thread timerThread_;
  std::vector<std::thread> runThreads_;
};

}  // namespace orvanta::scheduler
