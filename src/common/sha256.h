// SHA-256 of texts in memory and of streamed bytes, and HMAC-SHA256, for the
// hot paths (event ids, token MACs, the hashes of uploaded files). OpenSSL's
// SHA-256 uses the CPU's SHA instructions where there are any, several times
// faster than libsodium's portable one; libsodium gives the same bytes
// whenever OpenSSL cannot (out of memory). Safe from any thread: each thread
// keeps a digest context of its own, and a Sha256Stream belongs to its caller.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct crypto_auth_hmacsha256_state;
struct crypto_hash_sha256_state;
struct evp_md_ctx_st;

namespace orvanta {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

// SHA-256 over bytes fed in pieces. Digest() or Hex() ends it. Not
// copyable; one thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  Sha256Digest Digest();
  std::string Hex();  // 64 lower-case hex digits

 private:
  evp_md_ctx_st* ctx_;                               // null when OpenSSL could not make it
  std::unique_ptr<crypto_hash_sha256_state> sodium_;  // the fallback, set only then
};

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
