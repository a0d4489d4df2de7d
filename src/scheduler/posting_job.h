// The posting job: what one firing of a bot's schedule does — a media file
// from the bot's content folder (the one chosen for a run-now, else the
// pinned one, else the one its order gives: random, oldest or by name; with
// recycling, an empty folder takes back the file archived longest ago),
// posted with the owner's caption of it (else its name without extension)
// and the bot's post template, uploaded to its primary media service
// (once more to the fallback on failure) at the bot's own server URL for
// that service, or the configured one when it has none, copied to the bot's
// mirror servers (each copy a fallback URL of the media, each failure a
// warning of the post's history row), its size read once
// (images only) when the server reports none, published through the poster
// to the bot's write relays, then moved into the bot's archive folder with
// its caption.
// Every step logs; a failed step ends the run and leaves the file where it
// was. Every run that chose a file leaves one post row in the history (a
// failed write is the warning "Failed to record post"
// and changes nothing else) with the event id and the relays' receipts,
// except a run that only sends again an event whose row exists (its file's
// move had failed): one event, one row. The event is kept as a pending post
// (pending_posts.h) from just before it is sent until its file is archived;
// a run that finds a pending post of its bot (left by a run cut short after
// sending, or one whose file could not be archived) finishes that post
// instead. A file whose move failed kMaxArchiveAttempts times is left where
// it is, not chosen again, and gets one failed row of its own. The run holds
// the file it chose open, so that it archives that file and not a new one
// uploaded under the same name meanwhile. An exception inside a run that
// chose a file becomes its post's error and goes on to the caller (the
// scheduler's guard logs it). For a bot with NotifyFailures, the notifier
// then hears whether the run posted or which step failed with what error.
// The dependencies are borrowed from the wiring; runs of different bots go
// on in parallel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "media/upload/media_uploader.h"
#include "nostr/events/event_manager.h"
#include "scheduler/scheduler.h"

namespace orvanta::db {
class DB;
}
namespace orvanta::history {
class History;
}
namespace orvanta::media::prepare {
class Manager;
}
namespace orvanta::media::upload {
class Uploaders;
}
namespace orvanta::posting {
class Poster;
}
namespace orvanta::notify {
class Notifier;
}

namespace orvanta::scheduler {

// What every run uses; all borrowed, all safe for concurrent use.
struct PostingDeps {
  db::DB& db;
  Logger& logger;
  const media::upload::Uploaders& uploaders;  // the bot's own media servers first
  const media::prepare::Manager& mediaPrep;
  const posting::Poster& poster;
  history::History& history;
  // Hears how each run that chose a file ended, for bots whose owners want
  // to know (NotifyFailures); nullptr: nobody.
  notify::Notifier* notifier = nullptr;
};

// The media reference of an uploaded file: what the server said it stored
// (url, type, hash, original hash, dim, blurhash, size, thumb) wherever the
// answer has it, and only where it does not the file's sniffed `localType`
// and its size from `ownDimensions`, which is called only then; a type that
// is not image/, video/ or audio/ counts as absent. `alt` is the
// alt text. A dim that is not "<width>x<height>" of positive numbers counts
// as absent.
nostr::events::MediaRef MediaRefFor(const media::upload::UploadResult& uploaded, const std::string& localType,
                                    const std::string& alt,
                                    const std::function<std::optional<nostr::events::Dimensions>()>& ownDimensions);

// One run of the job for `job`'s bot.
void RunPostingJob(const PostingDeps& deps, const BotJob& job);

// The server's scheduler: Scheduler::New with the posting job as the work of
// every firing and of RunNow.
std::unique_ptr<Scheduler> NewScheduler(const PostingDeps& deps, std::string contentDir, std::string archiveDir,
                                        SchedulerOptions options = {});

}  // namespace orvanta::scheduler
