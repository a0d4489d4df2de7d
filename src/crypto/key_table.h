// The key store's entries in the database's keys table, which every server
// on that database shares: the storage behind KeyStore::NewDatabaseKeyStore
// and the import of a key file into it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "crypto/keys.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::crypto {

// Storage over the keys table of `db` (which must outlive it), with the rows
// it has read or written cached in memory; a miss reads the table.
std::unique_ptr<KeyStorage> NewKeyTableStorage(db::DB& db);

// Inserts the entries (public key -> sealed text) that the table lacks, in
// one transaction; how many it inserted. Errors are the database's.
Result<int64_t> ImportSealedKeys(db::DB& db, const std::map<std::string, std::string, std::less<>>& keys);

}  // namespace orvanta::crypto
