/*
 * Converts between calendar dates, a count of seconds since 0001-01-01 UTC and two text forms.
 * Parsing moves a Cursor over the text to fill Fields, then goes through Date and FromUnix, which
 * normalise the values into sec_ and nsec_. Formatting runs the other way: civil() adds offset_ to
 * sec_ and splits the sum into wall-clock fields for FormatDB and FormatRFC3339. The offset
 * changes how an instant is shown, not which instant it is. Times before an epoch depend on
 * flooring division, so floorDiv and floorMod can't be swapped for plain / and %.
 */
#include "models/timestamp.h"

#include <time.h>

#include <fmt/format.h>

namespace orvanta::models {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kUnixEpochDays = 719162;
// 719162 * 86400 = 62135596800, which is Unix time 0 on the scale of sec_. FromUnix adds it and
// Unix() subtracts it.
constexpr int64_t kUnixToInternal = kUnixEpochDays * kSecondsPerDay;

// C++ division truncates towards zero, so the quotient steps down by one when there is a remainder
// and the signs differ. floorDiv(-1, 86400) is -1 and floorMod gives 86399, where / and % would
// give 0 and -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, which puts the leap day at the end of the year; January and
  // February count with the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe so that dividing by 365 gives the year of the era: for day 0,
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Needs m already set: January and February move back to the following calendar year, so 369 +
  // 1600 + 1 = 1970.
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table; readDate tests it earlier in the same && chain.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A left-to-right reader over a time text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  size_t left() const { return s_.size() - i_; }
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool take(char c) {
    // peek() gives '\0' at the end, so without done() a take('\0') there would match and push i_
    // past the text.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool fixed(size_t n, int& out) {
    // A failed read leaves both i_ and out as they were.
    if (left() < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!isDigit(s_[i_ + k])) return false;
      v = v * 10 + (s_[i_ + k] - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool oneOrTwo(int& out) {
    if (!isDigit(peek())) return false;
    out = peek() - '0';
    ++i_;
    // "7:05" reads 7 and "17:05" reads 17; a third digit stays unread and fails the caller's
    // take(':').
    if (isDigit(peek())) {
      out = out * 10 + (peek() - '0');
      ++i_;
    }
    return true;
  }
  // A point or comma followed by at least one digit; digits past the ninth
  // are read and dropped.
  bool fraction(int& nanos) {
    // Nothing is consumed on failure, which parseDBFields relies on when it ignores the result.
    if ((peek() != '.' && peek() != ',') || !isDigit(peek(1))) return false;
    ++i_;
    int v = 0, n = 0;
    while (isDigit(peek())) {
      if (n < 9) {
        v = v * 10 + (peek() - '0');
        ++n;
      }
      ++i_;
    }
    // Scales to nanoseconds: ".5" leaves v = 5 and n = 1, and eight more factors of ten give
    // 500000000. Nine digits at most keep v within int.
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Fields {
  // The defaults stand for whatever the text leaves out: a date alone means midnight at offset 0.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
};

bool readDate(Cursor& c, Fields& f) {
  if (!c.fixed(4, f.year) || !c.take('-') || !c.fixed(2, f.month) || !c.take('-') ||
      !c.fixed(2, f.day)) {
    return false;
  }
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysIn(f.month, f.year);
}

// "+07:00" or "-07:00" to the end of the text.
bool readOffset(Cursor& c, Fields& f, int maxHour, int maxMinute) {
  char sign = c.peek();
  if (sign != '+' && sign != '-') return false;
  c.take(sign);
  int h = 0, m = 0;
  if (!c.fixed(2, h) || !c.take(':') || !c.fixed(2, m) || !c.done()) return false;
  if (h > maxHour || m > maxMinute) return false;
  // The sign applies to hours and minutes together: "-07:30" gives (420 + 30) * 60 = 27000, then
  // -27000.
  f.offset = (h * 60 + m) * 60 * (sign == '-' ? -1 : 1);
  return true;
}

// The nine database forms collapse into one grammar: each form differs from
// its neighbour only in the separator or in how far the text goes, so trying
// them in order accepts exactly what this reader accepts.
bool parseDBFields(std::string_view text, Fields& f) {
  Cursor c(text);
  if (!readDate(c, f)) return false;
  if (c.done()) return true;
  if (!c.take(' ') && !c.take('T')) return false;
  if (!c.oneOrTwo(f.hour) || f.hour > 23) return false;
  if (!c.take(':') || !c.fixed(2, f.minute) || f.minute > 59) return false;
  if (c.done()) return true;
  if (!c.take(':') || !c.fixed(2, f.second) || f.second > 59) return false;
  // The fraction is optional, so the result is ignored; a stray point stays unread and makes
  // readOffset fail.
  c.fraction(f.nanos);
  if (c.done()) return true;
  // Offsets of 24 hours or 60 minutes are tolerated, as some writers emit them.
  return readOffset(c, f, 24, 60);
}

bool parseRFC3339Fields(std::string_view text, Fields& f) {
  Cursor c(text);
  if (!readDate(c, f) || !c.take('T')) return false;
  if (!c.fixed(2, f.hour) || f.hour > 23) return false;
  if (!c.take(':') || !c.fixed(2, f.minute) || f.minute > 59) return false;
  if (!c.take(':') || !c.fixed(2, f.second) || f.second > 59) return false;
  // fraction() would also take a comma, so the point is tested first; a comma falls through to
  // readOffset and is refused.
  if (c.peek() == '.') {
    if (!c.fraction(f.nanos)) return false;
  }
  if (c.take('Z')) return c.done();
  return readOffset(c, f, 23, 59);
}

Timestamp fromFields(const Fields& f) {
  return Timestamp::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos, f.offset);
}

std::string fractionText(int nanos) {
  // Zero has to leave early: the trimming below stops at a nonzero digit, and "000000000" has
  // none.
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string offsetText(int offset) {
  char sign = offset < 0 ? '-' : '+';
  int minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

int localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // A time that localtime_r can't represent falls back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  Timestamp t = FromSysTime(now);
  return t.In(localOffsetAt(t.Unix()));
}

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanoseconds, int offsetSeconds) {
  Timestamp t;
  // Carries whole seconds out of nanoseconds in either direction: -1 takes one second off and
  // leaves nsec_ at 999999999.
  seconds += floorDiv(nanoseconds, 1'000'000'000);
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(floorMod(nanoseconds, 1'000'000'000));
  t.offset_ = offsetSeconds;
  return t;
}

Timestamp Timestamp::FromSysTime(std::chrono::system_clock::time_point tp, int offsetSeconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(floorDiv(ns, 1'000'000'000), floorMod(ns, 1'000'000'000), offsetSeconds);
}

Timestamp Timestamp::Date(int year, int month, int day, int hour, int minute, int second,
                          int64_t nanosecond, int offsetSeconds) {
  int64_t y = year;
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year, and month 0 (m0 = -1) December of the year before.
  y += floorDiv(m0, 12);
  m0 = floorMod(m0, 12);
  // Counting from the first of the month lets any day carry over: 32 January is 1 February, and
  // day 0 is the last day of the previous month.
  int64_t days = daysFromCivil(y, m0 + 1, 1) + (static_cast<int64_t>(day) - 1);
  int64_t local = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                  static_cast<int64_t>(minute) * 60 + second;
  // East of UTC is positive, so the offset is subtracted: 14:05 at 7200 is 12:05 UTC.
  return FromUnix(local - offsetSeconds, nanosecond, offsetSeconds);
}

int64_t Timestamp::Unix() const { return sec_ - kUnixToInternal; }

std::chrono::system_clock::time_point Timestamp::SysTime() const {
  using Clock = std::chrono::system_clock;
  using Duration = Clock::duration;
  // The clock counts in nanoseconds within ±292 years of 1970; instants
  // beyond (the zero time among them) stand at its ends.
  constexpr int64_t kPerSecond = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  constexpr int64_t kMaxSeconds = Duration::max().count() / kPerSecond;
  const int64_t seconds = Unix();
  // The test is >= because adding nsec_ to the last whole second could overflow. At the lower end
  // nsec_ moves the sum away from the limit, so -kMaxSeconds itself still fits.
  if (seconds >= kMaxSeconds) return Clock::time_point::max();
  if (seconds < -kMaxSeconds) return Clock::time_point::min();
  auto d = std::chrono::seconds(seconds) + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nsec_));
  return Clock::time_point(std::chrono::duration_cast<Duration>(d));
}

Timestamp Timestamp::In(int offsetSeconds) const {
  Timestamp t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Timestamp Timestamp::Local() const { return In(localOffsetAt(Unix())); }

bool Timestamp::Before(const Timestamp& o) const {
  return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
}

Timestamp::Civil Timestamp::civil() const {
  int64_t local = sec_ + offset_;
  // The zero time at offset -3600 has local = -3600: the day floors to -1 and secs to 82800, which
  // reads 23:00 on the day before.
  int64_t days = floorDiv(local, kSecondsPerDay) - kUnixEpochDays;
  int64_t secs = floorMod(local, kSecondsPerDay);
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string Timestamp::FormatDB() const {
  Civil c = civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, fractionText(nsec_), offsetText(offset_));
}

std::string Timestamp::FormatRFC3339() const {
  Civil c = civil();
  const int offsetMinutes = (offset_ < 0 ? -offset_ : offset_) / 60;
  // put writes a fixed number of digits and needs a non-negative value that fits, so other years
  // and wider offsets take the fmt path below.
  if (c.year >= 0 && c.year <= 9999 && offsetMinutes / 60 <= 99) {
    // The common case written digit by digit: tokens carry two of these per
    // login.
    char buf[48];
    char* p = buf;
    auto put = [&p](int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
      p += digits;
    };
    put(static_cast<int>(c.year), 4), *p++ = '-', put(c.month, 2), *p++ = '-', put(c.day, 2), *p++ = 'T';
    put(c.hour, 2), *p++ = ':', put(c.minute, 2), *p++ = ':', put(c.second, 2);
    if (nsec_ != 0) {
      *p++ = '.';
      // Each dropped zero also narrows the field, which keeps the leading zeros: 5000000 ends as 5
      // in three digits, "005".
      int digits = 9, nanos = static_cast<int>(nsec_);
      while (nanos % 10 == 0) nanos /= 10, --digits;
      put(nanos, digits);
    }
    if (offset_ == 0) {
      *p++ = 'Z';
    } else {
      *p++ = offset_ < 0 ? '-' : '+';
      put(offsetMinutes / 60, 2), *p++ = ':', put(offsetMinutes % 60, 2);
    }
    return std::string(buf, p);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, fractionText(nsec_),
                     offset_ == 0 ? "Z" : offsetText(offset_));
}

Timestamp Timestamp::ParseDB(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Fields f;
  // Fields may be half filled on failure, so a fresh zero time is returned instead.
  if (!parseDBFields(text, f)) return Timestamp();
  return fromFields(f);
}

Result<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  Fields f;
  if (!parseRFC3339Fields(text, f)) {
    return Fail(fmt::format("parsing time \"{}\": not an RFC 3339 date-time", text));
  }
  return fromFields(f);
}

}  // namespace orvanta::models
