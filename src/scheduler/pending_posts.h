// Pending posts: a scheduled run's signed event, stored with the name of the
// content file it shows from just before the event is sent until the file is
// archived. A run cut short in between (the process killed after the relays
// took the event) leaves the row behind; the bot's next run sends the same
// event again, which relays keep only once, and archives the file, instead of
// posting the file a second time. The row also holds the file's identity, so
// that a new file uploaded under the same name since is posted as itself,
// and counts the failed moves of the file into the archive: after
// kMaxArchiveAttempts the row is no longer pending and only marks that file
// as one no run picks again. Plain functions over the database; safe from any
// thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "nostr/event.h"

namespace orvanta::db {
class Executor;
}

namespace orvanta::scheduler {

inline constexpr int kMaxArchiveAttempts = 3;

struct PendingPost {
  std::string contentFilename;
  std::string fileIdentity;  // FileIdentity of the file the run chose
  nostr::Event event;
  int archiveAttempts = 0;  // failed moves so far; above 0 the event has its history row
};

// A file of the bot whose move into the archive failed kMaxArchiveAttempts times.
struct UnarchivableFile {
  std::string contentFilename;
  std::string fileIdentity;
};

// What tells one file from another that later takes its name: device, inode,
// size and modification time.
std::string FileIdentity(const struct stat& st);

// Stores (or replaces) the bot's pending post of `contentFilename`, with no
// failed moves.
Status RecordPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename,
                         const std::string& fileIdentity, const nostr::Event& ev);

// The bot's oldest pending post, if any (rows at kMaxArchiveAttempts are not
// pending). A row whose event does not parse, or whose name is not one entry
// of a folder, is dropped and the next one read.
Result<std::optional<PendingPost>> OldestPendingPost(db::Executor& db, int64_t botID);

// Counts one more failed move of the pending post's file; the count so far.
Result<int> CountArchiveFailure(db::Executor& db, int64_t botID, const std::string& contentFilename);

// The bot's files that reached kMaxArchiveAttempts.
Result<std::vector<UnarchivableFile>> UnarchivableFiles(db::Executor& db, int64_t botID);

Status ClearPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename);

}  // namespace orvanta::scheduler
