/*
 * Converts a posting schedule between request JSON, its stored text and the value itself. Parse
 * first tries a strict reader that accepts just the canonical spelling; whatever that refuses is
 * parsed as a document and goes through FromJSON, which sorts, drops repeats and gives the reasons
 * for failures. Text is ToJSON marshalled, so the literals in the strict reader and the key order
 * in ToJSON must change together.
 */
#include "models/post_schedule.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"
#include "models/bot.h"

namespace orvanta::models {
namespace {

using J = nlohmann::ordered_json;

constexpr size_t kMaxTimes = 24;

Error invalid(std::string reason) { return Error(kInvalidPostSetting, std::move(reason)); }

// "HH:MM", 00:00 to 23:59, in minutes after midnight.
bool parseTime(const J& v, int* minutes) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  // The size is tested first, so the indexing after it stays inside the string; "9:00" fails here
  // for lack of a leading zero.
  if (s.size() != 5 || s[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return false;
  *minutes = h * 60 + m;
  return true;
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The stored text exactly as Text() writes it, read without building a
// document (scheduling thousands of bots reads thousands of them). Anything
// else, or a value out of its range, returns false and goes the document's way.
bool parseStored(std::string_view s, PostSchedule* out) {
  // Moves only past matched characters, so it never exceeds s.size() and substr cannot throw. On
  // false, out may be partly filled and must be discarded.
  size_t i = 0;
  auto eat = [&](std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  };
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (!eat(R"({"times":[)")) return false;
  do {
    if (!(eat("\"") && digit(i) && digit(i + 1) && i + 2 < s.size() && s[i + 2] == ':' && digit(i + 3) &&
          digit(i + 4))) {
      return false;
    }
    const int h = (s[i] - '0') * 10 + (s[i + 1] - '0'), m = (s[i + 3] - '0') * 10 + (s[i + 4] - '0');
    i += 5;
    if (!eat("\"") || h > 23 || m > 59) return false;
    const int minutes = h * 60 + m;
    // Strictly ascending order is required: "18:30" then "09:00" gives 540 after 1110 and returns
    // false, leaving the sorting to FromJSON.
    if (!out->Times.empty() && minutes <= out->Times.back()) return false;
    out->Times.push_back(minutes);
  } while (eat(","));
  if (out->Times.size() > kMaxTimes || !eat(R"(],"days":[)")) return false;
  if (!eat("]")) {
    do {
      if (!digit(i) || s[i] < '1' || s[i] > '7') return false;
      const int d = s[i++] - '0';
      if (!out->Days.empty() && d <= out->Days.back()) return false;
      out->Days.push_back(d);
    } while (eat(","));
    if (!eat("]")) return false;
  }
  if (!eat(R"(,"timezone":")")) return false;
  const size_t start = i;
  while (i < s.size() && s[i] != '"') {
    const char c = s[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '+' || c == '/';
    // A backslash ends the fast path here, so escapes are never copied undecoded.
    if (!plain) return false;
    ++i;
  }
  if (i == start) return false;
  out->TimeZone = std::string(s.substr(start, i - start));
  return eat("\"}") && i == s.size();
}

}  // namespace

Result<PostSchedule> PostSchedule::FromJSON(const J& v) {
  if (!v.is_object()) return Fail(invalid("schedule must be null or an object"));
  PostSchedule out;

  const J* times = FindMember(v, "times");
  // The limit counts entries before repeats are dropped: 25 times fail even if all are equal.
  if (times == nullptr || !times->is_array() || times->empty() || times->size() > kMaxTimes) {
    return Fail(invalid(fmt::format("schedule.times must be a list of 1 to {} times HH:MM", kMaxTimes)));
  }
  for (size_t i = 0; i < times->size(); ++i) {
    int minutes = 0;
    if (!parseTime((*times)[i], &minutes)) {
      return Fail(invalid(fmt::format("schedule.times[{}] is not a time HH:MM (00:00 to 23:59)", i)));
    }
    out.Times.push_back(minutes);
  }
  sortUnique(out.Times);

  if (const J* days = FindMember(v, "days"); days != nullptr && !days->is_null()) {
    if (!days->is_array() || days->size() > 7 * kMaxTimes) {
      return Fail(invalid("schedule.days must be a list of weekdays 1 (Monday) to 7 (Sunday)"));
    }
    for (size_t i = 0; i < days->size(); ++i) {
      const J& d = (*days)[i];
      // 1.0 is refused because it is not stored as an integer.
      if (!d.is_number_integer() || d.get<int64_t>() < 1 || d.get<int64_t>() > 7) {
        return Fail(invalid(fmt::format("schedule.days[{}] is not a weekday 1 (Monday) to 7 (Sunday)", i)));
      }
      out.Days.push_back(static_cast<int>(d.get<int64_t>()));
    }
    sortUnique(out.Days);
  }

  if (const J* zone = FindMember(v, "timezone"); zone != nullptr && !zone->is_null()) {
    if (!zone->is_string() || zone->get_ref<const std::string&>().empty()) {
      return Fail(invalid("schedule.timezone must be the name of a time zone"));
    }
    out.TimeZone = zone->get<std::string>();
  }
  return out;
}

Result<PostSchedule> PostSchedule::Parse(std::string_view text) {
  // The partly filled value of a failed attempt is not used below; FromJSON starts from a fresh
  // one.
  if (PostSchedule fast; parseStored(text, &fast)) return fast;
  auto j = ParseJSON<J>(text);
  if (!j) return Fail(invalid("schedule is not JSON"));
  return FromJSON(*j);
}

J PostSchedule::ToJSON() const {
  J times = J::array();
  // 545 minutes gives 9 and 5, written "09:05"; the padding is what both readers demand.
  for (int m : Times) times.push_back(fmt::format("{:02}:{:02}", m / 60, m % 60));
  J j = J::object();
  // ordered_json keeps insertion order, and parseStored expects times, days, timezone; another
  // order would send every stored text down the slower path.
  j["times"] = std::move(times);
  j["days"] = Days;
  j["timezone"] = TimeZone;
  return j;
}

std::string PostSchedule::Text() const { return MarshalJSON(ToJSON()); }

}  // namespace orvanta::models
