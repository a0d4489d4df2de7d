// The firing times of a bot's post settings, for the routes and the posting
// job that show or use them. Stateless functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "models/bot.h"

namespace orvanta::scheduler {

// The next `count` firings of a bot's post settings strictly after `from`, without jitter: its schedule's
// times when it has one, else today's interval firing (second 0 of the minutes "0 */N * * * *" selects).
std::vector<std::chrono::system_clock::time_point> UpcomingFirings(const models::PostConfig& post,
    std::chrono::system_clock::time_point from, size_t count);
// The date "YYYY-MM-DD" of `t` in the schedule's time zone ("UTC" without a schedule).
std::string FiringDate(const models::PostConfig& post, std::chrono::system_clock::time_point t);

}  // namespace orvanta::scheduler
