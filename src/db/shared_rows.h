// The rows that several servers on one database share beyond the bots: the
// key store's sealed keys (the keys table, behind crypto's database key
// store) and the ids of used login events (the login_events table, behind
// auth's shared record of them). Plain functions over the database, in SQL
// that every engine runs; safe from any thread. Errors are the database's
// own, unwrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta::db {

class Executor;

// Creates the keys and login_events tables and the index on
// login_events(expires_at), each "IF NOT EXISTS"; stops at the first
// failure, wrapped: "failed to create keys table: <cause>", ...
Status CreateSharedTables(Executor& db);

// The sealed text kept for `pubkey`, or nullopt when there is none (or it
// was removed).
Result<std::optional<std::string>> FindSealedKey(Executor& db, std::string_view pubkey);

// Stores `sealed` for `pubkey`, replacing an earlier entry, a removed one too.
Status PutSealedKey(Executor& db, std::string_view pubkey, std::string_view sealed);

// Stores `sealed` for `pubkey` unless the table has a row for the key, also
// one whose key was removed; whether it was stored.
Result<bool> InsertSealedKeyIfMissing(Executor& db, std::string_view pubkey, std::string_view sealed);

// Removes the sealed text of `pubkey`, keeping its row with an empty one so
// that InsertSealedKeyIfMissing leaves it removed; no row is no failure.
Status DeleteSealedKey(Executor& db, std::string_view pubkey);

// Records the login event `eventID` as used until `expiresAt` (Unix seconds);
// false when it was recorded before (by this server or another).
Result<bool> RecordLoginEvent(Executor& db, std::string_view eventID, int64_t expiresAt);

// Removes the records of login events that expired before `now` (Unix
// seconds); how many went.
Result<int64_t> PruneLoginEvents(Executor& db, int64_t now);

}  // namespace orvanta::db
