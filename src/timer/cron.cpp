/*
 * Turns a six-field cron expression into bit masks and finds the next local time they select.
 * Parse splits the text on blanks, and parseField and parsePart turn a field into a 64-bit mask in
 * which bit i stands for value i; the first error ends the parse. Next reads a candidate second as
 * local time, tests it against the masks from month down to second and jumps ahead at the first
 * mismatch, until a candidate passes or the search limit is reached.
 */
#include "timer/cron.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace orvanta::timer {
namespace {

struct Bounds {
  int min, max;
};
constexpr Bounds kSecond{0, 59}, kMinute{0, 59}, kHour{0, 23}, kDom{1, 31}, kMonth{1, 12}, kDow{0, 6};

// Keeps empty parts: "1,,2" gives "1", "" and "2", and an empty string gives one empty part, so
// parsePart can rely on a first part. The loop runs one past the end to push the last part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view expression) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t')) ++i;
    size_t start = i;
    while (i < expression.size() && expression[i] != ' ' && expression[i] != '\t') ++i;
    if (i > start) out.push_back(expression.substr(start, i - start));
  }
  return out;
}

Result<int> parseNumber(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > INT32_MAX || v < INT32_MIN) {
    return Fail(fmt::format("failed to parse int from {}", text));
  }
  if (v < 0) return Fail(fmt::format("negative number ({}) not allowed: {}", v, text));
  return static_cast<int>(v);
}

// One comma-separated part of a field: "*", "N", "a-b", each with an optional "/step".
Result<uint64_t> parsePart(std::string_view part, Bounds b, bool* star) {
  auto rangeAndStep = split(part, '/');
  if (rangeAndStep.size() > 2) return Fail(fmt::format("too many slashes: {}", part));
  auto lowAndHigh = split(rangeAndStep[0], '-');
  if (lowAndHigh.size() > 2) return Fail(fmt::format("too many hyphens: {}", part));

  int low = 0, high = 0;
  if (rangeAndStep[0] == "*") {
    *star = true;
    low = b.min;
    high = b.max;
  } else {
    low = TRY(parseNumber(lowAndHigh[0]));
    high = lowAndHigh.size() == 2 ? TRY(parseNumber(lowAndHigh[1])) : low;
  }
  int step = 1;
  if (rangeAndStep.size() == 2) {
    step = TRY(parseNumber(rangeAndStep[1]));
    if (step <= 0) return Fail(fmt::format("step of range should be a positive number: {}", part));
    // Without this high equals low and the step has nothing to walk over: "5/20" in minutes
    // becomes 5 to 59 and selects 5, 25 and 45.
    if (rangeAndStep[0] != "*" && lowAndHigh.size() == 1) high = b.max;  // "N/step"
  }
  if (low < b.min) return Fail(fmt::format("beginning of range ({}) below minimum ({}): {}", low, b.min, part));
  if (high > b.max) return Fail(fmt::format("end of range ({}) above maximum ({}): {}", high, b.max, part));
  // Also catches "70/5" in minutes: high was set to 59, so the check above passes and 70 > 59
  // fails here.
  if (low > high) return Fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", low, high, part));

  uint64_t bits = 0;
  for (int v = low; v <= high; v += step) bits |= uint64_t{1} << v;
  return bits;
}

Result<uint64_t> parseField(std::string_view field, Bounds b, bool* star = nullptr) {
  bool starred = false;
  uint64_t bits = 0;
  for (std::string_view part : split(field, ',')) {
    bool partStar = false;
    bits |= TRY(parsePart(part, b, &partStar));
    starred = starred || partStar;
  }
  if (star != nullptr) *star = starred && field.front() == '*';
  return bits;
}

bool has(uint64_t bits, int v) { return (bits >> v) & 1; }

// The smallest set value above `v`, or -1.
int nextAbove(uint64_t bits, int v) {
  // The subtraction gives a mask of bits 0 to v. With 0, 15, 30 and 45 set and v = 20, bits 30 and
  // 45 remain and the lowest is 30.
  uint64_t above = v >= 63 ? 0 : bits & ~((uint64_t{2} << v) - 1);
  return above == 0 ? -1 : std::countr_zero(above);
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expression) {
  auto f = fields(expression);
  if (f.empty()) return Fail(std::string("empty spec string"));
  if (f.size() != 6) return Fail(fmt::format("expected exactly 6 fields, found {}: {}", f.size(), expression));
  CronSchedule s;
  s.second_ = TRY(parseField(f[0], kSecond));
  s.minute_ = TRY(parseField(f[1], kMinute));
  s.hour_ = TRY(parseField(f[2], kHour));
  s.dom_ = TRY(parseField(f[3], kDom, &s.domStar_));
  s.month_ = TRY(parseField(f[4], kMonth));
  s.dow_ = TRY(parseField(f[5], kDow, &s.dowStar_));
  return s;
}

bool CronSchedule::dayMatches(int mday, int wday) const {
  bool d = has(dom_, mday), w = has(dow_, wday);
  if (domStar_ || dowStar_) return d && w;
  return d || w;
}

CronSchedule::TimePoint CronSchedule::Next(TimePoint after) const {
  using namespace std::chrono;
  // Rounding down and adding one makes the result strictly later: 10:00:00.0 and 10:00:00.5 both
  // start at 10:00:01.
  time_t t = static_cast<time_t>(floor<seconds>(after).time_since_epoch().count()) + 1;
  const time_t limit = t + time_t{5} * 366 * 24 * 3600;
  // Walks forward field by field, from the largest unit that does not match
  // to the next value that may. Days and months are stepped through mktime so
  // that daylight-saving changes land on real local times; smaller steps are
  // plain second counts from the local reading of t, re-read every turn.
  while (t <= limit) {
    struct tm lt {};
    localtime_r(&t, &lt);
    time_t next = t;
    if (!has(month_, lt.tm_mon + 1)) {
      // mktime normalises month 12 to January of the next year. The -1 in tm_isdst makes it work
      // out daylight saving for the new date instead of keeping that of t.
      lt.tm_mon += 1;
      lt.tm_mday = 1;
      lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
      lt.tm_isdst = -1;
      next = mktime(&lt);
    } else if (!dayMatches(lt.tm_mday, lt.tm_wday)) {
      lt.tm_mday += 1;
      lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
      lt.tm_isdst = -1;
      next = mktime(&lt);
    } else if (!has(hour_, lt.tm_hour)) {
      int h = nextAbove(hour_, lt.tm_hour);
      // With no later hour, go to the end of the day. At 14:20:30 with just hour 9 set, that is 10
      // hours less 20 minutes 30 seconds, so 00:00:00 if the offset does not change; the next turn
      // tests the date again.
      int hours = h < 0 ? 24 - lt.tm_hour : h - lt.tm_hour;
      next = t + hours * 3600 - lt.tm_min * 60 - lt.tm_sec;
    } else if (!has(minute_, lt.tm_min)) {
      int m = nextAbove(minute_, lt.tm_min);
      int minutes = m < 0 ? 60 - lt.tm_min : m - lt.tm_min;
      next = t + minutes * 60 - lt.tm_sec;
    } else if (!has(second_, lt.tm_sec)) {
      int s = nextAbove(second_, lt.tm_sec);
      next = t + (s < 0 ? 60 - lt.tm_sec : s - lt.tm_sec);
    } else {
      return TimePoint(seconds(t));
    }
    t = next > t ? next : t + 1;  // a failed or backward mktime must not stall the walk
  }
  return TimePoint::max();
}

}  // namespace orvanta::timer
