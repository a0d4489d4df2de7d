// SHA-256 and HMAC-SHA256 of texts in memory, for the hot paths (event ids,
// token MACs). OpenSSL's SHA-256 uses the CPU's SHA instructions where there
// are any, several times faster than libsodium's portable one; libsodium
// gives the same bytes whenever OpenSSL cannot (out of memory). Safe from
// any thread: each thread keeps a digest context of its own.
#pragma once

#include <array>
#include <memory>
#include <string_view>

struct crypto_auth_hmacsha256_state;
struct evp_md_ctx_st;

namespace orvanta {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

// HMAC-SHA256 (RFC 2104) under one key, taken in once: each MAC starts from
// copies of the keyed states.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  Sha256Digest Mac(std::string_view data) const;

 private:
  std::shared_ptr<const crypto_auth_hmacsha256_state> sodium_;  // the fallback
  std::shared_ptr<const evp_md_ctx_st> inner_, outer_;          // null when OpenSSL could not make them
};

}  // namespace orvanta
