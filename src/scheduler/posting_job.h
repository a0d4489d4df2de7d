// The posting job: what one firing of a bot's schedule does — a random media
// file from the bot's content folder, uploaded to its primary media service
// (once more to the fallback on failure), published through the content
// poster to the relay pool, then moved into the bot's archive folder. Every
// step logs; a failed step ends the run and leaves the file where it was. A
// run that finds a pending post of its bot (left by a run cut short after
// sending, or one whose file could not be archived) finishes that post
// instead; a file whose move failed kMaxArchiveAttempts times is left where
// it is and not chosen again. The run holds the file it chose open, so that
// it archives that file and not a new one uploaded under the same name
// meanwhile. An exception inside a run that chose a file becomes its post's
// error and goes on to the caller (the scheduler's guard logs it).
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

// Where runs are recorded: with a history, every run that chose a file
// leaves one post row (a failed write is logged as a warning "Failed to
// record post" and changes nothing else), except a run that only sends again
// an event whose row exists (its file's move had failed): one event, one
// row. A file given up after kMaxArchiveAttempts failed moves gets one
// failed row of its own. With a poster too, runs post
// through it instead of through the content poster (same post, same logs):
// the row then carries the event id and the relays' receipts, and the event
// is kept as a pending post (pending_posts.h) from just before it is sent
// until its file is archived.
struct PostingHistory {
  history::History* history = nullptr;
  std::shared_ptr<const nostr::poster::Poster> poster;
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
