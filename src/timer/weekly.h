// Firing times of a week in a time zone's local time: minutes of the day on
// chosen weekdays ("09:00 and 18:30 on weekdays, Berlin time"). A
// WeeklySchedule is an immutable value, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "timer/schedule.h"
#include "timer/time_zone.h"

namespace orvanta::timer {

class WeeklySchedule final : public Schedule {
 public:
  // `minutes`: minutes after local midnight (0-1439), at least one, in any
  // order; `weekdays`: ISO weekdays 1 (Monday) to 7, empty meaning every day.
  // Values out of range are the caller's fault and are left out.
  WeeklySchedule(std::vector<int> minutes, const std::vector<int>& weekdays, std::shared_ptr<const TimeZone> zone);

  // The first firing strictly after `t`. A time that the day skips (clocks
  // set forward) fires at the first whole minute after the skip that exists;
  // a time that the day has twice (clocks set back) fires at its first
  // occurrence only. TimePoint::max() when there are no times.
  TimePoint Next(TimePoint t) const override;

  const TimeZone& zone() const { return *zone_; }

 private:
  std::vector<int> minutes_;  // ascending, distinct
  uint8_t days_ = 0;          // bit d: ISO weekday d
  std::shared_ptr<const TimeZone> zone_;
};

}  // namespace orvanta::timer
