// NIP-19 keys: any text decoded as npub, nsec or under the prefix the text
// itself names; what decodes must encode back to the same text in lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/strings.h"
#include "fuzz/fuzz_support.h"
#include "nostr/nip19.h"

namespace {

void roundTrip(std::string_view prefix, std::string_view text) {
  auto hex = orvanta::nostr::DecodeBech32Key(prefix, text);
  if (!hex) return;
  FUZZ_CHECK(hex->size() == 64);
  auto again = orvanta::nostr::EncodeBech32Key(prefix, *hex);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == orvanta::AsciiLower(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = orvanta::fuzz::Text(data, size);
  roundTrip("npub", text);
  roundTrip("nsec", text);
  if (size_t sep = text.rfind('1'); sep != std::string_view::npos) {
    roundTrip(orvanta::AsciiLower(text.substr(0, sep)), text);
  }
  (void)orvanta::nostr::DecodeNpub(text);
  return 0;
}
