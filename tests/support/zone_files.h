// Time zone files written by the tests: TZif bytes from a list of offset
// changes and a footer rule, and a zone folder of such files that the zone
// loader reads while it exists, so that tests do not depend on the
// machine's zone data. Not thread-safe; one ZoneFolder at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace orvanta::testing {

// A version 2 zone file: the offset (seconds east) `initial` before the
// first change, then each change (Unix seconds, new offset), then `footer`
// (a POSIX TZ rule, or empty) for instants past the last change.
std::string TZifFile(int32_t initial, const std::vector<std::pair<int64_t, int32_t>>& changes,
                     std::string_view footer);

// Rules of a few zones as their current files end.
inline constexpr std::string_view kBerlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr std::string_view kNewYorkRule = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr std::string_view kSydneyRule = "AEST-10AEDT,M10.1.0,M4.1.0/3";
inline constexpr std::string_view kKolkataRule = "IST-5:30";

// A temporary zone folder holding Europe/Berlin, America/New_York,
// Australia/Sydney and Asia/Kolkata as files of their rule alone (as a
// "slim" file is past its last change), set as the loader's folder until
// destroyed, when the previous folder comes back.
class ZoneFolder {
 public:
  ZoneFolder();
  ~ZoneFolder();
  ZoneFolder(const ZoneFolder&) = delete;
  ZoneFolder& operator=(const ZoneFolder&) = delete;

  // Writes `bytes` as the zone `name` (folders made on the way).
  void Write(const std::string& name, const std::string& bytes);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
};

}  // namespace orvanta::testing
