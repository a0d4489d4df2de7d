/*
 * Keeps a per-bot queue of signed events in pending_posts, keyed by bot and content file name. A
 * row is inserted with a count of zero, handed out oldest first while its count is below the
 * caller's limit, and listed separately once it reaches that limit. Nothing is held in memory
 * between calls, so the table is the only shared state.
 */
#include "db/pending_posts.h"

#include "db/db.h"

namespace orvanta::db {

// The upsert must reset created_at and archive_attempts by name, since DO UPDATE leaves unlisted
// columns alone, while SQLite's REPLACE makes a new row with the defaults.
Status InsertPendingPost(Executor& db, int64_t botID, const std::string& contentFilename,
                         const std::string& fileIdentity, const std::string& eventJSON) {
  // A row already there is replaced whole: a new time and no failed moves.
  TRY(db.Exec(db.Pick("INSERT OR REPLACE INTO pending_posts (bot_id, content_filename, file_identity, event) "
                      "VALUES (?, ?, ?, ?)",
                      "INSERT INTO pending_posts (bot_id, content_filename, file_identity, event) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT (bot_id, content_filename) DO UPDATE SET file_identity = excluded.file_identity, "
                      "event = excluded.event, created_at = CURRENT_TIMESTAMP, archive_attempts = 0"),
              {botID, contentFilename, fileIdentity, eventJSON}));
  return {};
}

// With maxAttempts 3, counts 0 to 2 qualify; a row at 3 is passed over, so it cannot block younger
// ones.
Result<std::optional<PendingPostRow>> OldestPendingPostRow(Executor& db, int64_t botID, int64_t maxAttempts) {
  // Oldest first; of two in the same instant, the one written first.
  Rows rows = TRY(db.Query(db.Pick("SELECT content_filename, file_identity, event, archive_attempts FROM pending_posts "
                                   "WHERE bot_id = ? AND archive_attempts < ? ORDER BY created_at, rowid LIMIT 1",
                                   "SELECT content_filename, file_identity, event, archive_attempts FROM pending_posts "
                                   "WHERE bot_id = ? AND archive_attempts < ? ORDER BY created_at, ctid LIMIT 1"),
                           {botID, maxAttempts}));
  if (rows.empty()) return std::optional<PendingPostRow>();
  PendingPostRow out;
  // Cell numbers follow the SELECT list, so both SQL texts must keep the same column order.
  TRY(ScanCell(rows[0], 0, &out.contentFilename));
  TRY(ScanCell(rows[0], 1, &out.fileIdentity));
  TRY(ScanCell(rows[0], 2, &out.event));
  TRY(ScanCell(rows[0], 3, &out.archiveAttempts));
  return std::optional<PendingPostRow>(std::move(out));
}

// The addition happens inside the UPDATE, so concurrent calls lose no count; RETURNING gives the
// value after it.
Result<int64_t> AddArchiveAttempt(Executor& db, int64_t botID, const std::string& contentFilename) {
  Rows rows = TRY(db.Query(
      "UPDATE pending_posts SET archive_attempts = archive_attempts + 1 WHERE bot_id = ? AND content_filename = ? "
      "RETURNING archive_attempts",
      {botID, contentFilename}));
  if (rows.empty()) return Fail(kNoRows);
  int64_t attempts = 0;
  TRY(ScanCell(rows[0], 0, &attempts));
  return attempts;
}

Result<std::vector<PendingPostRow>> PendingPostsAtAttempts(Executor& db, int64_t botID, int64_t maxAttempts) {
  Rows rows = TRY(db.Query(
      "SELECT content_filename, file_identity FROM pending_posts WHERE bot_id = ? AND archive_attempts >= ?",
      {botID, maxAttempts}));
  std::vector<PendingPostRow> out;
  for (const Row& row : rows) {
    // archiveAttempts stays 0 here whatever the stored count, because the query does not select
    // it.
    PendingPostRow r;
    TRY(ScanCell(row, 0, &r.contentFilename));
    TRY(ScanCell(row, 1, &r.fileIdentity));
    out.push_back(std::move(r));
  }
  return out;
}

// Succeeds even when no row matches, as the affected count is not checked.
Status DeletePendingPost(Executor& db, int64_t botID, const std::string& contentFilename) {
  TRY(db.Exec("DELETE FROM pending_posts WHERE bot_id = ? AND content_filename = ?", {botID, contentFilename}));
  return {};
}

}  // namespace orvanta::db
