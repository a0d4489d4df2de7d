#include "scheduler/firings.h"

#include "models/post_schedule.h"
#include "scheduler/post_rule.h"
#include "timer/time_zone.h"

namespace orvanta::scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// Settings that cannot fire (an interval of 0, a zone gone from the folder)
// have no firings.
std::vector<TimePoint> UpcomingFirings(const models::PostConfig& post, TimePoint from, size_t count) {
  std::vector<TimePoint> out;
  auto rule = RuleOf(post);
  if (!rule || count == 0) return out;
  out.reserve(count);
  for (TimePoint t = from; out.size() < count;) {
    t = rule->schedule->Next(t);
    if (t == TimePoint::max()) break;
    out.push_back(t);
  }
  return out;
}

// A schedule whose zone cannot be read counts in UTC, as settings without one do.
std::string FiringDate(const models::PostConfig& post, TimePoint t) {
  std::shared_ptr<const timer::TimeZone> zone;
  if (!post.Schedule.empty()) {
    if (auto schedule = models::PostSchedule::Parse(post.Schedule)) {
      if (auto loaded = timer::LoadTimeZone(schedule->TimeZone)) zone = std::move(*loaded);
    }
  }
  if (!zone) zone = *timer::LoadTimeZone("UTC");
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const int64_t local = s + zone->OffsetAt(s);
  const int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  return timer::FormatDate(timer::CivilFromDays(day));
}

}  // namespace orvanta::scheduler
