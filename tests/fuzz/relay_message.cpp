// Frames as a relay sends them, read for the OK answer to a published event.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "nostr/ok_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ok = orvanta::nostr::ParseOkMessage(orvanta::fuzz::Text(data, size));
  if (ok) FUZZ_CHECK(ok->eventID.size() <= size);
  return 0;
}
