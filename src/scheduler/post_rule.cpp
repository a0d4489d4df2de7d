/*
 * Turns a bot's post settings into a schedule object for firing, and checks the schedule text of a
 * request by the same parse and zone load, without building anything.
 */
#include "scheduler/post_rule.h"

#include <fmt/format.h>

#include <utility>

#include "models/post_schedule.h"
#include "timer/cron.h"
#include "timer/time_zone.h"
#include "timer/weekly.h"

namespace orvanta::scheduler {

Result<PostRule> RuleOf(const models::PostConfig& post) {
  PostRule rule;
  rule.jitter = std::chrono::minutes(post.JitterMinutes);
  if (post.Schedule.empty()) {
    rule.description = fmt::format("0 */{} * * * *", post.IntervalMinutes);
    rule.schedule = std::make_shared<timer::CronSchedule>(TRY(timer::CronSchedule::Parse(rule.description)));
    return rule;
  }
  models::PostSchedule schedule = TRY(models::PostSchedule::Parse(post.Schedule));
  auto zone = TRY(timer::LoadTimeZone(schedule.TimeZone));
  rule.schedule = std::make_shared<timer::WeeklySchedule>(std::move(schedule.Times), schedule.Days, std::move(zone));
  // Taken from the settings, since the parsed schedule has given up its times by now.
  rule.description = post.Schedule;
  return rule;
}

Status CheckSchedule(const models::PostConfig& post) {
  if (post.Schedule.empty()) return {};
  auto schedule = models::PostSchedule::Parse(post.Schedule);
  if (!schedule) return Fail(schedule.error());
  auto zone = timer::LoadTimeZone(schedule->TimeZone);
  if (zone) return {};
  // A malformed name gets a fixed text; other zone errors keep the loader's own.
  if (zone.error().is(timer::kBadZoneName)) {
    return Fail(Error(models::kInvalidPostSetting, "schedule.timezone is not a time zone name"));
  }
  return Fail(Error(models::kInvalidPostSetting, "schedule.timezone: " + zone.error().text()));
}

}  // namespace orvanta::scheduler
