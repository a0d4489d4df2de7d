// Zone files: any bytes through the TZif reader (and, as text, through the
// footer rule's parser); a zone that reads gives offsets within a day and
// two hours, and instants for local readings, at instants of the years
// schedules reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "timer/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  using orvanta::timer::TimeZone;
  const std::string_view bytes = orvanta::fuzz::Text(data, size);
  auto zone = TimeZone::FromTZif(bytes);
  if (!zone) {
    auto rule = TimeZone::ParseRule(bytes);
    if (rule) {
      const int32_t off = rule->OffsetAt(1780000000);
      FUZZ_CHECK(off == rule->stdOffset || off == rule->dstOffset);
    }
    return 0;
  }
  // 1901 to 2106, in steps that cross days, months and years.
  for (int64_t t = -2147483648LL; t < 4294967296LL; t += 86400LL * 97 + 3607) {
    const int32_t off = zone->OffsetAt(t);
    FUZZ_CHECK(off <= 26 * 3600 && off >= -26 * 3600);
    const int64_t first = zone->FirstInstantOf(t);
    FUZZ_CHECK(first > t - 4 * 86400 && first < t + 4 * 86400);
  }
  return 0;
}
