// The firing rule of a bot's post settings: its schedule's weekly local
// times when it has one, else its interval ("0 */N * * * *"), with its
// jitter. Stateless functions, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "models/bot.h"
#include "timer/schedule.h"

namespace orvanta::scheduler {

struct PostRule {
  std::shared_ptr<const timer::Schedule> schedule;
  std::chrono::minutes jitter{0};
  // For the log: the interval's expression, or the schedule's stored text.
  std::string description;
};

// Fails with the interval expression's parse error (CronSchedule::Parse's
// text, "step of range should be a positive number: */0"), the stored
// schedule's error, or timer::LoadTimeZone's for its zone.
Result<PostRule> RuleOf(const models::PostConfig& post);

// Whether the schedule of settings from a request can be followed: its zone
// must be a zone of the zone folder. Fails with models::kInvalidPostSetting
// and the reason ("schedule.timezone: unknown time zone: Mars/Olympus").
// Settings without a schedule pass.
Status CheckSchedule(const models::PostConfig& post);

}  // namespace orvanta::scheduler
