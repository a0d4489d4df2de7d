// What drives a timer entry: a rule that names the instants it fires at.
// Implementations are immutable values, safe to share between threads.
#pragma once

#include <chrono>

namespace orvanta::timer {

class Schedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Schedule() = default;
  // The first firing strictly after `t`; TimePoint::max() when none comes.
  virtual TimePoint Next(TimePoint t) const = 0;
};

}  // namespace orvanta::timer
