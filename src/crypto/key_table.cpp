#include "crypto/key_table.h"

#include <optional>
#include <string_view>

#include "common/mutex.h"
#include "db/db.h"
#include "db/shared_rows.h"

namespace orvanta::crypto {
namespace {

class KeyTableStorage final : public KeyStorage {
 public:
  explicit KeyTableStorage(db::DB& db) : db_(db) {}

  Result<std::string> Get(std::string_view pubkey) const override EXCLUDES(mu_) {
    uint64_t removals = 0;
    {
      ReaderLock lock(mu_);
      if (auto it = cache_.find(pubkey); it != cache_.end()) return it->second;
      removals = removals_;
    }
    // Another server may have added the key since: read the table, outside
    // the lock.
    std::optional<std::string> sealed = TRY(db::FindSealedKey(db_, pubkey));
    if (!sealed) return Fail(kKeyNotFound);
    MutexLock lock(mu_);
    // A removal here while the row was read must not bring the key back.
    if (removals_ == removals) cache_.try_emplace(std::string(pubkey), *sealed);
    return std::move(*sealed);
  }

  Status Put(std::string_view pubkey, std::string sealed) override EXCLUDES(mu_) {
    TRY(db::PutSealedKey(db_, pubkey, sealed));
    MutexLock lock(mu_);
    cache_.insert_or_assign(std::string(pubkey), std::move(sealed));
    return {};
  }

  Status Remove(std::string_view pubkey) override EXCLUDES(mu_) {
    TRY(db::DeleteSealedKey(db_, pubkey));
    MutexLock lock(mu_);
    if (auto it = cache_.find(pubkey); it != cache_.end()) cache_.erase(it);
    ++removals_;
    return {};
  }

 private:
  db::DB& db_;

  // State below is protected by mu_.
  mutable SharedMutex mu_;
  // Public key -> sealed text, as last read or written here. A public key
  // names one private key, so an entry another server sealed anew still
  // opens to the same key.
  mutable std::map<std::string, std::string, std::less<>> cache_ GUARDED_BY(mu_);
  uint64_t removals_ GUARDED_BY(mu_) = 0;  // counts Remove calls, so a lookup can tell one overlapped it
};

}  // namespace

std::unique_ptr<KeyStorage> NewKeyTableStorage(db::DB& db) { return std::make_unique<KeyTableStorage>(db); }

Result<int64_t> ImportSealedKeys(db::DB& db, const std::map<std::string, std::string, std::less<>>& keys) {
  if (keys.empty()) return int64_t{0};
  db::Tx tx = TRY(db.Begin());
  int64_t inserted = 0;
  for (const auto& [pubkey, sealed] : keys) {
    if (TRY(db::InsertSealedKeyIfMissing(tx, pubkey, sealed))) ++inserted;
  }
  TRY(tx.Commit());
  return inserted;
}

}  // namespace orvanta::crypto
