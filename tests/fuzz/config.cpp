// Settings files: any bytes as the YAML file given to LoadConfig.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string path = orvanta::fuzz::WriteScratchFile(orvanta::fuzz::Text(data, size), ".yaml");
  auto config = orvanta::config::LoadConfig(path);
  if (config) FUZZ_CHECK(config->Bot.MaxConcurrentRuns >= 1);
  return 0;
}
