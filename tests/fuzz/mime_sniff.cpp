// The content sniffer over any bytes: it must answer, never from beyond the
// first kSniffLength bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "utils/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvanta::utils::kSniffLength;
  auto text = orvanta::fuzz::Text(data, size);
  std::string type = orvanta::utils::SniffContentType(text);
  FUZZ_CHECK(!type.empty());
  if (size > kSniffLength) FUZZ_CHECK(orvanta::utils::SniffContentType(text.substr(0, kSniffLength)) == type);
  return 0;
}
