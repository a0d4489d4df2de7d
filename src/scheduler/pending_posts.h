// Pending posts: a scheduled run's signed event, stored with the name of the
// content file it shows from just before the event is sent until the file is
// archived. A run cut short in between (the process killed after the relays
// took the event) leaves the row behind; the bot's next run sends the same
// event again, which relays keep only once, and archives the file, instead of
// posting the file a second time. Plain functions over the database; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "nostr/event.h"

namespace orvanta::db {
class Executor;
}

namespace orvanta::scheduler {

struct PendingPost {
  std::string contentFilename;
  nostr::Event event;
};

// Stores (or replaces) the bot's pending post of `contentFilename`.
Status RecordPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename, const nostr::Event& ev);

// The bot's oldest pending post, if any. A row whose event does not parse, or
// whose name is not one entry of a folder, is dropped and the next one read.
Result<std::optional<PendingPost>> OldestPendingPost(db::Executor& db, int64_t botID);

Status ClearPendingPost(db::Executor& db, int64_t botID, const std::string& contentFilename);

}  // namespace orvanta::scheduler
