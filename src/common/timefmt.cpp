/*
 * Converts between instants and RFC 3339 text. Formatting adds the offset to the instant and
 * splits the sum as if it were UTC; parsing reads the fields from left to right, checks their
 * ranges, and subtracts the offset again. The offset travels beside the instant in ParsedTime, so
 * a caller can print a time back in the zone it came in.
 */
#include "common/timefmt.h"

#include <ctime>
#include <fmt/format.h>

namespace orvanta {
namespace {

using namespace std::chrono;

// Reads exactly n digits and fails when the text ends first, so callers may pass a position past
// the end. On failure out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int LocalOffsetSeconds(SysTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(SysTime t, int offsetSeconds) {
  auto local = time_point_cast<nanoseconds>(t) + seconds(offsetSeconds);
  // floor, unlike a cast, goes to the earlier day before 1970, so the time of day is never
  // negative: -1 s becomes 1969-12-31 and 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  int64_t frac = tod.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50,000,000 ns gives "050000000", trimmed to
    // "05".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatRFC3339Local(SysTime t) { return FormatRFC3339(t, LocalOffsetSeconds(t)); }

std::optional<ParsedTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must come before the first direct index; from there on, positions up to 18
  // exist.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. Digits after the
      // ninth are read but dropped.
      if (pos - start < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(mo), day(d)};
  // Rejects dates such as February 30, and also second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos);
  ParsedTime out;
  // Local time is ahead of UTC by the offset, so 12:00 at +05:30 (19,800 s) becomes 06:30 UTC.
  out.instant = time_point_cast<system_clock::duration>(local - seconds(offset));
  out.offsetSeconds = offset;
  return out;
}

}  // namespace orvanta
