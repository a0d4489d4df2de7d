// NIP-19 bech32 texts for keys: "nsec" (private) and "npub" (public).
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace orvanta::nostr
