/*
 * Keeps the database record that lets an interrupted post be finished: events are stored as JSON
 * and parsed again when read. Retrying and listing the given-up files pass the same attempt limit
 * to their queries, so both sides split at one number.
 */
#include "scheduler/pending_posts.h"

#include <fmt/format.h>

#include "db/pending_posts.h"
#include "utils/files.h"

namespace orvanta::scheduler {

std::string FileIdentity(const struct stat& st) {
  // These strings are stored in rows that outlive the process, so a changed format would no longer
  // match identities already saved.
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Status RecordPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename,
                         const std::string& fileIdentity, const nostr::Event& ev) {
  return db::InsertPendingPost(db, botID, contentFilename, fileIdentity, nostr::ToJSON(ev));
}

Result<std::optional<PendingPost>> OldestPendingPost(db::Executor& db, int64_t botID) {
  // Each pass either returns or deletes the row it read, and a failed delete leaves through TRY,
  // so a bad row cannot be read forever.
  for (;;) {
    auto row = TRY(db::OldestPendingPostRow(db, botID, kMaxArchiveAttempts));
    if (!row) return std::optional<PendingPost>();
    // Only a name of one entry of the content folder is a file to finish.
    auto ev = nostr::ParseEvent(row->event);
    if (utils::IsEntryName(row->contentFilename) && ev) {
      return std::optional<PendingPost>(PendingPost{std::move(row->contentFilename), std::move(row->fileIdentity),
                                                    std::move(*ev), static_cast<int>(row->archiveAttempts)});
    }
    // The name is still intact here, since the moves happen only on the returning path.
    TRY(ClearPendingPost(db, botID, row->contentFilename));
  }
}

Result<int> CountArchiveFailure(db::Executor& db, int64_t botID, const std::string& contentFilename) {
  return static_cast<int>(TRY(db::AddArchiveAttempt(db, botID, contentFilename)));
}

Result<std::vector<UnarchivableFile>> UnarchivableFiles(db::Executor& db, int64_t botID) {
  auto rows = TRY(db::PendingPostsAtAttempts(db, botID, kMaxArchiveAttempts));
  std::vector<UnarchivableFile> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({std::move(r.contentFilename), std::move(r.fileIdentity)});
  return out;
}

Status ClearPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename) {
  return db::DeletePendingPost(db, botID, contentFilename);
}

}  // namespace orvanta::scheduler
