// The Nostr event (NIP-01): its canonical serialisation, id, BIP-340 signature
// and JSON forms, and x-only public keys. Stateless functions over plain
// values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta::nostr {

// An event's content or a tag holds bytes that are not UTF-8, which relays
// refuse (a WebSocket text frame must be UTF-8, and a relay closes the
// connection over one that is not); no such event is signed.
inline constexpr ErrorCode kNotUTF8{"event text is not valid UTF-8"};

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct Event {
  std::string id;       // 64 lower-case hex
  std::string pubkey;   // 64 lower-case hex, x-only
  int64_t created_at = 0;
  int kind = 0;
  Tags tags;
  std::string content;
  std::string sig;      // 128 lower-case hex

  bool operator==(const Event&) const = default;
};

// [0,pubkey,created_at,kind,tags,content] with NIP-01's escaping.
std::string Serialize(const Event& ev);
// The SHA-256 of Serialize(ev): the event id in bytes.
using EventHash = std::array<unsigned char, 32>;
// Lower-case hex of the event's hash.
std::string ComputeID(const Event& ev);

// The x-only public key (64 lower-case hex) of a private key given as 64 hex
// characters. Fails for text that is not hex, not 32 bytes, or not a valid scalar.
Result<std::string> PublicKeyFromPrivate(std::string_view privkey_hex);

// Fills pubkey (derived from the private key), id and sig; the signature uses
// 32 fresh random bytes as BIP-340 auxiliary randomness. The private key
// never appears in an error text. Content and tags must be valid UTF-8;
// otherwise kNotUTF8 with the text "event content is not valid UTF-8" or
// "event tag \"alt\" is not valid UTF-8", and nothing is filled.
Status Sign(Event& ev, std::string_view privkey_hex);

// Checks sig against the id computed from the event (the "id" member is not
// read). true/false for a well-formed check; an error when it cannot be made:
// "event pubkey '%s' is invalid hex: <cause>", "event has invalid pubkey '%s': <cause>",
// "signature '%s' is invalid hex: <cause>", "failed to parse signature: <cause>".
Result<bool> CheckSignature(const Event& ev);
// The same check, also handing back the hash it computed (set whenever the
// check is made, with either answer) for callers that need the id as well.
Result<bool> CheckSignature(const Event& ev, EventHash& hash);

// Parses the NIP-01 JSON object of an event (members in any order). An absent
// or null member keeps its zero value; a member of the wrong JSON type fails
// ("json: cannot unmarshal string into field Event.kind of type int"), as does
// text that is not JSON ("invalid JSON: " and the parser's reason).
Result<Event> ParseEvent(std::string_view json);
// NIP-01 JSON with the members id, pubkey, created_at, kind, tags, content, sig.
std::string ToJSON(const Event& ev);
// Compact JSON with the members in the order kind, id, pubkey, created_at, tags,
// content, sig: the form carried in upload authorization headers.
std::string ToAuthJSON(const Event& ev);

// BIP-340 over raw bytes, for the published test vectors and benchmarks;
// events go through Sign and CheckSignature.
namespace detail {

// The 64-byte signature of a 32-byte message under a 32-byte secret key with
// the given 32 bytes of auxiliary randomness.
Result<std::string> SchnorrSign(std::string_view msg32, std::string_view seckey32, std::string_view aux32);
// false also when the key or the signature cannot be parsed.
bool SchnorrVerify(std::string_view msg32, std::string_view xonly_pubkey32, std::string_view sig64);
// Sign with the auxiliary randomness given instead of drawn.
Status SignWithAux(Event& ev, std::string_view privkey_hex, std::string_view aux32);
// ParseEvent through a full JSON document, for every text: the reading that
// ParseEvent's quick path for plain texts must agree with.
Result<Event> ParseEventDocument(std::string_view json);

}  // namespace detail

}  // namespace orvanta::nostr
