// Cron expressions: any text through the parser, and the next firing time of
// whatever parses, which must lie after the start.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "timer/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto schedule = orvanta::timer::CronSchedule::Parse(orvanta::fuzz::Text(data, size));
  if (!schedule) return 0;
  using std::chrono::system_clock;
  const system_clock::time_point start{std::chrono::seconds(1700000000)};
  auto next = schedule->Next(start);
  FUZZ_CHECK(next == system_clock::time_point::max() || next > start);
  return 0;
}
