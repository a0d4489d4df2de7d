// Versioned payload encryption, version 2 (NIP-44): the conversation key two
// keys share, and encryption and decryption of texts under it. Used to seal
// and gift-wrap the direct messages bots send their owners. Stateless
// functions over plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta::nostr::nip44 {

// The sentinels of Decrypt; each error's text says more ("unknown encryption
// version 1", "invalid payload length: 48").
inline constexpr ErrorCode kUnknownVersion{"unknown encryption version"};
inline constexpr ErrorCode kInvalidPayload{"invalid payload"};
inline constexpr ErrorCode kInvalidMAC{"invalid MAC"};
inline constexpr ErrorCode kInvalidPadding{"invalid padding"};
// GetConversationKey: a private key outside [1, n-1] or a public key that is
// no point of the curve. The key itself is never quoted.
inline constexpr ErrorCode kInvalidKey{"invalid key"};
// Encrypt: a plaintext of 0 bytes or of more than 2^32 - 1.
inline constexpr ErrorCode kInvalidPlaintextSize{"invalid plaintext size: must be between 1 and 4294967295 bytes"};

// Decrypt refuses longer payloads before decoding them: a payload of this
// size carries about 12 MiB of text, far beyond what a relay takes.
inline constexpr size_t kMaxPayloadSize = size_t{16} << 20;

using Key = std::array<unsigned char, 32>;

// HKDF-extract (SHA-256, salt "nip44-v2") of the x coordinate of the shared
// point privkey · pubkey. Both keys are 64 hex digits; the public key is
// x-only. The same for (a, B) as for (b, A).
Result<Key> GetConversationKey(std::string_view privkey_hex, std::string_view pubkey_hex);

// The base64 payload of `plaintext` (bytes, normally UTF-8) under a fresh
// random 32-byte nonce.
Result<std::string> Encrypt(std::string_view plaintext, const Key& conversation_key);

// The plaintext of a payload, after every check NIP-44 lists: the version
// ('#' or a version byte other than 2: kUnknownVersion), the lengths of the
// text and of the decoded bytes and the base64 itself (kInvalidPayload), the
// MAC, compared in constant time (kInvalidMAC), and the length prefix and the
// padded size (kInvalidPadding). The plaintext's bytes are handed back as
// they are; whether they must be UTF-8 is the caller's rule.
Result<std::string> Decrypt(std::string_view payload, const Key& conversation_key);

// The pieces, for the published test vectors.
namespace detail {

struct MessageKeys {
  std::array<unsigned char, 32> chacha_key;
  std::array<unsigned char, 12> chacha_nonce;
  std::array<unsigned char, 32> hmac_key;
};
// HKDF-expand (SHA-256) of the conversation key with the 32-byte nonce as
// info, 76 bytes cut into the three keys.
Result<MessageKeys> GetMessageKeys(const Key& conversation_key, std::string_view nonce32);
// The size a plaintext of `unpadded` bytes (at least 1) is padded to.
uint64_t CalcPaddedLen(uint64_t unpadded);
// Encrypt with the nonce given instead of drawn.
Result<std::string> EncryptWithNonce(std::string_view plaintext, const Key& conversation_key,
                                     std::string_view nonce32);

}  // namespace detail

}  // namespace orvanta::nostr::nip44
