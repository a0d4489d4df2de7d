/*
 * Hashes with OpenSSL and turns to libsodium when an OpenSSL step fails. Sha256 and
 * HmacSha256::Mac borrow the same per-thread context and start by overwriting its state, so
 * neither may run in the middle of the other's use of it. Both can fall back on any call because
 * they still have the whole input; a Sha256Stream does not keep its bytes, so it settles on one
 * library in its constructor.
 */
#include "common/sha256.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <utility>

#include "common/encoding.h"

namespace orvanta {
namespace {

// The algorithm, looked up once: a lookup per hash would cost more than the hash.
const EVP_MD* sha256() {
  // Initialisation of a local static is thread-safe and happens once: if the fetch fails, the null
  // stays for the life of the process and callers use libsodium.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// This thread's digest context, reused from hash to hash.
EVP_MD_CTX* threadContext() {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  return context.ctx;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  EVP_MD_CTX* ctx = threadContext();
  unsigned int size = 0;
  if (sha256() == nullptr || ctx == nullptr || !EVP_DigestInit_ex2(ctx, sha256(), nullptr) ||
      !EVP_DigestUpdate(ctx, data.data(), data.size()) || !EVP_DigestFinal_ex(ctx, out.data(), &size)) {
    // Starts again from the full input, so a failure halfway through the OpenSSL steps leaves no
    // trace in the result.
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr && sha256() != nullptr && EVP_DigestInit_ex2(ctx_, sha256(), nullptr)) return;
  // A null ctx_ is what sends Update and Digest to sodium_, so a context that failed to initialise
  // must be cleared as well as freed. Freeing null does nothing.
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  sodium_ = std::make_unique<crypto_hash_sha256_state>();
  crypto_hash_sha256_init(sodium_.get());
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::Update(std::string_view bytes) {
  // An update OpenSSL refuses cannot happen with a context it initialised.
  if (ctx_ != nullptr) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  } else {
    crypto_hash_sha256_update(sodium_.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
}

Sha256Digest Sha256Stream::Digest() {
  Sha256Digest out;
  unsigned int size = 0;
  if (ctx_ != nullptr) {
    EVP_DigestFinal_ex(ctx_, out.data(), &size);
  } else {
    crypto_hash_sha256_final(sodium_.get(), out.data());
  }
  return out;
}

std::string Sha256Stream::Hex() { return HexEncode(Digest()); }

HmacSha256::HmacSha256(std::string_view key) {
  auto keyed = std::make_shared<crypto_auth_hmacsha256_state>();
  crypto_auth_hmacsha256_init(keyed.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  sodium_ = std::move(keyed);
  // A key longer than the 64-byte block is hashed first; the key,
  // zero-padded to a block, is XORed with 0x36 for the inner hash and with
  // 0x5c for the outer one.
  unsigned char block[64] = {}, pad[64];
  if (key.size() > sizeof block) {
    Sha256Digest hashed = Sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
    sodium_memzero(hashed.data(), hashed.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  auto keyedHash = [&](unsigned char with) -> std::shared_ptr<const evp_md_ctx_st> {
    // Both calls share pad; the inner context has already absorbed its bytes when the outer call
    // overwrites them. A pad fills exactly one 64-byte block, so its compression is paid for here
    // and not in each Mac: a 20-byte message then takes two compressions instead of four.
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ with;
    std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (sha256() == nullptr || !ctx || !EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) ||
        !EVP_DigestUpdate(ctx.get(), pad, sizeof pad)) {
      return nullptr;
    }
    return ctx;
  };
  inner_ = keyedHash(0x36);
  outer_ = keyedHash(0x5c);
  sodium_memzero(block, sizeof block);
  sodium_memzero(pad, sizeof pad);
}

Sha256Digest HmacSha256::Mac(std::string_view data) const {
  Sha256Digest out, inner;
  EVP_MD_CTX* ctx = threadContext();
  unsigned int size = 0;
  // The inner digest is finished before the outer state is copied over the same context. The keyed
  // contexts are only copied from, which lets threads and copies of this object share them.
  bool done = inner_ && outer_ && ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, inner_.get()) &&
              EVP_DigestUpdate(ctx, data.data(), data.size()) && EVP_DigestFinal_ex(ctx, inner.data(), &size) &&
              EVP_MD_CTX_copy_ex(ctx, outer_.get()) && EVP_DigestUpdate(ctx, inner.data(), inner.size()) &&
              EVP_DigestFinal_ex(ctx, out.data(), &size);
  if (!done) {
    // Works on a copy, since update and final change the state and the next Mac must start from
    // the keyed one.
    crypto_auth_hmacsha256_state state = *sodium_;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
  }
  return out;
}

}  // namespace orvanta
