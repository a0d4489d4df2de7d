// The key store: the bots' Nostr private keys, each sealed with NaCl secretbox
// under the key password, kept in one JSON key file and looked up by public key.
// One KeyStore per process, created by the wiring and shared by reference; it
// holds an exclusive lock beside the key file for its whole life, so that two
// processes never save over each other's keys. Thread-safe: lookups run
// concurrently; insertions and file saves are serialised.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/unique_fd.h"

namespace orvanta::crypto {

inline constexpr ErrorCode kKeyNotFound{"key not found"};
inline constexpr ErrorCode kInvalidKey{"invalid key"};
inline constexpr ErrorCode kDecryptionFailed{"decryption failed"};
inline constexpr ErrorCode kKeyFileInUse{"key file in use by another server"};

class KeyStore {
 public:
  // Opens the store kept in `filePath`. First it takes an exclusive lock on
  // "<key file>.lock" in the key file's folder (created with mode 0600, never
  // removed), held until the store is destroyed; when another process (or
  // another store in this one) holds it, opening fails with kKeyFileInUse:
  // "key file <path> is in use by another server (<lock path> is locked)".
  // Then it removes the temporary files ".<name>.tmp-XXXXXX" that a save cut
  // short by a crash leaves in that folder. A missing file gives an empty store
  // and is only created by the first AddKey, with mode 0600; a file that is not
  // a regular file, cannot be read or is not a JSON object of strings fails
  // with "failed to load keys: <reason>". The password is not checked here: a
  // wrong one shows as kDecryptionFailed from GetPrivateKey.
  static Result<std::unique_ptr<KeyStore>> NewKeyStore(std::string filePath, std::string password);

  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Creates a random key pair, stores it as AddKey does (its error unchanged)
  // and returns {public key, private key}, both as 64 lower-case hex
  // characters. The caller must neither store nor show the private key.
  Result<std::pair<std::string, std::string>> GenerateKey();

  // Stores `privkey` (hex, or a NIP-19 "nsec" text longer than four characters)
  // for `pubkey`, replacing any earlier entry, and rewrites the key file.
  // Errors: "failed to decode nsec key: failed to decode nsec key: <reason>",
  // kInvalidKey when no public key can be derived, "public key does not match
  // private key" (compared as text, so upper-case hex never matches), and the
  // file write error unchanged — in that case the entry stays usable in memory.
  Status AddKey(std::string_view pubkey, std::string_view privkey) EXCLUDES(mu_);

  // Forgets the key of `pubkey` and rewrites the key file the way AddKey does
  // (a new file renamed over the old one). A key that is not stored changes
  // nothing and succeeds; the file write error is returned unchanged — in that
  // case the entry is already gone from memory.
  Status RemoveKey(std::string_view pubkey) EXCLUDES(mu_);

  // The private key stored for `pubkey`, as the text it was stored with.
  // Errors: kKeyNotFound, "invalid encrypted key format: <hex reason>",
  // kDecryptionFailed (too short, tampered with, or sealed under another password).
  Result<std::string> GetPrivateKey(std::string_view pubkey) const EXCLUDES(mu_);

  // The encrypted text kept for `pubkey` (what the bots table stores), or kKeyNotFound.
  Result<std::string> GetEncryptedKey(std::string_view pubkey) const EXCLUDES(mu_);

  // An "nsec" text as 64 lower-case hex characters; same as decodePrivateKey.
  static Result<std::string> DecodeNsecKey(std::string_view text);

 private:
  KeyStore(std::string filePath, std::string_view password);

  Status loadKeys() EXCLUDES(mu_);
  Status saveKeys() EXCLUDES(saveMu_, mu_);
  Result<std::string> encryptKey(std::string_view privkey) const;
  Result<std::string> decryptKey(std::string_view sealed) const;
  static Result<std::string> decodePrivateKey(std::string_view text);

  // Constant after construction.
  const std::string filePath_;
  UniqueFd lockFd_;  // holds the flock on the lock file; closed on destruction
  // The secretbox key: the first 32 bytes of the password, zero-padded. Wiped
  // on destruction; the password itself is not kept.
  std::array<unsigned char, 32> secretKey_{};

  // Held for a whole save so that two saves never write the file at once.
  // Taken before mu_, never while holding it.
  Mutex saveMu_;

  // State below is protected by mu_.
  mutable SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> keys_ GUARDED_BY(mu_);  // public key -> encrypted text
};

// The factory under its plain name: KeyStore::NewKeyStore.
inline Result<std::unique_ptr<KeyStore>> NewKeyStore(std::string filePath, std::string password) {
  return KeyStore::NewKeyStore(std::move(filePath), std::move(password));
}

}  // namespace orvanta::crypto
