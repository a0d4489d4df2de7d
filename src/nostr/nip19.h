// NIP-19 bech32 texts: "nsec" (private) and "npub" (public) keys, and
// "nevent" pointers to events. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta::nostr {

// Decodes a bech32 text with the given human-readable prefix and 32 bytes of
// data; returns the data as 64 lower-case hex characters. Fails on a bad
// checksum or character, mixed case, another prefix or another data length.
Result<std::string> DecodeBech32Key(std::string_view prefix, std::string_view text);
// Encodes 64 hex characters (32 bytes) with the prefix.
Result<std::string> EncodeBech32Key(std::string_view prefix, std::string_view hex);

inline Result<std::string> DecodeNsec(std::string_view t) { return DecodeBech32Key("nsec", t); }
inline Result<std::string> DecodeNpub(std::string_view t) { return DecodeBech32Key("npub", t); }
inline Result<std::string> EncodeNsec(std::string_view h) { return EncodeBech32Key("nsec", h); }
inline Result<std::string> EncodeNpub(std::string_view h) { return EncodeBech32Key("npub", h); }

// An "nevent" text: the event id (64 hex), the relays where it can be found
// (each URL of 1..255 bytes; others are left out), the author's public key
// (64 hex; empty leaves it out) and the kind (0 leaves it out). Fails when
// the id or the author is not 64 hex characters.
Result<std::string> EncodeNevent(std::string_view eventID, const std::vector<std::string>& relays,
                                 std::string_view author = {}, int64_t kind = 0);

}  // namespace orvanta::nostr
