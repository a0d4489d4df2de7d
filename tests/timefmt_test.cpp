/*
 * Checks one table in both directions, instant and offset to text and back, so formatter and
 * parser must agree; malformed texts must then yield no value.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

using namespace std::chrono;

TEST(RFC3339, FormatAndParse) {
  struct Case {
    const char* name;
    int64_t nanos;
    // Seconds east of UTC: -19800 turns 22:13:20Z into 16:43:20-05:30, while the instant stays the
    // same.
    int offset;
    const char* text;
  };
  const Case kCases[] = {
      {"utc whole second", 1'700'000'000'000'000'000, 0, "2023-11-14T22:13:20Z"},
      {"trailing zeros dropped", 1'700'000'000'120'000'000, 0, "2023-11-14T22:13:20.12Z"},
      {"nine digits", 1'700'000'000'000'000'001, 3600, "2023-11-14T23:13:20.000000001+01:00"},
      {"negative offset", 1'700'000'000'000'000'000, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {"before the epoch", -1'000'000'000, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cast truncates to the clock's tick, so the nine-digit case needs a clock that counts
    // single nanoseconds.
    SysTime t{duration_cast<system_clock::duration>(nanoseconds(c.nanos))};
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.text);
    auto parsed = ParseRFC3339(c.text);
    // Stops the whole test here, since the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->instant, t);
    EXPECT_EQ(parsed->offsetSeconds, c.offset);
  }
  for (const char* bad : {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvanta
