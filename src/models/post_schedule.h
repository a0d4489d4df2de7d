// A bot's posting schedule: times of day on chosen weekdays in a time zone,
// as PostConfig stores it (the JSON text of {"times", "days", "timezone"}).
// Plain value with no I/O: whether the zone exists is the timer's to say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvanta::models {

struct PostSchedule {
  std::vector<int> Times;  // minutes after midnight, ascending and distinct; 1 to 24 of them
  std::vector<int> Days;   // ISO weekdays 1 (Monday) to 7, ascending and distinct; empty: every day
  std::string TimeZone = "UTC";

  // From the "schedule" member of a request: {"times": ["09:00", ...],
  // "days": [1, ...], "timezone": "Europe/Berlin"}; keys match without
  // regard to case, "days" and "timezone" may be left out (or null). Times
  // are sorted and repeats dropped. Fails with models::kInvalidPostSetting
  // and a reason ("schedule.times[1] is not a time HH:MM").
  static Result<PostSchedule> FromJSON(const nlohmann::ordered_json& v);
  // From the stored text (Text()); the same checks.
  static Result<PostSchedule> Parse(std::string_view text);

  // The stored form and the JSON form of answers:
  // {"times":["09:00","18:30"],"days":[1,2,3,4,5],"timezone":"Europe/Berlin"}.
  nlohmann::ordered_json ToJSON() const;
  std::string Text() const;

  bool operator==(const PostSchedule&) const = default;
};

}  // namespace orvanta::models
