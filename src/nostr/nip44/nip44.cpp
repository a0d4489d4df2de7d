#include "nostr/nip44/nip44.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <sodium.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/encoding.h"

namespace orvanta::nostr::nip44 {
namespace {

constexpr unsigned char kVersion = 2;
constexpr std::string_view kSalt = "nip44-v2";
constexpr size_t kNonceSize = 32;
constexpr size_t kMacSize = 32;
// Payloads shorter than these cannot hold a version byte, a nonce, the
// smallest padded plaintext (2 + 32 bytes) and a MAC.
constexpr size_t kMinPayloadSize = 132;
constexpr size_t kMinDataSize = 99;
// Lengths from this one on take the 6-byte prefix: two zero bytes, then u32.
constexpr uint64_t kExtendedPrefixThreshold = 65536;
constexpr uint64_t kMaxPlaintextSize = std::numeric_limits<uint32_t>::max();

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One context for the process, only read after creation; ECDH needs no
// precomputed tables and no randomisation (it runs in constant time).
const secp256k1_context* context() {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// NIP-44 wants the shared point's x coordinate unhashed, where
// libsecp256k1's default hashes it.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

// Wipes what it holds on every way out.
template <size_t N>
struct Secret {
  std::array<unsigned char, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sodium_memzero(b.data(), b.size()); }
};

// The HKDF of OpenSSL (RFC 5869), in one of its modes. The algorithm is
// fetched once; a derivation context is made per call.
bool hkdf(int mode, std::string_view key, std::string_view salt_or_info, unsigned char* out, size_t n) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY
          ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt_or_info.data()),
                                              salt_or_info.size())
          : OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(salt_or_info.data()),
                                              salt_or_info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::string_view view(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// HMAC-SHA256 over nonce ‖ ciphertext: the nonce is the MAC's associated data.
Key macWithNonce(const detail::MessageKeys& keys, std::string_view nonce, std::string_view ciphertext) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, keys.hmac_key.data(), keys.hmac_key.size());
  crypto_auth_hmacsha256_update(&st, bytes(nonce), nonce.size());
  crypto_auth_hmacsha256_update(&st, bytes(ciphertext), ciphertext.size());
  Key mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

// ChaCha20 (RFC 8439, 12-byte nonce, counter from 0) in place.
void chacha20(const detail::MessageKeys& keys, std::string& data) {
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  crypto_stream_chacha20_ietf_xor(p, p, data.size(), keys.chacha_nonce.data(), keys.chacha_key.data());
}

// Zeroes and frees the message keys on every way out.
struct ScopedKeys {
  detail::MessageKeys keys;
  ~ScopedKeys() { sodium_memzero(&keys, sizeof keys); }
};

uint32_t readBE(const std::string& s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

Result<std::string> unpad(const std::string& padded) {
  size_t prefix = 2;
  uint64_t len = readBE(padded, 0, 2);
  if (len == 0) {
    // The extended form; padded holds at least 34 bytes, so 6 are there.
    prefix = 6;
    len = readBE(padded, 2, 4);
    if (len < kExtendedPrefixThreshold) return Fail(kInvalidPadding);
  }
  if (len == 0 || prefix + len > padded.size() || padded.size() != prefix + detail::CalcPaddedLen(len)) {
    return Fail(kInvalidPadding);
  }
  return padded.substr(prefix, len);
}

}  // namespace

Result<Key> GetConversationKey(std::string_view privkey_hex, std::string_view pubkey_hex) {
  Secret<32> seckey;
  // Both keys are read without allocating, so that no copy of the secret is left behind.
  if (!HexDecodeInto(privkey_hex, seckey.b)) return Fail(Error(kInvalidKey, "invalid private key"));
  if (!secp256k1_ec_seckey_verify(context(), seckey.b.data())) {
    return Fail(Error(kInvalidKey, "private key is out of range"));
  }
  std::array<unsigned char, 33> compressed{0x02};
  if (!HexDecodeInto(pubkey_hex, std::span(compressed).subspan(1))) {
    return Fail(Error(kInvalidKey, "invalid public key"));
  }
  // An x-only key names the point with the even y (BIP-340); the x of the
  // product does not depend on the choice.
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_parse(context(), &pub, compressed.data(), compressed.size())) {
    return Fail(Error(kInvalidKey, "public key is not a point of the curve"));
  }
  Secret<32> shared;
  if (!secp256k1_ecdh(context(), shared.b.data(), &pub, seckey.b.data(), copyX, nullptr)) {
    return Fail(Error(kInvalidKey, "private key is out of range"));
  }
  Key out;
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, view(shared.b.data(), shared.b.size()), kSalt, out.data(), out.size())) {
    return Fail("failed to derive the conversation key");
  }
  return out;
}

Result<std::string> Encrypt(std::string_view plaintext, const Key& conversation_key) {
  auto nonce = TRY(RandomBytes(kNonceSize));
  return detail::EncryptWithNonce(plaintext, conversation_key, nonce);
}

Result<std::string> Decrypt(std::string_view payload, const Key& conversation_key) {
  if (payload.empty() || payload[0] == '#') return Fail(kUnknownVersion);
  if (payload.size() < kMinPayloadSize || payload.size() > kMaxPayloadSize) {
    return Fail(Error(kInvalidPayload, fmt::format("invalid payload length: {}", payload.size())));
  }
  auto data = Base64Decode(payload);
  if (!data) return Fail(data.error().wrap(kInvalidPayload));
  if (data->size() < kMinDataSize) {
    return Fail(Error(kInvalidPayload, fmt::format("invalid data length: {}", data->size())));
  }
  auto version = static_cast<unsigned char>((*data)[0]);
  if (version != kVersion) return Fail(Error(kUnknownVersion, fmt::format("unknown encryption version {}", version)));

  std::string_view all(*data);
  std::string_view nonce = all.substr(1, kNonceSize);
  std::string_view mac = all.substr(all.size() - kMacSize);
  std::string_view ciphertext = all.substr(1 + kNonceSize, all.size() - 1 - kNonceSize - kMacSize);

  ScopedKeys k{TRY(detail::GetMessageKeys(conversation_key, nonce))};
  Key expected = macWithNonce(k.keys, nonce, ciphertext);
  if (!ConstantTimeEqual(view(expected.data(), expected.size()), mac)) return Fail(kInvalidMAC);
  std::string padded(ciphertext);
  chacha20(k.keys, padded);
  auto plaintext = unpad(padded);
  sodium_memzero(padded.data(), padded.size());
  return plaintext;
}

namespace detail {

uint64_t CalcPaddedLen(uint64_t unpadded) {
  if (unpadded <= 32) return 32;
  uint64_t next_power = uint64_t{1} << std::bit_width(unpadded - 1);
  uint64_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded - 1) / chunk + 1);
}

Result<MessageKeys> GetMessageKeys(const Key& conversation_key, std::string_view nonce32) {
  ensureSodium();
  if (nonce32.size() != kNonceSize) return Fail("invalid nonce length");
  Secret<76> okm;
  if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, view(conversation_key.data(), conversation_key.size()), nonce32,
            okm.b.data(), okm.b.size())) {
    return Fail("failed to derive the message keys");
  }
  MessageKeys keys;
  std::memcpy(keys.chacha_key.data(), okm.b.data(), 32);
  std::memcpy(keys.chacha_nonce.data(), okm.b.data() + 32, 12);
  std::memcpy(keys.hmac_key.data(), okm.b.data() + 44, 32);
  return keys;
}

Result<std::string> EncryptWithNonce(std::string_view plaintext, const Key& conversation_key,
                                     std::string_view nonce32) {
  if (plaintext.empty() || plaintext.size() > kMaxPlaintextSize) return Fail(kInvalidPlaintextSize);
  ScopedKeys k{TRY(GetMessageKeys(conversation_key, nonce32))};

  // [u16 length] or [0, 0, u32 length], the text, zeros up to the padded size.
  uint64_t len = plaintext.size();
  size_t prefix = len < kExtendedPrefixThreshold ? 2 : 6;
  std::string data;
  data.reserve(1 + kNonceSize + prefix + CalcPaddedLen(len) + kMacSize);
  data += static_cast<char>(kVersion);
  data.append(nonce32);
  std::string padded(prefix + CalcPaddedLen(len), '\0');
  for (size_t i = 0; i < 4 && prefix == 6; ++i) padded[2 + i] = static_cast<char>(len >> (8 * (3 - i)));
  if (prefix == 2) {
    padded[0] = static_cast<char>(len >> 8);
    padded[1] = static_cast<char>(len);
  }
  std::memcpy(padded.data() + prefix, plaintext.data(), len);
  chacha20(k.keys, padded);
  Key mac = macWithNonce(k.keys, nonce32, padded);
  data += padded;
  data.append(view(mac.data(), mac.size()));
  return Base64Encode(data);
}

}  // namespace detail

}  // namespace orvanta::nostr::nip44
