// Timestamp: an instant with nanosecond precision together with the zone
// offset it was written or read with, and its two text forms (the database
// text and RFC 3339). A plain value; safe to copy and share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta::models {

class Timestamp {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Timestamp() = default;

  // The current time with the local zone offset in effect now.
  static Timestamp Now();
  // An instant given as Unix seconds and nanoseconds (0..999999999 after
  // normalisation), shown at `offsetSeconds` east of UTC.
  static Timestamp FromUnix(int64_t seconds, int64_t nanoseconds = 0, int offsetSeconds = 0);
  static Timestamp FromSysTime(std::chrono::system_clock::time_point t, int offsetSeconds = 0);
  // The instant whose wall-clock reading at `offsetSeconds` east of UTC is
  // the given date and time. Out-of-range fields carry over, as in mktime.
  static Timestamp Date(int year, int month, int day, int hour, int minute, int second,
                        int64_t nanosecond = 0, int offsetSeconds = 0);

  // True for the zero instant, whatever its offset.
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  // The instant on the system clock; instants beyond its range (about ±292
  // years around 1970, the zero time among them) give its min() or max().
  std::chrono::system_clock::time_point SysTime() const;

  // The same instant at another offset; Local() uses the local zone's offset
  // at that instant.
  Timestamp In(int offsetSeconds) const;
  Timestamp UTC() const { return In(0); }
  Timestamp Local() const;

  // Same instant (offsets may differ). operator== also compares the offset.
  bool Equal(const Timestamp& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Timestamp& o) const;
  bool After(const Timestamp& o) const { return o.Before(*this); }
  bool operator==(const Timestamp&) const = default;

  // "%Y-%m-%d %H:%M:%S" (strftime's fields), a point and up to nine fraction
  // digits with trailing zeros (and the point, when none are left) dropped,
  // then the offset as a sign and hh:mm ("+00:00" for UTC). This is the form stored in the database.
  std::string FormatDB() const;
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
  // offset as "Z" for UTC, else a sign and hh:mm: "2024-03-09T14:05:07.5+02:00".
  std::string FormatRFC3339() const;

  // Reads a database time text: a trailing "Z" is dropped, then these forms
  // are tried in order, in UTC unless the text gives an offset:
  //   date time.fraction offset, the same with T, date time.fraction, with T,
  //   date time, with T, date hh:mm, with T, date alone
  // (date "%Y-%m-%d", time "%H:%M:%S", fraction optional, offset ±hh:mm).
  // Text that fits none of them gives the zero time, never an error.
  static Timestamp ParseDB(std::string_view text);
  // Strict RFC 3339 ("%Y-%m-%dT%H:%M:%S[.fraction](Z|±hh:mm)"); fails on
  // anything else with an error that quotes the text.
  static Result<Timestamp> ParseRFC3339(std::string_view text);

 private:
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil civil() const;  // wall-clock fields at offset_

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

}  // namespace orvanta::models
