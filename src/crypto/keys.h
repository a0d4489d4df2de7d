// The key store: the bots' Nostr private keys, each sealed with NaCl secretbox
// under the key password and looked up by public key. The sealed entries live
// in one of two places (a KeyStorage): the JSON key file of a single server,
// or the database's keys table that several servers share. One KeyStore per
// process, created by the wiring and shared by reference. With the key file
// it holds an exclusive lock beside the file for its whole life, so that two
// processes never save over each other's keys. Thread-safe: lookups run
// concurrently; insertions and file saves are serialised.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::crypto {

inline constexpr ErrorCode kKeyNotFound{"key not found"};
inline constexpr ErrorCode kInvalidKey{"invalid key"};
inline constexpr ErrorCode kDecryptionFailed{"decryption failed"};
inline constexpr ErrorCode kKeyFileInUse{"key file in use by another server"};

// Where a key store keeps its entries: public key -> sealed text (the hex of
// nonce and secretbox). Thread-safe.
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  // The sealed text of `pubkey`, or kKeyNotFound.
  virtual Result<std::string> Get(std::string_view pubkey) const = 0;
  // Stores `sealed` for `pubkey`, replacing an earlier entry.
  virtual Status Put(std::string_view pubkey, std::string sealed) = 0;
  // Forgets `pubkey`; one that is not stored is no failure.
  virtual Status Remove(std::string_view pubkey) = 0;
};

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

  // Opens the store kept in the keys table of `db` (which must outlive it),
  // shared by every server on that database: no file and no lock. Lookups
  // are cached in memory and read the table on a miss, so a key another
  // server added is found; a key another server removed may still be found
  // here until this process ends. Writes go to the table first and fail with
  // the database's error, the memory then left as it was. The password is
  // not checked here, as with the file.
  static Result<std::unique_ptr<KeyStore>> NewDatabaseKeyStore(db::DB& db, std::string password);

  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Creates a random key pair, stores it as AddKey does (its error unchanged)
  // and returns {public key, private key}, both as 64 lower-case hex
  // characters. The caller must neither store nor show the private key.
  Result<std::pair<std::string, std::string>> GenerateKey();

  // Stores `privkey` (hex, or a NIP-19 "nsec" text longer than four characters)
  // for `pubkey`, replacing any earlier entry, and rewrites the key file (or
  // writes the key's row of the keys table). Errors: "failed to decode nsec key: failed to decode nsec key: <reason>",
  // kInvalidKey when no public key can be derived, "public key does not match
  // private key" (compared as text, so upper-case hex never matches), and the
  // file write error unchanged — in that case the entry stays usable in memory
  // (with the keys table: the database's error, and no entry).
  Status AddKey(std::string_view pubkey, std::string_view privkey);

  // Forgets the key of `pubkey` and rewrites the key file the way AddKey does
  // (a new file renamed over the old one). A key that is not stored changes
  // nothing and succeeds; the file write error is returned unchanged — in that
  // case the entry is already gone from memory (with the keys table: the
  // database's error, and the entry kept).
  Status RemoveKey(std::string_view pubkey);

  // The private key stored for `pubkey`, as the text it was stored with.
  // Errors: kKeyNotFound, "invalid encrypted key format: <hex reason>",
  // kDecryptionFailed (too short, tampered with, or sealed under another password).
  Result<std::string> GetPrivateKey(std::string_view pubkey) const;

  // The encrypted text kept for `pubkey` (what the bots table stores), or kKeyNotFound.
  Result<std::string> GetEncryptedKey(std::string_view pubkey) const;

  // An "nsec" text as 64 lower-case hex characters; same as decodePrivateKey.
  static Result<std::string> DecodeNsecKey(std::string_view text);

 private:
  KeyStore(std::unique_ptr<KeyStorage> storage, std::string_view password);

  Result<std::string> encryptKey(std::string_view privkey) const;
  Result<std::string> decryptKey(std::string_view sealed) const;
  static Result<std::string> decodePrivateKey(std::string_view text);

  // Constant after construction.
  const std::unique_ptr<KeyStorage> storage_;
  // The secretbox key: the first 32 bytes of the password, zero-padded. Wiped
  // on destruction; the password itself is not kept.
  std::array<unsigned char, 32> secretKey_{};
};

// The factory under its plain name: KeyStore::NewKeyStore.
inline Result<std::unique_ptr<KeyStore>> NewKeyStore(std::string filePath, std::string password) {
  return KeyStore::NewKeyStore(std::move(filePath), std::move(password));
}

// Copies the entries of the key file at `filePath` into the keys table of
// `db` that are not there yet (a key the table holds keeps its entry, and a
// key removed from the table stays removed), as they are: the same sealed texts, so the same password opens them. Returns
// how many it copied; a missing file copies none. The file is left as it is
// and not locked. A file that is not a regular file, cannot be read or is not
// a JSON object of strings fails with "failed to import keys: <reason>", a
// database failure likewise, and then nothing is copied.
Result<int64_t> ImportKeyFile(db::DB& db, const std::string& filePath);

}  // namespace orvanta::crypto
