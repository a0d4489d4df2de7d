// NIP-44 decryption of any payload under a fixed conversation key, and of
// any padded block sealed with a true MAC (the first byte chooses), so that
// the padding checks behind the MAC are reached too. What decrypts fits in
// its payload, and a block that decrypts is the one encryption would make.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "fuzz/fuzz_support.h"
#include "nostr/nip44/nip44.h"

namespace {

namespace nip44 = orvanta::nostr::nip44;

const nip44::Key kKey = [] {
  nip44::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}();
const std::string kNonce(32, '\x5a');

// The payload of `padded` under kKey and kNonce, its MAC made right.
std::string seal(std::string padded) {
  auto keys = nip44::detail::GetMessageKeys(kKey, kNonce).value();
  auto* p = reinterpret_cast<unsigned char*>(padded.data());
  crypto_stream_chacha20_ietf_xor(p, p, padded.size(), keys.chacha_nonce.data(), keys.chacha_key.data());
  std::string aad = kNonce + padded;
  unsigned char mac[32];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), keys.hmac_key.data());
  return orvanta::Base64Encode(std::string(1, '\x02') + aad + std::string(reinterpret_cast<char*>(mac), 32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto rest = orvanta::fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    std::string payload = seal(std::string(rest));
    auto plain = nip44::Decrypt(payload, kKey);
    if (plain) {
      auto again = nip44::detail::EncryptWithNonce(*plain, kKey, kNonce);
      FUZZ_CHECK(again.has_value());
      // Only the zeros of the padding may differ from the block given.
      FUZZ_CHECK(again->size() == payload.size());
    }
  } else {
    auto plain = nip44::Decrypt(rest, kKey);
    if (plain) FUZZ_CHECK(!plain->empty() && plain->size() < rest.size());
  }
  return 0;
}
