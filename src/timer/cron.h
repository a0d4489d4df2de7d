// Six-field cron expressions (second minute hour day-of-month month
// day-of-week) and their firing times in the process's local time zone.
// A CronSchedule is an immutable value, safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "timer/schedule.h"

namespace orvanta::timer {

class CronSchedule final : public Schedule {
 public:

  // Parses "second minute hour day-of-month month day-of-week", fields
  // separated by spaces. Each field is a comma-separated list of "*", "N",
  // "a-b", each optionally followed by "/step" ("N/step" runs from N to the
  // field's maximum). Ranges: second and minute 0-59, hour 0-23, day of month
  // 1-31, month 1-12, day of week 0-6 (0 is Sunday). Errors name the part
  // that failed, for example "step of range should be a positive number: */0"
  // and "negative number (-5) not allowed: -5".
  static Result<CronSchedule> Parse(std::string_view expression);

  // The first whole second strictly after `t` that the expression selects,
  // read in local time; TimePoint::max() when none comes within five years
  // (for example 30 February).
  TimePoint Next(TimePoint t) const override;

 private:
  CronSchedule() = default;
  bool dayMatches(int mday, int wday) const;

  uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;  // bit i: value i
  // When either day field is "*" (or starts with it) a day must match both;
  // otherwise a day matching either field is selected, as crontab reads it.
  bool domStar_ = false, dowStar_ = false;
};

}  // namespace orvanta::timer
