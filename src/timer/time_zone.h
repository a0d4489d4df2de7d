// Time zones read from the system's zone files (TZif, RFC 8536): the UTC
// offset in effect at an instant, and the instant a local wall-clock reading
// names. A TimeZone is an immutable value, safe to share between threads;
// LoadTimeZone keeps every zone it has read in a process-wide, thread-safe
// cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta::timer {

inline constexpr ErrorCode kBadZoneName{"not a time zone name"};
inline constexpr ErrorCode kUnknownZone{"unknown time zone"};
inline constexpr ErrorCode kBadZoneFile{"bad time zone file"};

// The folder LoadTimeZone reads when none was set.
inline constexpr std::string_view kDefaultZoneInfoDir = "/usr/share/zoneinfo";

// True for a name of the form zone names take ("Europe/Berlin",
// "America/Argentina/Buenos_Aires", "Etc/GMT+5"): parts of letters, digits,
// '_', '-' and '+' joined by single '/', at most 64 bytes. Such a name never
// leaves the zone folder: it has no "..", no leading '/' and no empty part.
bool IsTimeZoneName(std::string_view name);

// Calendar days counted from 1970-01-01 (day 0), proleptic Gregorian.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
};
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);
// 1 (Monday) to 7 (Sunday).
int IsoWeekday(int64_t days);
// "YYYY-MM-DD".
std::string FormatDate(const CivilDate& date);

class TimeZone {
 public:
  // Reads a zone file: its 64-bit (version 2 and later) data when it has
  // them, else the version 1 data, and the footer's rule for instants past
  // its last transition. Fails with kBadZoneFile, wrapped around what is
  // wrong ("bad time zone file: truncated data").
  static Result<TimeZone> FromTZif(std::string_view bytes, std::string name = "");
  // A zone that is UTC at every instant.
  static TimeZone UTC();

  const std::string& Name() const { return name_; }

  // The offset from UTC, in seconds east, in effect at `unixSeconds`.
  int32_t OffsetAt(int64_t unixSeconds) const;

  // The first instant (Unix seconds) whose local reading is `localSeconds`
  // (a wall-clock reading counted as if it were UTC). A reading that occurs
  // twice (clocks set back) gives its first occurrence; one that does not
  // occur (clocks set forward) gives the first instant at or after it whose
  // reading is a whole minute, which is where the skipped stretch ends for
  // every real zone.
  int64_t FirstInstantOf(int64_t localSeconds) const;

  // A rule of the footer: a standard offset and, with daylight-saving time,
  // the daylight offset and when each begins. Public for the parser's tests.
  struct Rule {
    struct When {
      enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay } kind = Kind::kMonthWeekDay;
      int day = 0;    // Jn: 1-365; n: 0-365; Mm.w.d: d, 0 (Sunday) to 6
      int week = 0;   // Mm.w.d: 1-5, 5 being the last
      int month = 0;  // Mm.w.d: 1-12
      int32_t time = 7200;  // seconds after local midnight; may be negative or past 24 h
    };
    int32_t stdOffset = 0;  // seconds east of UTC
    bool hasDst = false;
    int32_t dstOffset = 0;
    When start, end;

    int32_t OffsetAt(int64_t unixSeconds) const;
  };
  // Parses the POSIX TZ text of a footer ("CET-1CEST,M3.5.0,M10.5.0/3").
  static Result<Rule> ParseRule(std::string_view text);

 private:
  TimeZone() = default;

  std::string name_;
  std::vector<int64_t> transitions_;  // ascending
  std::vector<int32_t> offsets_;      // offsets_[i] from transitions_[i] on
  int32_t initialOffset_ = 0;         // before the first transition
  bool hasRule_ = false;
  Rule rule_;
};

// The zone of that name from the zone folder ("UTC" needs no file). Fails
// with kBadZoneName for a name of another form (IsTimeZoneName), kUnknownZone
// for one with no readable zone file, and FromTZif's kBadZoneFile. Zones
// read stay cached for the life of the process, per folder.
Result<std::shared_ptr<const TimeZone>> LoadTimeZone(std::string_view name);

// The folder LoadTimeZone reads from now on (the setting
// schedule.zoneinfo_dir); kDefaultZoneInfoDir until set. Thread-safe.
void SetZoneInfoDir(std::string dir);
std::string ZoneInfoDir();

}  // namespace orvanta::timer
