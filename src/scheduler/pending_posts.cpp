#include "scheduler/pending_posts.h"

#include "db/db.h"

namespace orvanta::scheduler {

Status RecordPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename,
                         const nostr::Event& ev) {
  TRY(db.Exec("INSERT OR REPLACE INTO pending_posts (bot_id, content_filename, event) VALUES (?, ?, ?)",
              {botID, contentFilename, nostr::ToJSON(ev)}));
  return {};
}

Result<std::optional<PendingPost>> OldestPendingPost(db::Executor& db, int64_t botID) {
  for (;;) {
    db::Rows rows = TRY(db.Query(
        "SELECT content_filename, event FROM pending_posts WHERE bot_id = ? ORDER BY created_at, rowid LIMIT 1",
        {botID}));
    if (rows.empty()) return std::optional<PendingPost>();
    std::string name, text;
    TRY(db::ScanCell(rows[0], 0, &name));
    TRY(db::ScanCell(rows[0], 1, &text));
    // Only a name of one entry of the content folder is a file to finish.
    bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    auto ev = nostr::ParseEvent(text);
    if (plain && ev) return std::optional<PendingPost>(PendingPost{name, std::move(*ev)});
    TRY(ClearPendingPost(db, botID, name));
  }
}

Status ClearPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename) {
  TRY(db.Exec("DELETE FROM pending_posts WHERE bot_id = ? AND content_filename = ?", {botID, contentFilename}));
  return {};
}

}  // namespace orvanta::scheduler
