// RFC 3339 time texts with up to nine fraction digits (trailing zeros dropped,
// "Z" for a zero offset), as Go's time.RFC3339Nano writes them. Stateless.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

using SysTime = std::chrono::system_clock::time_point;

// The instant as seen at `offsetSeconds` east of UTC.
std::string FormatRFC3339(SysTime t, int offsetSeconds);
// The instant in the process's local time zone.
std::string FormatRFC3339Local(SysTime t);
// The local zone's offset east of UTC at that instant, in seconds.
int LocalOffsetSeconds(SysTime t);

struct ParsedTime {
  SysTime instant;
  int offsetSeconds = 0;
};
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; nullopt for anything else.
std::optional<ParsedTime> ParseRFC3339(std::string_view text);

}  // namespace orvanta
