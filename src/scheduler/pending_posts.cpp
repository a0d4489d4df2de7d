#include "scheduler/pending_posts.h"

#include <fmt/format.h>

#include "db/db.h"
#include "utils/files.h"

namespace orvanta::scheduler {

std::string FileIdentity(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Status RecordPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename,
                         const std::string& fileIdentity, const nostr::Event& ev) {
  TRY(db.Exec(
      "INSERT OR REPLACE INTO pending_posts (bot_id, content_filename, file_identity, event) VALUES (?, ?, ?, ?)",
      {botID, contentFilename, fileIdentity, nostr::ToJSON(ev)}));
  return {};
}

Result<std::optional<PendingPost>> OldestPendingPost(db::Executor& db, int64_t botID) {
  for (;;) {
    db::Rows rows = TRY(db.Query(
        "SELECT content_filename, file_identity, event, archive_attempts FROM pending_posts "
        "WHERE bot_id = ? AND archive_attempts < ? ORDER BY created_at, rowid LIMIT 1",
        {botID, int64_t{kMaxArchiveAttempts}}));
    if (rows.empty()) return std::optional<PendingPost>();
    std::string name, identity, text;
    int64_t attempts = 0;
    TRY(db::ScanCell(rows[0], 0, &name));
    TRY(db::ScanCell(rows[0], 1, &identity));
    TRY(db::ScanCell(rows[0], 2, &text));
    TRY(db::ScanCell(rows[0], 3, &attempts));
    // Only a name of one entry of the content folder is a file to finish.
    auto ev = nostr::ParseEvent(text);
    if (utils::IsEntryName(name) && ev) {
      return std::optional<PendingPost>(
          PendingPost{name, std::move(identity), std::move(*ev), static_cast<int>(attempts)});
    }
    TRY(ClearPendingPost(db, botID, name));
  }
}

Result<int> CountArchiveFailure(db::Executor& db, int64_t botID, const std::string& contentFilename) {
  db::Rows rows = TRY(db.Query(
      "UPDATE pending_posts SET archive_attempts = archive_attempts + 1 WHERE bot_id = ? AND content_filename = ? "
      "RETURNING archive_attempts",
      {botID, contentFilename}));
  if (rows.empty()) return Fail(db::kNoRows);
  int64_t attempts = 0;
  TRY(db::ScanCell(rows[0], 0, &attempts));
  return static_cast<int>(attempts);
}

Result<std::vector<UnarchivableFile>> UnarchivableFiles(db::Executor& db, int64_t botID) {
  db::Rows rows = TRY(db.Query(
      "SELECT content_filename, file_identity FROM pending_posts WHERE bot_id = ? AND archive_attempts >= ?",
      {botID, int64_t{kMaxArchiveAttempts}}));
  std::vector<UnarchivableFile> out;
  for (const db::Row& row : rows) {
    UnarchivableFile f;
    TRY(db::ScanCell(row, 0, &f.contentFilename));
    TRY(db::ScanCell(row, 1, &f.fileIdentity));
    out.push_back(std::move(f));
  }
  return out;
}

Status ClearPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename) {
  TRY(db.Exec("DELETE FROM pending_posts WHERE bot_id = ? AND content_filename = ?", {botID, contentFilename}));
  return {};
}

}  // namespace orvanta::scheduler
