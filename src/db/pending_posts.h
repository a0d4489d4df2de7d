// The pending_posts table: the rows behind scheduler/pending_posts.h, one per
// bot and content file name, read and written here so that the scheduler
// holds no statement. Plain functions over the database; safe from any
// thread. Errors are the database's own, unwrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvanta::db {

class Executor;

struct PendingPostRow {
  std::string contentFilename;
  std::string fileIdentity;
  std::string event;  // the signed event's JSON text
  int64_t archiveAttempts = 0;
};

// Stores (or replaces) the row of the bot's file, with no failed moves.
Status InsertPendingPost(Executor& db, int64_t botID, const std::string& contentFilename,
                         const std::string& fileIdentity, const std::string& eventJSON);

// The bot's oldest row with fewer than `maxAttempts` failed moves, if any.
Result<std::optional<PendingPostRow>> OldestPendingPostRow(Executor& db, int64_t botID, int64_t maxAttempts);

// Adds one failed move to the row of the bot's file; the count so far, or
// kNoRows when there is no such row.
Result<int64_t> AddArchiveAttempt(Executor& db, int64_t botID, const std::string& contentFilename);

// The bot's rows with at least `maxAttempts` failed moves (event left empty).
Result<std::vector<PendingPostRow>> PendingPostsAtAttempts(Executor& db, int64_t botID, int64_t maxAttempts);

Status DeletePendingPost(Executor& db, int64_t botID, const std::string& contentFilename);

}  // namespace orvanta::db
