#include "scheduler/firings.h"

#include <time.h>

#include <fmt/format.h>

#include "timer/cron.h"

namespace orvanta::scheduler {

std::vector<std::chrono::system_clock::time_point> UpcomingFirings(const models::PostConfig& post,
                                                                   std::chrono::system_clock::time_point from,
                                                                   size_t count) {
  std::vector<std::chrono::system_clock::time_point> out;
  // The expression the scheduler registers, so that both agree on every instant.
  auto schedule = timer::CronSchedule::Parse(fmt::format("0 */{} * * * *", post.IntervalMinutes));
  if (!schedule) return out;
  out.reserve(count);
  for (auto t = from; out.size() < count;) {
    t = schedule->Next(t);
    if (t == std::chrono::system_clock::time_point::max()) break;
    out.push_back(t);
  }
  return out;
}

std::string FiringDate(const models::PostConfig&, std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

}  // namespace orvanta::scheduler
