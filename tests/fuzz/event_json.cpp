// The NIP-01 event JSON that login requests carry: any text through
// ParseEvent, which must read it as the full JSON document does; an event
// that parses must come back unchanged from its JSON forms, and its canonical
// serialisation must be the JSON array of its fields.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "nostr/event.h"

using orvanta::nostr::Event;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = orvanta::fuzz::Text(data, size);
  auto ev = orvanta::nostr::ParseEvent(text);
  // The quick reading of plain texts and the JSON document's agree on every text.
  auto document = orvanta::nostr::detail::ParseEventDocument(text);
  FUZZ_CHECK(ev.has_value() == document.has_value());
  FUZZ_CHECK(ev ? *ev == *document : ev.error().text() == document.error().text());
  if (!ev) return 0;

  auto back = orvanta::nostr::ParseEvent(orvanta::nostr::ToJSON(*ev));
  FUZZ_CHECK(back.has_value() && *back == *ev);
  auto fromAuth = orvanta::nostr::ParseEvent(orvanta::nostr::ToAuthJSON(*ev));
  FUZZ_CHECK(fromAuth.has_value() && *fromAuth == *ev);

  auto serialized = nlohmann::json::parse(orvanta::nostr::Serialize(*ev), nullptr, false);
  FUZZ_CHECK(serialized.is_array() && serialized.size() == 6);
  FUZZ_CHECK(serialized[0] == 0 && serialized[1] == ev->pubkey && serialized[2] == ev->created_at &&
             serialized[3] == ev->kind && serialized[4] == ev->tags && serialized[5] == ev->content);
  FUZZ_CHECK(orvanta::nostr::ComputeID(*ev).size() == 64);

  (void)orvanta::nostr::CheckSignature(*ev);
  return 0;
}
