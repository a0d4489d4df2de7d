#include "timer/weekly.h"

#include <algorithm>
#include <utility>

namespace orvanta::timer {
namespace {

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

WeeklySchedule::WeeklySchedule(std::vector<int> minutes, const std::vector<int>& weekdays,
                               std::shared_ptr<const TimeZone> zone)
    : zone_(std::move(zone)) {
  std::erase_if(minutes, [](int m) { return m < 0 || m >= 24 * 60; });
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
  minutes_ = std::move(minutes);
  for (int d : weekdays) {
    if (d >= 1 && d <= 7) days_ = static_cast<uint8_t>(days_ | (1u << d));
  }
  if (days_ == 0) days_ = 0xFE;  // every day
}

Schedule::TimePoint WeeklySchedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  if (minutes_.empty()) return TimePoint::max();
  const int64_t after = std::chrono::floor<seconds>(t).time_since_epoch().count();
  const int64_t today = floorDiv(after + zone_->OffsetAt(after), kDay);
  // Reading a day's times in order gives their instants in order (a skipped
  // time maps to the end of the skip, a doubled one to its first occurrence),
  // so the first one past `after` is the answer. The day before is looked at
  // too, for a time that a skip pushes past midnight; every week has a chosen
  // day, so eight days on suffice.
  for (int64_t day = today - 1; day <= today + 8; ++day) {
    if ((days_ >> IsoWeekday(day) & 1) == 0) continue;
    for (int minute : minutes_) {
      const int64_t at = zone_->FirstInstantOf(day * kDay + int64_t{minute} * 60);
      if (at > after) return TimePoint(seconds(at));
    }
  }
  return TimePoint::max();
}

}  // namespace orvanta::timer
