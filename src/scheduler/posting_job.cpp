#include "scheduler/posting_job.h"

#include <filesystem>
#include <utility>

#include "db/db.h"
#include "media/upload/media_uploader.h"
#include "nostr/relay/manager.h"
#include "utils/files.h"

namespace orvanta::scheduler {
namespace {

// "blossom" exactly picks the Blossom client; every other text the NIP-96 one.
media::upload::MediaUploader& uploaderFor(const PostingDeps& deps, const std::string& service) {
  return service == "blossom" ? deps.blossomUploader : deps.nip94Uploader;
}

// The base name without its extension: everything from the last "." is cut.
std::string captionOf(const std::string& path) {
  std::string base = std::filesystem::path(path).filename().string();
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace

void RunPostingJob(const PostingDeps& deps, const BotJob& job) {
  const models::Bot& bot = job.bot;
  Logger& log = deps.logger;
  log.Info("Running scheduled post", {{"bot_id", bot.ID}, {"name", bot.Name}});

  auto file = utils::GetRandomFile(job.contentDir, utils::GetAllSupportedMediaExtensions());
  if (!file) {
    log.Error("Failed to get random file", {{"bot_id", bot.ID}, ErrorField(file.error())});
    return;
  }
  const std::string& path = *file;
  auto contentType = utils::GetFileContentType(path);
  if (!contentType) {
    log.Error("Failed to determine content type", {{"bot_id", bot.ID}, {"file", path}, ErrorField(contentType.error())});
    return;
  }

  const std::string primary = bot.MediaConfig ? bot.MediaConfig->PrimaryService : "";
  const std::string fallback = bot.MediaConfig ? bot.MediaConfig->FallbackService : "";
  auto uploaded = uploaderFor(deps, primary).UploadFile(path, "", "", bot.Pubkey);
  if (!uploaded) {
    if (fallback.empty() || fallback == primary) {
      log.Error("File upload failed", {{"bot_id", bot.ID}, {"file", path}, ErrorField(uploaded.error())});
      return;
    }
    log.Warn("Primary upload failed, trying fallback", {{"bot_id", bot.ID},
                                                         {"primary", primary},
                                                         {"fallback", fallback},
                                                         ErrorField(uploaded.error())});
    uploaded = uploaderFor(deps, fallback).UploadFile(path, "", "", bot.Pubkey);
    if (!uploaded) {
      log.Error("Fallback upload failed", {{"bot_id", bot.ID}, {"file", path}, ErrorField(uploaded.error())});
      return;
    }
  }
  const std::string& mediaURL = uploaded->url;

  // The bot's write relays join the shared pool before the post; the list is
  // read at every run, so a relay added since scheduling is used at once.
  auto relays = deps.db.QueryAll<models::Relay>("SELECT * FROM relays WHERE bot_id = ?", {bot.ID});
  if (!relays) {
    log.Error("Failed to load relays", {{"bot_id", bot.ID}, ErrorField(relays.error())});
    return;
  }
  for (const models::Relay& r : *relays) {
    if (!r.Write) continue;
    if (auto st = deps.relayMgr.AddRelay(r.URL, r.Read, true); !st) {
      log.Warn("Failed to add relay", {{"url", r.URL}, ErrorField(st.error())});
    }
  }

  if (auto st = deps.postContent(bot.Pubkey, path, *contentType, mediaURL, uploaded->hash, captionOf(path),
                                 job.hashtags);
      !st) {
    log.Error("Failed to post content", {{"bot_id", bot.ID}, {"file", path}, ErrorField(st.error())});
    return;
  }

  const std::string archive = (std::filesystem::path(job.archiveDir) / std::filesystem::path(path).filename()).string();
  if (auto st = utils::MoveFile(path, archive); !st) {
    log.Error("Failed to archive file",
              {{"bot_id", bot.ID}, {"file", path}, {"archive", archive}, ErrorField(st.error())});
    return;
  }
  log.Info("Successfully posted content", {{"bot_id", bot.ID}, {"file", path}, {"media_url", mediaURL}});
}

std::unique_ptr<Scheduler> NewScheduler(db::DB& db, Logger& logger, std::string contentDir, std::string archiveDir,
                                        media::upload::MediaUploader& nip94Uploader, media::upload::MediaUploader& blossomUploader,
                                        nostr::poster::ContentPoster postContent, nostr::relay::Manager& relayMgr,
                                        SchedulerOptions options) {
  auto deps = std::make_shared<const PostingDeps>(
      PostingDeps{db, logger, nip94Uploader, blossomUploader, std::move(postContent), relayMgr});
  return Scheduler::New(
      db, logger, std::move(contentDir), std::move(archiveDir),
      [deps](const BotJob& job) { RunPostingJob(*deps, job); }, options);
}

}  // namespace orvanta::scheduler
