// A clock that tests drive by hand, for the timer service: Now() stands
// still until Set or Advance moves it, and moving it wakes every waiter so
// that firings due by the new time happen. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/mutex.h"
#include "timer/timer.h"

namespace orvanta::testing {

class ManualClock final : public timer::Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override;
  void WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) override;

  void Set(TimePoint t);
  void Advance(std::chrono::system_clock::duration d);

 private:
  struct Waiter {
    Mutex* mu;
    CondVar* cv;
  };

  mutable std::mutex mu_;
  TimePoint now_;                // guarded by mu_
  std::vector<Waiter> waiters_;  // guarded by mu_
};

// Local wall-clock time as a time point (mktime with the zone's own
// daylight-saving rule).
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace orvanta::testing
