#include "db/shared_rows.h"

#include <array>

#include "db/db.h"
#include "db/engine.h"

namespace orvanta::db {
namespace {

// sealed: the key file's form of an entry, the hex of nonce and secretbox;
// empty once the key was removed. The row itself stays, so that importing a
// key file that still holds the key does not bring it back.
// A login event's id is its computed id in hex; its row goes when expires_at
// has passed, by then the event fails the time check anyway.
constexpr std::array<Table, 3> kSharedSchema{{
    {"keys table", R"(CREATE TABLE IF NOT EXISTS keys (
    pubkey TEXT PRIMARY KEY,
    sealed TEXT NOT NULL
))"},
    {"login_events table", R"(CREATE TABLE IF NOT EXISTS login_events (
    event_id TEXT PRIMARY KEY,
    expires_at BIGINT NOT NULL
))"},
    {"login_events index", "CREATE INDEX IF NOT EXISTS idx_login_events_expires_at ON login_events(expires_at)"},
}};

}  // namespace

Status CreateSharedTables(Executor& db) { return CreateAll(db, kSharedSchema); }

Result<std::optional<std::string>> FindSealedKey(Executor& db, std::string_view pubkey) {
  Rows rows = TRY(db.Query("SELECT sealed FROM keys WHERE pubkey = ? AND sealed <> ''", {pubkey}));
  if (rows.empty()) return std::optional<std::string>();
  std::string sealed;
  TRY(ScanCell(rows[0], 0, &sealed));
  return std::optional<std::string>(std::move(sealed));
}

Status PutSealedKey(Executor& db, std::string_view pubkey, std::string_view sealed) {
  TRY(db.Exec("INSERT INTO keys (pubkey, sealed) VALUES (?, ?) ON CONFLICT (pubkey) DO UPDATE SET sealed = "
              "excluded.sealed",
              {pubkey, sealed}));
  return {};
}

Result<bool> InsertSealedKeyIfMissing(Executor& db, std::string_view pubkey, std::string_view sealed) {
  // RETURNING gives a row only for an insert that took place, on every engine.
  Rows rows = TRY(db.Query(
      "INSERT INTO keys (pubkey, sealed) VALUES (?, ?) ON CONFLICT (pubkey) DO NOTHING RETURNING pubkey",
      {pubkey, sealed}));
  return !rows.empty();
}

Status DeleteSealedKey(Executor& db, std::string_view pubkey) {
  TRY(db.Exec("UPDATE keys SET sealed = '' WHERE pubkey = ?", {pubkey}));
  return {};
}

Result<bool> RecordLoginEvent(Executor& db, std::string_view eventID, int64_t expiresAt) {
  Rows rows = TRY(db.Query(
      "INSERT INTO login_events (event_id, expires_at) VALUES (?, ?) ON CONFLICT (event_id) DO NOTHING "
      "RETURNING event_id",
      {eventID, expiresAt}));
  return !rows.empty();
}

Result<int64_t> PruneLoginEvents(Executor& db, int64_t now) {
  ExecResult r = TRY(db.Exec("DELETE FROM login_events WHERE expires_at < ?", {now}));
  return r.RowsAffected;
}

}  // namespace orvanta::db
