#include "support/manual_clock.h"

#include <algorithm>
#include <ctime>

namespace orvanta::testing {

ManualClock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) {
  {
    std::lock_guard g(mu_);
    // Registered before the time is read again: a Set that comes after this
    // either sees the waiter or happened before the check below.
    if (now_ >= deadline) return;
    waiters_.push_back({&lock.mutex(), &cv});
  }
  cv.wait(lock);
  std::lock_guard g(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void ManualClock::Set(TimePoint t) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    waiters = waiters_;
  }
  for (const Waiter& w : waiters) {
    // Taking the waiter's mutex orders the notification after its wait began.
    MutexLock g(*w.mu);
    w.cv->notify_all();
  }
}

void ManualClock::Advance(std::chrono::system_clock::duration d) { Set(Now() + d); }

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

}  // namespace orvanta::testing
