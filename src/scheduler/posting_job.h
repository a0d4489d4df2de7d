// The posting job: what one firing of a bot's schedule does — a random media
// file from the bot's content folder, uploaded to its primary media service
// (once more to the fallback on failure), published through the content
// poster to the relay pool, then moved into the bot's archive folder. Every
// step logs; a failed step ends the run and leaves the file where it was.
// The dependencies are borrowed from the wiring; runs of different bots go
// on in parallel.
#pragma once

#include <memory>
#include <string>

#include "common/log.h"
#include "nostr/poster/poster.h"
#include "scheduler/scheduler.h"

namespace orvanta::db {
class DB;
}
namespace orvanta::media::upload {
class MediaUploader;
}
namespace orvanta::nostr::relay {
class Manager;
}

namespace orvanta::scheduler {

// What every run uses; all borrowed, all safe for concurrent use.
struct PostingDeps {
  db::DB& db;
  Logger& logger;
  media::upload::MediaUploader& nip94Uploader;
  media::upload::MediaUploader& blossomUploader;
  nostr::poster::ContentPoster postContent;
  nostr::relay::Manager& relayMgr;
};

// One run of the job for `job`'s bot.
void RunPostingJob(const PostingDeps& deps, const BotJob& job);

// The server's scheduler: Scheduler::New with the posting job as the work of
// every firing and of RunNow. The relay manager is where each run registers
// the bot's write relays before it posts.
std::unique_ptr<Scheduler> NewScheduler(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir,
                                        media::upload::MediaUploader& nip94Uploader, media::upload::MediaUploader& blossomUploader,
                                        nostr::poster::ContentPoster postContent, nostr::relay::Manager& relayMgr,
                                        SchedulerOptions options = {});

}  // namespace orvanta::scheduler
