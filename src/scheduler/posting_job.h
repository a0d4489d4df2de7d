// The posting job: what one firing of a bot's schedule does — a random media
// file from the bot's content folder, uploaded to its primary media service
// (once more to the fallback on failure), published through the content
// poster to the relay pool, then moved into the bot's archive folder. Every
// step logs; a failed step ends the run and leaves the file where it was.
// The dependencies are borrowed from the wiring; runs of different bots go
// on in parallel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "nostr/poster/poster.h"
#include "scheduler/scheduler.h"

namespace orvanta::db {
class DB;
}
namespace orvanta::history {
class History;
}
namespace orvanta::media::upload {
class MediaUploader;
}
namespace orvanta::nostr::relay {
class Manager;
}

namespace orvanta::scheduler {

// The content poster's detailed form: the same post with the same logs,
// returning the event and every relay's receipt besides the error.
using DetailedContentPoster = std::function<nostr::poster::PostOutcome(
    const std::string& pubkey, const std::string& contentPath, const std::string& contentType,
    const std::string& mediaURL, const std::string& mediaHash, const std::string& caption,
    const std::vector<std::string>& hashtags)>;

// Where runs are recorded: with a history, every run that chose a file
// leaves one post row (a failed write is logged as a warning "Failed to
// record post" and changes nothing else); with a detailed poster too, the
// row carries the event id and the relays' receipts.
struct PostingHistory {
  history::History* history = nullptr;
  DetailedContentPoster postContentDetailed;
};

// What every run uses; all borrowed, all safe for concurrent use.
struct PostingDeps {
  db::DB& db;
  Logger& logger;
  media::upload::MediaUploader& nip94Uploader;
  media::upload::MediaUploader& blossomUploader;
  nostr::poster::ContentPoster postContent;
  nostr::relay::Manager& relayMgr;
  PostingHistory record = {};
};

// One run of the job for `job`'s bot.
void RunPostingJob(const PostingDeps& deps, const BotJob& job);

// The server's scheduler: Scheduler::New with the posting job as the work of
// every firing and of RunNow. The relay manager is where each run registers
// the bot's write relays before it posts.
std::unique_ptr<Scheduler> NewScheduler(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir,
                                        media::upload::MediaUploader& nip94Uploader, media::upload::MediaUploader& blossomUploader,
                                        nostr::poster::ContentPoster postContent, nostr::relay::Manager& relayMgr,
                                        SchedulerOptions options = {}, PostingHistory record = {});

}  // namespace orvanta::scheduler
