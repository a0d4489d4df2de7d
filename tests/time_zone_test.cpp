// Zone files and their rules, the zone loader's folder, names and cache, and
// the weekly local-time schedule, on zone files the tests write (and,
// where the machine has them, checked against the C library's reading of its
// own zone files).
#include "timer/time_zone.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/zone_files.h"
#include "timer/weekly.h"

namespace orvanta::timer {
namespace {

using orvanta::testing::TZifFile;
using orvanta::testing::ZoneFolder;
using TimePoint = Schedule::TimePoint;

constexpr int32_t kHour = 3600;

// Unix seconds of a UTC reading.
int64_t utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Days since 1970-01-01 turned into seconds: 2026-03-29 01:00 is 20541 * 86400 + 3600 =
  // 1774746000. The tests also use this to write a local reading as a number, as if the reading
  // were UTC.
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}
TimePoint at(int64_t unixSeconds) { return TimePoint(std::chrono::seconds(unixSeconds)); }

TimeZone fromRule(std::string_view rule) {
  // The file has no changes and an initial offset of 0, so a zone's real offset can only come from
  // the rule.
  auto z = TimeZone::FromTZif(TZifFile(0, {}, rule));
  EXPECT_TRUE(z.has_value()) << z.error().text();
  return std::move(*z);
}

TEST(Civil, DaysWeekdaysAndDates) {
  struct Case {
    int64_t y;
    int m, d;
    int64_t days;
    int weekday;
  } const kCases[] = {
      {1970, 1, 1, 0, 4},      {1969, 12, 31, -1, 3},   {2000, 2, 29, 11016, 2},
      {2026, 3, 29, 20541, 7}, {1900, 3, 1, -25508, 4}, {2400, 12, 31, 157419, 7},
  };
  // The dates sit at the edges of the calendar: the epoch and the day before it, the leap day of
  // 2000, the day after February in 1900, which had no leap day, and the last day of a 400-year
  // cycle.
  for (const auto& c : kCases) {
    SCOPED_TRACE(FormatDate({c.y, c.m, c.d}));
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
    // Monday is 1 and Sunday 7. The 1900 row needs a remainder that rounds down: 1 + (-25508 + 3)
    // mod 7 is 4 that way, but -3 with C++'s truncating %.
    EXPECT_EQ(IsoWeekday(c.days), c.weekday);
  }
  // Years below 1000 are padded to four digits.
  EXPECT_EQ(FormatDate({987, 3, 4}), "0987-03-04");
}

TEST(TimeZoneNames, OnlyNamesThatStayInTheFolder) {
  struct Case {
    std::string_view name;
    bool ok;
  } const kCases[] = {
      {"Europe/Berlin", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"Etc/GMT-14", true},
      {"UTC", true},
      {"", false},
      {"/etc/passwd", false},
      {"../etc/passwd", false},
      {"Europe/../../etc/passwd", false},
      {"Europe//Berlin", false},
      {"Europe/", false},
      {"Europe/Berlin ", false},
      {"Europe\\Berlin", false},
      {"Europe/Berlin.tab", false},
      {"%2e%2e/x", false},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},  // 64
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},  // 65
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTimeZoneName(c.name), c.ok);
    // The loader must refuse these as bad names, not as unknown zones: a name becomes a path below
    // the zone folder, so the check has to come before the file lookup.
    if (!c.ok) {
      auto z = LoadTimeZone(c.name);
      ASSERT_FALSE(z.has_value());
      EXPECT_TRUE(z.error().is(kBadZoneName));
    }
  }
  // A NUL inside a name.
  EXPECT_FALSE(IsTimeZoneName(std::string_view("Europe/Ber\0lin", 14)));
}

TEST(TimeZoneRule, ParsesFootersAndRefusesOthers) {
  struct Case {
    std::string_view name, text;
    bool ok;
    int32_t std, dst;
  } const kCases[] = {
      {"Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", true, kHour, 2 * kHour},
      {"New York", "EST5EDT,M3.2.0,M11.1.0", true, -5 * kHour, -4 * kHour},
      {"quoted names", "<+0330>-3:30", true, 3 * kHour + 1800, 0},
      {"explicit daylight offset", "<-03>3<-02>2,M3.5.0/-2,M10.5.0/-1", true, -3 * kHour, -2 * kHour},
      {"all-year daylight time", "EST5EDT,0/0,J365/25", true, -5 * kHour, -4 * kHour},
      {"Julian days", "AAA3BBB,J60/2,J300/2", true, -3 * kHour, -2 * kHour},
      {"empty", "", false, 0, 0},
      {"name too short", "CE-1", false, 0, 0},
      {"no offset", "CET", false, 0, 0},
      {"daylight without a rule", "CET-1CEST", false, 0, 0},
      {"month 13", "CET-1CEST,M13.5.0,M10.5.0/3", false, 0, 0},
      {"week 6", "CET-1CEST,M3.6.0,M10.5.0/3", false, 0, 0},
      {"weekday 7", "CET-1CEST,M3.5.7,M10.5.0/3", false, 0, 0},
      {"J0", "CET-1CEST,J0,M10.5.0/3", false, 0, 0},
      {"time past 167 hours", "CET-1CEST,M3.5.0/168,M10.5.0/3", false, 0, 0},
      {"trailing text", "CET-1CEST,M3.5.0,M10.5.0/3x", false, 0, 0},
      {"unclosed quote", "<+03-3", false, 0, 0},
  };
  // POSIX rules count offsets west of Greenwich as positive, so "CET-1" is +3600 and "EST5" is
  // -18000. Without an offset of its own, daylight time is one hour ahead of standard time.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = TimeZone::ParseRule(c.text);
    // Stops the test on a mismatch, because the lines below read either the error or the value,
    // whichever the row promises.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(kBadZoneFile));
      continue;
    }
    EXPECT_EQ(r->stdOffset, c.std);
    // A rule without daylight time, such as "<+0330>-3:30", has no offset to compare; the 0 in its
    // row is not checked.
    if (r->hasDst) {
      EXPECT_EQ(r->dstOffset, c.dst);
    }
  }
}

// Offsets on both sides of each change, from rules alone: northern and
// southern zones, a zone without daylight time, one with all-year daylight time.
TEST(TimeZoneRule, OffsetsAroundTheChanges) {
  // A rule gives each change in the local time in force just before it. Berlin's spring change at
  // 02:00 CET is 01:00 UTC, and its autumn one at 03:00 CEST is 01:00 UTC too. Sydney's April
  // change at 03:00, eleven hours ahead, is 16:00 UTC on the day before.
  struct Case {
    std::string_view name, rule;
    int64_t t;
    int32_t offset;
  } const kCases[] = {
      {"Berlin winter", testing::kBerlinRule, utc(2026, 1, 15), kHour},
      {"Berlin before spring change", testing::kBerlinRule, utc(2026, 3, 29, 0, 59, 59), kHour},
      {"Berlin at spring change", testing::kBerlinRule, utc(2026, 3, 29, 1), 2 * kHour},
      {"Berlin before autumn change", testing::kBerlinRule, utc(2026, 10, 25, 0, 59, 59), 2 * kHour},
      {"Berlin at autumn change", testing::kBerlinRule, utc(2026, 10, 25, 1), kHour},
      {"Berlin 2100 summer", testing::kBerlinRule, utc(2100, 7, 1), 2 * kHour},
      {"New York spring change", testing::kNewYorkRule, utc(2026, 3, 8, 7), -4 * kHour},
      {"New York just before", testing::kNewYorkRule, utc(2026, 3, 8, 6, 59, 59), -5 * kHour},
      {"New York autumn change", testing::kNewYorkRule, utc(2026, 11, 1, 6), -5 * kHour},
      {"Sydney New Year", testing::kSydneyRule, utc(2026, 12, 31, 23), 11 * kHour},
      {"Sydney before April change", testing::kSydneyRule, utc(2026, 4, 4, 15, 59, 59), 11 * kHour},
      {"Sydney at April change", testing::kSydneyRule, utc(2026, 4, 4, 16), 10 * kHour},
      {"Sydney at October change", testing::kSydneyRule, utc(2026, 10, 3, 16), 11 * kHour},
      {"Kolkata", testing::kKolkataRule, utc(2026, 6, 1), 19800},
      {"all-year daylight, New Year's Eve", "EST5EDT,0/0,J365/25", utc(2027, 1, 1, 3), -4 * kHour},
      {"all-year daylight, midsummer", "EST5EDT,0/0,J365/25", utc(2026, 7, 1), -4 * kHour},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the all-year rule, daylight time ends on 31 December at 25:00 EDT, which is 05:00 UTC on
    // 1 January. The next year's starts at 00:00 EST, the same instant, so no standard time lies
    // between them.
    EXPECT_EQ(fromRule(c.rule).OffsetAt(c.t), c.offset);
  }
}

// The instant of a local reading: ordinary, skipped (clocks forward: the end
// of the skip), doubled (clocks back: the first occurrence).
TEST(TimeZone, FirstInstantOfLocalReadings) {
  // The local column holds the clock reading as if it were UTC; the instant column holds real Unix
  // seconds.
  struct Case {
    std::string_view name, rule;
    int64_t local, instant;
  } const kCases[] = {
      {"Berlin ordinary", testing::kBerlinRule, utc(2026, 6, 1, 9), utc(2026, 6, 1, 7)},
      {"Berlin 02:30 skipped", testing::kBerlinRule, utc(2026, 3, 29, 2, 30), utc(2026, 3, 29, 1)},
      {"Berlin 02:00 skipped", testing::kBerlinRule, utc(2026, 3, 29, 2), utc(2026, 3, 29, 1)},
      {"Berlin 03:00 after the skip", testing::kBerlinRule, utc(2026, 3, 29, 3), utc(2026, 3, 29, 1)},
      {"Berlin 01:59 before the skip", testing::kBerlinRule, utc(2026, 3, 29, 1, 59), utc(2026, 3, 29, 0, 59)},
      {"Berlin 02:30 twice", testing::kBerlinRule, utc(2026, 10, 25, 2, 30), utc(2026, 10, 25, 0, 30)},
      {"Berlin 03:00 after the doubled hour", testing::kBerlinRule, utc(2026, 10, 25, 3), utc(2026, 10, 25, 2)},
      {"New York 02:30 skipped", testing::kNewYorkRule, utc(2026, 3, 8, 2, 30), utc(2026, 3, 8, 7)},
      {"New York 01:30 twice", testing::kNewYorkRule, utc(2026, 11, 1, 1, 30), utc(2026, 11, 1, 5, 30)},
      {"Sydney 02:30 skipped", testing::kSydneyRule, utc(2026, 10, 4, 2, 30), utc(2026, 10, 3, 16)},
      {"Sydney 02:30 twice", testing::kSydneyRule, utc(2026, 4, 5, 2, 30), utc(2026, 4, 4, 15, 30)},
      {"Lord Howe half-hour skip", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2026, 10, 4, 2, 15),
       utc(2026, 10, 3, 15, 30)},
      {"Kolkata", testing::kKolkataRule, utc(2026, 6, 1, 9), utc(2026, 6, 1, 3, 30)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Berlin's 02:30 on 25 October is 00:30 UTC in CEST and 01:30 UTC in CET, and the earlier one
    // is expected. The Lord Howe row skips just half an hour, 02:00 to 02:30, so code that assumes
    // a one-hour shift fails there.
    EXPECT_EQ(fromRule(c.rule).FirstInstantOf(c.local), c.instant);
  }
}

// A file with a table of changes reads the table up to its last change and
// the footer past it; without a footer the last change holds.
TEST(TimeZone, TableThenFooter) {
  // The same instants that Berlin's rule yields for 2025 and 2026, so table and footer have to
  // agree wherever they meet.
  const std::vector<std::pair<int64_t, int32_t>> changes = {
      {utc(2025, 3, 30, 1), 2 * kHour}, {utc(2025, 10, 26, 1), kHour},
      {utc(2026, 3, 29, 1), 2 * kHour}, {utc(2026, 10, 25, 1), kHour},
  };
  auto fat = TimeZone::FromTZif(TZifFile(kHour, changes, testing::kBerlinRule));
  ASSERT_TRUE(fat.has_value()) << fat.error().text();
  const TimeZone slim = fromRule(testing::kBerlinRule);
  // Starts inside the table's years and runs past its last change in October 2026 into the
  // footer's. A step of an hour and 7 seconds shifts the samples slowly against the full hour.
  for (int64_t t = utc(2025, 1, 1); t < utc(2030, 1, 1); t += 3607) {
    ASSERT_EQ(fat->OffsetAt(t), slim.OffsetAt(t)) << t;
  }
  // A table whose rule is left out: the last change stands.
  auto frozen = TimeZone::FromTZif(TZifFile(kHour, changes, ""));
  ASSERT_TRUE(frozen.has_value());
  // July 2027 would be summer time under Berlin's rule; with no footer, the winter offset of the
  // last change stays.
  EXPECT_EQ(frozen->OffsetAt(utc(2027, 7, 1)), kHour);
  EXPECT_EQ(frozen->OffsetAt(utc(2026, 7, 1)), 2 * kHour);
  EXPECT_EQ(frozen->OffsetAt(utc(2020, 7, 1)), kHour) << "before the first change: the first type";
}

TEST(TimeZone, BadFilesAreRefused) {
  // The sound file that most of the damaged ones below are cut or altered from.
  const std::string good = TZifFile(kHour, {{utc(2026, 3, 29, 1), 2 * kHour}}, testing::kBerlinRule);
  std::string badIndex = good, unordered = TZifFile(kHour, {{100, 2 * kHour}, {50, kHour}}, "");
  // The v2 block's first type index sits after its 44-byte header and one 8-byte time.
  const size_t v1 = 44 + 4 + 2 + 4;
  // The file has two types, 0 and 1, so index 9 points past them.
  badIndex[v1 + 44 + 8] = 9;
  std::string badRule = TZifFile(0, {}, "CET-1CEST");
  // The 2 counts the newlines around the footer, so the cut takes away the whole footer line and
  // leaves the data before it whole.
  std::string noFooter = good.substr(0, good.size() - (testing::kBerlinRule.size() + 2));
  std::string badOffset = TZifFile(0, {}, "");
  badOffset[v1 + 44] = '\x7f';  // the v2 block's only type: an offset of about 24855 days
  struct Case {
    std::string_view name;
    std::string bytes;
  } const kCases[] = {
      {"empty", ""},
      {"not TZif", "TZjf" + good.substr(4)},
      {"truncated header", good.substr(0, 30)},
      {"truncated data", good.substr(0, 80)},
      {"type index out of range", badIndex},
      {"changes out of order", unordered},
      {"rule that does not parse", badRule},
      {"no footer", noFooter},
      {"offset out of range", badOffset},
  };
  // The 30-byte cut ends inside the first 44-byte header. The 80-byte one gets past the 54-byte
  // version 1 block and ends 26 bytes into the second header.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto z = TimeZone::FromTZif(c.bytes);
    ASSERT_FALSE(z.has_value());
    EXPECT_TRUE(z.error().is(kBadZoneFile)) << z.error().text();
  }
  // The undamaged file must load, or the refusals above could come from the writer and not from
  // the damage.
  EXPECT_TRUE(TimeZone::FromTZif(good).has_value());
}

TEST(LoadTimeZone, ReadsTheFolderAndCachesWhatItRead) {
  ZoneFolder zones;
  zones.Write("Broken/Zone", "TZif2 but nothing more");
  zones.Write("leapseconds", "# not a zone file\n");
  // A real file next to the zone folder, which "../" plus its name would reach. The load further
  // down must therefore fail because of the name, not because nothing is there.
  std::ofstream(zones.path().parent_path() / (zones.path().filename().string() + "-secret")) << "x";

  auto berlin = LoadTimeZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  EXPECT_EQ((*berlin)->Name(), "Europe/Berlin");
  EXPECT_EQ((*berlin)->OffsetAt(utc(2026, 7, 1)), 2 * kHour);

  // One zone for every load, also from many threads at once.
  std::vector<const TimeZone*> seen(8);
  {
    // This zone has not been loaded from this folder yet, so the threads compete for the first
    // load. Each writes its own element, and the jthreads join at the end of the block, before the
    // results are compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = LoadTimeZone("America/New_York")->get(); });
    }
  }
  for (const TimeZone* z : seen) EXPECT_EQ(z, seen[0]);
  // Comparing addresses shows that the second load returned the cached object and not an equal
  // copy.
  EXPECT_EQ(LoadTimeZone("Europe/Berlin")->get(), berlin->get());
  EXPECT_EQ((*LoadTimeZone("UTC"))->OffsetAt(utc(2026, 7, 1)), 0) << "UTC needs no file";

  struct Case {
    std::string_view name;
    const ErrorCode& code;
    std::string_view text;
  } const kCases[] = {
      {"Mars/Olympus", kUnknownZone, "unknown time zone: Mars/Olympus"},
      {"Europe", kUnknownZone, "unknown time zone: Europe"},
      {"leapseconds", kUnknownZone, "unknown time zone: leapseconds"},
      {"Broken/Zone", kBadZoneFile, "time zone Broken/Zone: bad time zone file: truncated header"},
  };
  // A directory, and a file that does not start with the TZif mark, count as unknown zones.
  // "Broken/Zone" has the mark but ends within the header, so it is reported as a bad file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto z = LoadTimeZone(c.name);
    ASSERT_FALSE(z.has_value());
    EXPECT_TRUE(z.error().is(c.code));
    EXPECT_EQ(z.error().text(), c.text);
  }
  auto escaped = LoadTimeZone("../" + zones.path().filename().string() + "-secret");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(escaped.error().is(kBadZoneName));

  // Another folder: its own zones, not the cached ones of the first.
  {
    ZoneFolder other;
    // Replaces the Berlin file that the constructor wrote. Offset 0 in July then shows that the
    // load read this folder, as the first folder's zone would give two hours.
    other.Write("Europe/Berlin", TZifFile(0, {}, "UTC0"));
    EXPECT_EQ((*LoadTimeZone("Europe/Berlin"))->OffsetAt(utc(2026, 7, 1)), 0);
  }
  // With the first folder set again, the same object comes back, so loading from another folder
  // did not drop or replace it.
  EXPECT_EQ(LoadTimeZone("Europe/Berlin")->get(), berlin->get());
}

// The machine's own zone files, where it has them, read the way the C
// library reads them.
TEST(LoadTimeZone, SystemZonesAgreeWithTheCLibrary) {
  const char* kZones[] = {"Europe/Berlin",    "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                          "America/Sao_Paulo", "Pacific/Apia",     "Australia/Lord_Howe", "Africa/Casablanca"};
  const std::string dir(kDefaultZoneInfoDir);
  if (!std::filesystem::exists(dir + "/Europe/Berlin")) GTEST_SKIP() << "no zone files in " << dir;
  const std::string previous = ZoneInfoDir();
  SetZoneInfoDir(dir);
  const char* oldTZ = std::getenv("TZ");
  // Copied, because setenv() may invalidate the pointer that getenv() returned; after this, oldTZ
  // is only tested for null.
  const std::string savedTZ = oldTZ ? oldTZ : "";
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    if (!std::filesystem::exists(dir + "/" + name)) continue;
    auto zone = LoadTimeZone(name);
    ASSERT_TRUE(zone.has_value()) << zone.error().text();
    // A colon followed by a path makes the C library read that very file.
    setenv("TZ", (":" + dir + "/" + name).c_str(), 1);
    // localtime_r() is not required to notice a changed TZ by itself, so the new value is loaded
    // here.
    tzset();
    // Each step adds three days and a little over an hour, so the samples move through the hours
    // of the day as well as the seasons.
    for (int64_t t = utc(1971, 1, 1); t < utc(2099, 1, 1); t += 86400 * 3 + 3607) {
      time_t tt = static_cast<time_t>(t);
      struct tm lt {};
      localtime_r(&tt, &lt);
      // tm_gmtoff counts seconds east of UTC, the same sign and unit as OffsetAt().
      ASSERT_EQ((*zone)->OffsetAt(t), lt.tm_gmtoff) << "at " << t;
    }
  }
  if (oldTZ) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again.
    unsetenv("TZ");
  }
  tzset();
  SetZoneInfoDir(previous);
}

// ---- the weekly schedule ----

std::vector<int64_t> firings(const WeeklySchedule& s, int64_t from, size_t n) {
  std::vector<int64_t> out;
  TimePoint t = at(from);
  while (out.size() < n) {
    // Each firing is the start for the next search, which moves forward because Next() looks
    // strictly after its argument.
    t = s.Next(t);
    // max() means that no firing follows, so the list may hold fewer than n entries.
    if (t == TimePoint::max()) break;
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  return out;
}

std::shared_ptr<const TimeZone> zoneOf(std::string_view rule) {
  return std::make_shared<const TimeZone>(fromRule(rule));
}

TEST(WeeklySchedule, TimesOnWeekdaysInTheZone) {
  // 09:00 and 18:30 on weekdays in Berlin summer time, from Friday evening.
  WeeklySchedule s({18 * 60 + 30, 9 * 60, 9 * 60}, {1, 2, 3, 4, 5}, zoneOf(testing::kBerlinRule));
  // The start is Friday 20:00 in Berlin, past that day's 18:30, so the first firing is Monday
  // 09:00 CEST, 07:00 UTC. The times were given out of order and 09:00 twice, yet they fire in
  // order and once each.
  EXPECT_EQ(firings(s, utc(2026, 6, 12, 18), 4),
            (std::vector<int64_t>{utc(2026, 6, 15, 7), utc(2026, 6, 15, 16, 30), utc(2026, 6, 16, 7),
                                  utc(2026, 6, 16, 16, 30)}));
  // Strictly after: a firing time itself gives the next one.
  EXPECT_EQ(firings(s, utc(2026, 6, 15, 7), 1), (std::vector<int64_t>{utc(2026, 6, 15, 16, 30)}));
  EXPECT_EQ(firings(s, utc(2026, 6, 15, 6, 59, 59), 1), (std::vector<int64_t>{utc(2026, 6, 15, 7)}));

  // Sundays only, in Kolkata: a week on from a Sunday's firing.
  WeeklySchedule sundays({0}, {7}, zoneOf(testing::kKolkataRule));
  // Sunday 00:00 in Kolkata is Saturday 18:30 UTC, so the weekday has to be judged in the zone.
  // The start is itself a firing, and the first result is a week later.
  EXPECT_EQ(firings(sundays, utc(2026, 6, 13, 18, 30), 2),
            (std::vector<int64_t>{utc(2026, 6, 20, 18, 30), utc(2026, 6, 27, 18, 30)}));
  // Every day when no weekday is chosen.
  WeeklySchedule daily({12 * 60}, {}, zoneOf("UTC0"));
  EXPECT_EQ(firings(daily, utc(2026, 6, 13), 2), (std::vector<int64_t>{utc(2026, 6, 13, 12), utc(2026, 6, 14, 12)}));
  // With no times of day there is nothing to fire, so the list stays empty.
  EXPECT_EQ(firings(WeeklySchedule({}, {}, zoneOf("UTC0")), 0, 1), std::vector<int64_t>{});
}

TEST(WeeklySchedule, DaylightSavingChangesInBerlin) {
  // 2026-03-29: 02:30 does not exist and fires at 03:00 CEST; 02:00 maps to
  // the same instant and fires with it, once.
  WeeklySchedule spring({2 * 60, 2 * 60 + 30}, {}, zoneOf(testing::kBerlinRule));
  // Three firings, not four: both times of 29 March fall on 01:00 UTC. On 30 March they are apart
  // again, at 00:00 and 00:30 UTC.
  EXPECT_EQ(firings(spring, utc(2026, 3, 28, 12), 3),
            (std::vector<int64_t>{utc(2026, 3, 29, 1), utc(2026, 3, 30, 0), utc(2026, 3, 30, 0, 30)}));
  // 2026-10-25: 02:30 comes twice and fires at the first (CEST), not again
  // an hour later; the next day it is 02:30 CET.
  WeeklySchedule autumn({2 * 60 + 30}, {}, zoneOf(testing::kBerlinRule));
  // The two firings are 25 hours apart, since the clocks go back between them.
  EXPECT_EQ(firings(autumn, utc(2026, 10, 24, 12), 2),
            (std::vector<int64_t>{utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)}));
  // Starts at 02:00 CET, the second pass through that hour. A second firing would show up as 01:30
  // UTC on the 25th; the expected one is a day later.
  EXPECT_EQ(firings(autumn, utc(2026, 10, 25, 1), 1), (std::vector<int64_t>{utc(2026, 10, 26, 1, 30)}))
      << "from within the doubled hour, its second 02:30 does not fire";
}

}  // namespace
}  // namespace orvanta::timer
