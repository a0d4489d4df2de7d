// A relay's answer to a published event (NIP-01's OK message), read from the
// text frames a relay sends back. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::nostr {

// The relay's NIP-01 answer ["OK", id, accepted, message].
struct Answer {
  bool accepted = false;
  std::string message;
};

struct OkMessage {
  std::string eventID;
  Answer answer;
};

// An incoming text frame read as ["OK", <event id>, <true|false>, <message>]
// (the message may be absent or of another type: it is then empty). Anything
// else — NOTICE, EOSE, malformed JSON — gives nullopt.
std::optional<OkMessage> ParseOkMessage(std::string_view text);

}  // namespace orvanta::nostr
