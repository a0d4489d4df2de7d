#include "db/firings.h"

#include <array>
#include <string_view>

#include "db/db.h"
#include "db/engine.h"

namespace orvanta::db {
namespace {

// The same text on every engine: BIGINT, TEXT and BOOLEAN columns, times as
// Unix seconds and minutes counted by the servers themselves.
constexpr std::array<Table, 2> kFiringsSchema{{
    {"firings table", R"(CREATE TABLE IF NOT EXISTS firings (
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    minute BIGINT NOT NULL,
    server TEXT NOT NULL,
    claimed_at BIGINT NOT NULL,
    finished BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (bot_id, minute)
))"},
    {"firings index", "CREATE INDEX IF NOT EXISTS idx_firings_minute ON firings(minute)"},
}};

}  // namespace

Status CreateFiringTables(Executor& db) { return CreateAll(db, kFiringsSchema); }

Result<bool> Claim(Executor& db, int64_t botID, int64_t minute, const std::string& server, int64_t now,
                   std::chrono::seconds lease) {
  // One statement, so that of two servers racing for the row exactly one
  // inserts or takes it over: the update's condition is checked on the row
  // as it is when the conflict is met. A row that neither inserts nor
  // updates returns nothing.
  Rows rows = TRY(db.Query(
      "INSERT INTO firings (bot_id, minute, server, claimed_at, finished) VALUES (?, ?, ?, ?, FALSE) "
      "ON CONFLICT (bot_id, minute) DO UPDATE SET server = excluded.server, claimed_at = excluded.claimed_at "
      "WHERE NOT firings.finished AND firings.claimed_at < ? RETURNING server",
      {botID, minute, server, now, now - lease.count()}));
  if (rows.empty()) return false;
  std::string holder;
  TRY(ScanCell(rows[0], 0, &holder));
  return holder == server;
}

Status Finish(Executor& db, int64_t botID, int64_t minute, const std::string& server) {
  TRY(db.Exec("UPDATE firings SET finished = TRUE WHERE bot_id = ? AND minute = ? AND server = ?",
              {botID, minute, server}));
  return {};
}

Result<int64_t> PruneFirings(Executor& db, int64_t beforeMinute) {
  ExecResult r = TRY(db.Exec("DELETE FROM firings WHERE minute < ?", {beforeMinute}));
  return r.RowsAffected;
}

}  // namespace orvanta::db
