#include "scheduler/posting_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "db/bots.h"
#include "db/db.h"
#include "db/queue_rows.h"
#include "history/history.h"
#include "media/prepare/manager.h"
#include "media/upload/uploaders.h"
#include "metrics/families.h"
#include "notify/notifier.h"
#include "posting/poster.h"
#include "scheduler/content_queue.h"
#include "scheduler/firings.h"
#include "scheduler/pending_posts.h"
#include "utils/files.h"

namespace orvanta::scheduler {
namespace {

// The client of `service` for the bot: "blossom" exactly picks Blossom,
// every other text NIP-96; the bot's own URL for it when set.
media::upload::ChosenUploader uploaderFor(const PostingDeps& deps, const models::Bot& bot,
                                          const std::string& service) {
  const bool blossom = service == "blossom";
  std::string ownURL;
  if (bot.MediaConfig) ownURL = blossom ? bot.MediaConfig->BlossomServerURL : bot.MediaConfig->Nip94ServerURL;
  return deps.uploaders.ForBot(service, ownURL);
}

// The base name without its extension: everything from the last "." is cut.
std::string captionOf(const std::string& path) {
  std::string base = std::filesystem::path(path).filename().string();
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// The history row of one run that chose a file; written when the run ends,
// whichever way, and then told to the notifier for a bot whose owner hears
// of failures. Neither changes the run: a failure is a warning. The run's
// outcome is counted too, unless the row is not a run's own (`run` false).
class RunRecord {
 public:
  RunRecord(const PostingDeps& deps, const models::Bot& bot, const std::string& path, bool run = true)
      : deps_(deps), bot_(bot), run_(run) {
    post_.BotID = bot.ID;
    post_.ContentFilename = std::filesystem::path(path).filename().string();
    post_.Status = history::kFailed;
  }
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  ~RunRecord() {
    if (run_) {
      metrics::Runs(post_.Status == history::kPublished ? metrics::RunOutcome::kPublished
                                                        : metrics::RunOutcome::kFailed).Inc();
    }
    if (suppressed_) return;
    if (auto id = deps_.history.RecordPost(post_); !id) {
      deps_.logger.Warn("Failed to record post", {{"bot_id", post_.BotID}, ErrorField(id.error())});
    }
    if (deps_.notifier == nullptr || !bot_.NotifyFailures) return;
    try {  // this may run while an exception of the run unwinds: nothing may escape
      notifyOwner();
    } catch (const std::exception& e) {
      deps_.logger.Warn("Failed to notify owner", {{"bot_id", post_.BotID}, {"error", e.what()}});
    }
  }

  history::PostRecord& post() { return post_; }
  void Failed(std::string_view step, const Error& err) {
    post_.Error = std::string(step) + ": " + err.text();
    step_ = step;
    stepError_ = err.text();
  }
  // An exception ended the run: its text is the post's error. A post already
  // published stays so: its event is out.
  void Threw(std::string text) {
    post_.Error = std::move(text);
    step_ = "run";
  }
  // No row: the event this run sends again has its row already.
  void Suppress() { suppressed_ = true; }

 private:
  // The owner's message goes out through the bot's relays, read afresh (a
  // run may have failed before it read them).
  void notifyOwner() {
    models::Bot bot = bot_;
    if (auto relays = db::Bots(deps_.db).RunRelays(bot.ID)) bot.Relays = std::move(*relays);
    if (post_.Status == history::kPublished) {
      deps_.notifier->RunSucceeded(bot);
    } else {
      deps_.notifier->RunFailed(bot, {post_.ContentFilename, step_, stepError_.value_or(post_.Error)});
    }
  }

  const PostingDeps& deps_;
  const models::Bot& bot_;
  const bool run_;
  history::PostRecord post_;
  bool suppressed_ = false;
  // The failed step for the owner's message; the others set the post's error
  // themselves, all of them in the publish step.
  std::string step_ = "publish";
  std::optional<std::string> stepError_;
};

// `steps` of a run whose record exists; an exception they throw becomes the
// record's error and goes on to the scheduler's guard, which logs it.
template <class Steps>
void recordingExceptions(RunRecord& record, Steps&& steps) {
  try {
    steps();
  } catch (...) {
    record.Threw(CurrentExceptionMessage());
    throw;
  }
}

// The file a run chose, held open from the moment it was chosen: its
// identity tells it from a file that takes its name later (a new upload
// renamed over it), and its descriptor keeps the version the run posts
// readable after such a file replaced it. Not copyable; one run's own.
class ChosenFile {
 public:
  explicit ChosenFile(std::string path)
      : path_(std::move(path)), name_(std::filesystem::path(path_).filename().string()) {
    // O_NONBLOCK: opening something that is no regular file must not wait.
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd_ && ::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
      identity_ = FileIdentity(st);
    } else {
      fd_.Reset();
    }
  }
  ChosenFile(const ChosenFile&) = delete;
  ChosenFile& operator=(const ChosenFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // FileIdentity of the chosen file; empty when it could not be opened as a
  // regular file (and then nothing but its name is known of it).
  const std::string& identity() const { return identity_; }
  int fd() const { return fd_.Get(); }
  // Whether the name still holds the chosen file; without an identity the
  // name is all there is, and it counts.
  bool StillNamed() const {
    if (identity_.empty()) return true;
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && FileIdentity(st) == identity_;
  }

 private:
  const std::string path_;
  const std::string name_;
  std::string identity_;
  UniqueFd fd_;
};

// Removes the bot's pending post of `name`; a failure is a warning (the next
// run finds the file gone, or sends the same event again).
void clearPending(const PostingDeps& deps, int64_t botID, const std::string& name) {
  if (auto st = ClearPendingPost(deps.db, botID, name); !st) {
    deps.logger.Warn("Failed to clear pending post", {{"bot_id", botID}, ErrorField(st.error())});
  }
}

// The event id, kind and receipts of a post into the run's record.
void recordOutcome(RunRecord& record, const posting::PostOutcome& outcome) {
  if (outcome.event) {
    record.post().EventID = outcome.event->id;
    record.post().Kind = outcome.event->kind;
  }
  for (const auto& r : outcome.relays) record.post().Relays.push_back({r.url, r.accepted, r.message});
}

// The post through the poster, whose event is kept as the bot's pending post
// while it goes out and whose event id and receipts go into the run's
// record. A failed post leaves no pending post.
Status post(const PostingDeps& deps, RunRecord& record, const models::Bot& bot, const ChosenFile& file,
            const posting::PostRequest& request, const std::vector<models::Relay>& relays) {
  const std::string& name = file.name();
  bool pending = false;
  auto keep = [&](const nostr::Event& ev) {
    // The identity is the chosen file's, not whatever holds the name by now.
    // A file that could not be looked at has none, and a later run posts it
    // anew rather than finish this event.
    auto st = RecordPendingPost(deps.db, bot.ID, name, file.identity(), ev);
    if (!st) deps.logger.Warn("Failed to record pending post", {{"bot_id", bot.ID}, ErrorField(st.error())});
    pending = st.has_value();
  };
  auto outcome = deps.poster.Post(request, relays, keep);
  recordOutcome(record, outcome);
  if (!outcome.error) return {};
  if (pending) clearPending(deps, bot.ID, name);
  return Fail(*outcome.error);
}

// The bot's relays, which the publish step adds to the shared pool before a
// post; the list is read at every run, so a relay added since scheduling is
// used at once. None when they cannot be read: the run ends there.
std::optional<std::vector<models::Relay>> loadRelays(const PostingDeps& deps, const models::Bot& bot,
                                                     RunRecord& record) {
  auto relays = db::Bots(deps.db).RunRelays(bot.ID);
  if (!relays) {
    deps.logger.Error("Failed to load relays", {{"bot_id", bot.ID}, ErrorField(relays.error())});
    record.Failed("failed to load relays", relays.error());
    return std::nullopt;
  }
  return std::move(*relays);
}

// The size of an image (posting::IsImage) for its alt text, read once per
// run; a file whose size cannot be read is posted without it.
std::optional<nostr::events::Dimensions> imageDimensions(const PostingDeps& deps, const std::string& path,
                                                         const std::string& contentType) {
  if (!posting::IsImage(contentType)) return std::nullopt;
  auto dims = deps.mediaPrep.GetMediaDimensions(path);
  if (!dims) {
    deps.logger.Warn("Failed to get image dimensions, continuing anyway", {{"file", path}, ErrorField(dims.error())});
    return std::nullopt;
  }
  deps.logger.Debug("Image dimensions", {{"width", dims->Width}, {"height", dims->Height}});
  return nostr::events::Dimensions{dims->Width, dims->Height};
}

// The size and running time of a video, read once per run from its
// container; a video that cannot be read is posted without them.
std::optional<media::prepare::VideoInfo> videoInfo(const PostingDeps& deps, const std::string& path,
                                                   const std::string& contentType) {
  if (!contentType.starts_with("video/")) return std::nullopt;
  auto info = deps.mediaPrep.GetVideoInfo(path);
  if (!info) {
    deps.logger.Warn("Failed to read video size, continuing anyway", {{"file", path}, ErrorField(info.error())});
    return std::nullopt;
  }
  return *info;
}

// After a failed move of a pending post's file: the next run sends the same
// event and tries again, up to kMaxArchiveAttempts moves; then the pending
// post gives way, the file stays where it is and is never chosen again, and
// the history has one failed entry for it.
void countArchiveFailure(const PostingDeps& deps, const BotJob& job, const ChosenFile& file, const Error& err) {
  const models::Bot& bot = job.bot;
  auto attempts = CountArchiveFailure(deps.db, bot.ID, file.name());
  if (!attempts) {
    // No row (its recording failed before the send): nothing to count.
    if (!attempts.error().is(db::kNoRows)) {
      deps.logger.Warn("Failed to record pending post", {{"bot_id", bot.ID}, ErrorField(attempts.error())});
    }
    return;
  }
  if (*attempts < kMaxArchiveAttempts) return;
  deps.logger.Warn("Gave up archiving file", {{"bot_id", bot.ID}, {"file", file.path()}, {"attempts", *attempts}});
  RunRecord gaveUp(deps, bot, file.path(), /*run=*/false);
  gaveUp.Failed("failed to archive file", err);
}

// Moves the posted file into the archive folder; its pending post goes with
// it. When the name no longer holds the file the run chose (a new file was
// uploaded under it meanwhile, or it was removed), that file is left waiting
// and the posted version goes to the archive from the run's own descriptor,
// beside any archived file of its name.
void archive(const PostingDeps& deps, RunRecord& record, const BotJob& job, const ChosenFile& file,
             const std::string& mediaURL) {
  const models::Bot& bot = job.bot;
  const std::string& path = file.path();
  const std::string target = (std::filesystem::path(job.archiveDir) / file.name()).string();
  Status moved;
  Status captioned;
  if (file.StillNamed()) {
    moved = utils::MoveFile(path, target);
    if (moved) captioned = db::MoveCaption(deps.db, bot.ID, db::Place::kWaiting, file.name(), db::Place::kArchived,
                                           file.name());
  } else if (auto copy = utils::CopyToFreeName(file.fd(), path, job.archiveDir, file.name()); copy) {
    deps.logger.Info("Archived the posted version of a replaced file",
                     {{"bot_id", bot.ID}, {"file", path}, {"archive", *copy}});
    // The caption stays with the waiting file of its name, and the posted
    // version keeps a copy of it.
    auto caption = db::GetCaption(deps.db, bot.ID, db::Place::kWaiting, file.name());
    captioned = caption ? db::SetCaption(deps.db, bot.ID, db::Place::kArchived,
                                         std::filesystem::path(*copy).filename().string(), caption->value_or(""))
                        : Status(Fail(caption.error()));
  } else {
    moved = Fail(copy.error());
  }
  if (!captioned) {
    deps.logger.Warn("Failed to move caption", {{"bot_id", bot.ID}, {"file", path}, ErrorField(captioned.error())});
  }
  if (!moved) {
    deps.logger.Error("Failed to archive file",
                      {{"bot_id", bot.ID}, {"file", path}, {"archive", target}, ErrorField(moved.error())});
    record.Failed("failed to archive file", moved.error());
    countArchiveFailure(deps, job, file, moved.error());
    return;
  }
  clearPending(deps, bot.ID, file.name());
  deps.logger.Info("Successfully posted content", {{"bot_id", bot.ID}, {"file", path}, {"media_url", mediaURL}});
}

// The names of the bot's files that could not be archived and are still
// there; a mark whose file is gone or was replaced goes, so that a new file
// of that name is posted as itself.
std::vector<std::string> unarchivableNames(const PostingDeps& deps, const BotJob& job) {
  std::vector<std::string> names;
  auto files = UnarchivableFiles(deps.db, job.bot.ID);
  if (!files) {
    deps.logger.Warn("Failed to read pending post", {{"bot_id", job.bot.ID}, ErrorField(files.error())});
    return names;
  }
  for (const UnarchivableFile& f : *files) {
    const std::string path = (std::filesystem::path(job.contentDir) / f.contentFilename).string();
    struct stat st {};
    if (utils::IsEntryName(f.contentFilename) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        FileIdentity(st) == f.fileIdentity) {
      names.push_back(f.contentFilename);
    } else {
      clearPending(deps, job.bot.ID, f.contentFilename);
    }
  }
  return names;
}

// The media URL of an event this system built: its imeta "url" entry.
std::string mediaURLOf(const nostr::Event& ev) {
  for (const auto& tag : ev.tags) {
    if (tag.empty() || tag[0] != "imeta") continue;
    for (size_t i = 1; i < tag.size(); ++i) {
      if (tag[i].starts_with("url ")) return tag[i].substr(4);
    }
  }
  return "";
}

// A pending post left by a run cut short: when its file is still in the
// content folder, this run sends the same event again and archives the file,
// and does nothing else (true). Without one, or once its file is gone, the
// run goes on as usual (false).
bool finishPendingPost(const PostingDeps& deps, const BotJob& job) {
  const models::Bot& bot = job.bot;
  auto found = OldestPendingPost(deps.db, bot.ID);
  if (!found) {
    deps.logger.Warn("Failed to read pending post", {{"bot_id", bot.ID}, ErrorField(found.error())});
    return false;
  }
  if (!found->has_value()) return false;
  const PendingPost& pending = **found;
  ChosenFile file((std::filesystem::path(job.contentDir) / pending.contentFilename).string());
  const std::string& path = file.path();
  if (file.identity().empty() || file.identity() != pending.fileIdentity) {
    // Archived (or deleted by its owner) before the row went, or a new file
    // under the same name since, which is posted as itself.
    clearPending(deps, bot.ID, pending.contentFilename);
    return false;
  }
  deps.logger.Info("Resending pending post", {{"bot_id", bot.ID}, {"file", path}, {"event_id", pending.event.id}});
  RunRecord record(deps, bot, path);
  // After a failed move the event has its row from the run that sent it:
  // one event, one row, however often it is sent again.
  if (pending.archiveAttempts > 0) record.Suppress();
  recordingExceptions(record, [&] {
    const std::string mediaURL = mediaURLOf(pending.event);
    record.post().MediaURL = mediaURL;
    record.post().Kind = pending.event.kind;
    auto relays = loadRelays(deps, bot, record);
    if (!relays) return;
    auto outcome = deps.poster.Resend(pending.event, *relays);
    recordOutcome(record, outcome);
    if (outcome.error) {
      deps.logger.Error("Failed to post content", {{"bot_id", bot.ID}, {"file", path}, ErrorField(*outcome.error)});
      record.post().Error = outcome.error->text();
      clearPending(deps, bot.ID, pending.contentFilename);
      return;
    }
    record.post().Status = history::kPublished;
    archive(deps, record, job, file, mediaURL);
  });
  return true;
}

// The bot's mirror servers asked to copy the uploaded blob; the URLs of
// those that did, in the bot's order, are the media's fallbacks (NIP-92).
// A mirror that fails costs the post nothing: it is a warning in the log
// and in the run's record.
std::vector<std::string> mirrorUpload(const PostingDeps& deps, const models::Bot& bot,
                                      const media::upload::UploadResult& uploaded, RunRecord& record) {
  std::vector<std::string> fallbacks;
  if (!bot.MediaConfig || bot.MediaConfig->BlossomMirrors.empty()) return fallbacks;
  for (auto& m : deps.uploaders.Mirror(bot.MediaConfig->BlossomMirrors, uploaded, bot.Pubkey)) {
    if (!m.stored) {
      deps.logger.Warn("Failed to mirror media", {{"bot_id", bot.ID}, {"mirror", m.server}, ErrorField(m.stored.error())});
      record.post().Warnings.push_back("mirror " + m.server + ": " + m.stored.error().text());
      continue;
    }
    deps.logger.Info("Mirrored media", {{"bot_id", bot.ID}, {"mirror", m.server}, {"url", m.stored->url}});
    if (m.stored->url != uploaded.url) fallbacks.push_back(m.stored->url);
  }
  return fallbacks;
}

// The steps of a run after its file was chosen: type, upload, relays, post,
// archive.
void postChosenFile(const PostingDeps& deps, const BotJob& job, const ChosenFile& file, RunRecord& record) {
  const models::Bot& bot = job.bot;
  Logger& log = deps.logger;
  const std::string& path = file.path();
  auto contentType = utils::GetFileContentType(path);
  if (!contentType) {
    log.Error("Failed to determine content type", {{"bot_id", bot.ID}, {"file", path}, ErrorField(contentType.error())});
    record.Failed("failed to determine content type", contentType.error());
    return;
  }
  // The kind as far as the type tells; a video's size and running time,
  // known after the upload, may make it a short one.
  const int64_t postKind = bot.PostConfig ? bot.PostConfig->PostKind : 1;
  record.post().Kind = posting::KindFor(*contentType, postKind);

  const std::string primary = bot.MediaConfig ? bot.MediaConfig->PrimaryService : "";
  const std::string fallback = bot.MediaConfig ? bot.MediaConfig->FallbackService : "";
  auto uploaded = uploaderFor(deps, bot, primary)->UploadFile(path, "", "", bot.Pubkey);
  if (!uploaded) {
    if (fallback.empty() || fallback == primary) {
      log.Error("File upload failed", {{"bot_id", bot.ID}, {"file", path}, ErrorField(uploaded.error())});
      record.Failed("upload failed", uploaded.error());
      return;
    }
    log.Warn("Primary upload failed, trying fallback", {{"bot_id", bot.ID},
                                                         {"primary", primary},
                                                         {"fallback", fallback},
                                                         ErrorField(uploaded.error())});
    const Error primaryError = uploaded.error();
    uploaded = uploaderFor(deps, bot, fallback)->UploadFile(path, "", "", bot.Pubkey);
    if (!uploaded) {
      log.Error("Fallback upload failed", {{"bot_id", bot.ID}, {"file", path}, ErrorField(uploaded.error())});
      record.Failed("upload failed", Error(primaryError.text() + "; fallback upload failed: " + uploaded.error().text()));
      return;
    }
  }
  const std::string& mediaURL = uploaded->url;
  record.post().MediaURL = mediaURL;
  std::vector<std::string> fallbacks = mirrorUpload(deps, bot, *uploaded, record);

  auto relays = loadRelays(deps, bot, record);
  if (!relays) return;
  // The caption and alt text are the owner's caption of the file, or its
  // name without its extension; a template makes the post's text of it.
  auto stored = db::GetCaption(deps.db, bot.ID, db::Place::kWaiting, file.name());
  if (!stored) log.Warn("Failed to read caption", {{"bot_id", bot.ID}, {"file", path}, ErrorField(stored.error())});
  const std::string caption = stored && stored->has_value() ? **stored : captionOf(path);
  const models::PostConfig settings = bot.PostConfig.value_or(models::PostConfig{});
  const std::string text =
      settings.PostTemplate.empty()
          ? caption
          : ExpandPostTemplate(settings.PostTemplate, caption, file.name(),
                               FiringDate(settings, std::chrono::system_clock::now()));
  const std::optional<media::prepare::VideoInfo> video = videoInfo(deps, path, *contentType);
  nostr::events::MediaRef media = MediaRefFor(*uploaded, *contentType, caption, [&] {
    return video ? std::optional(nostr::events::Dimensions{video->Width, video->Height})
                 : imageDimensions(deps, path, *contentType);
  });
  if (video) media.duration = video->Duration;
  media.fallbacks = std::move(fallbacks);
  const posting::PostRequest request{
      .pubkey = bot.Pubkey,
      .kind = posting::KindFor(*contentType, postKind, media.dimensions, media.duration),
      .caption = text,
      .hashtags = job.hashtags,
      .media = std::move(media),
  };
  record.post().Kind = request.kind;
  if (auto st = post(deps, record, bot, file, request, *relays); !st) {
    log.Error("Failed to post content", {{"bot_id", bot.ID}, {"file", path}, ErrorField(st.error())});
    record.post().Error = st.error().text();  // the poster's own "failed to publish event: ..."
    return;
  }
  // Published: the file is on the relays even if it cannot be archived.
  record.post().Status = history::kPublished;
  archive(deps, record, job, file, mediaURL);
}

// "<width>x<height>", both positive decimal numbers; nullopt otherwise.
std::optional<nostr::events::Dimensions> parseDim(std::string_view dim) {
  const size_t x = dim.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || n <= 0) return std::nullopt;
    return n;
  };
  auto w = number(dim.substr(0, x)), h = number(dim.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return nostr::events::Dimensions{*w, *h};
}

// With no file waiting: the bot's file archived longest ago, moved back into
// the content folder with its caption; none when the archive has none or
// the move fails (logged).
std::optional<std::string> recycleOldest(const PostingDeps& deps, const BotJob& job) {
  const models::Bot& bot = job.bot;
  auto archived = ArchivedFiles(job.archiveDir);
  if (!archived) {
    deps.logger.Error("Failed to read archive", {{"bot_id", bot.ID}, ErrorField(archived.error())});
    return std::nullopt;
  }
  if (archived->empty()) return std::nullopt;
  const std::string& name = archived->back().name;
  const std::string from = (std::filesystem::path(job.archiveDir) / name).string();
  const std::string to = (std::filesystem::path(job.contentDir) / name).string();
  if (auto st = utils::MoveFile(from, to); !st) {
    deps.logger.Error("Failed to recycle file", {{"bot_id", bot.ID}, {"file", from}, ErrorField(st.error())});
    return std::nullopt;
  }
  if (auto st = db::MoveCaption(deps.db, bot.ID, db::Place::kArchived, name, db::Place::kWaiting, name); !st) {
    deps.logger.Warn("Failed to move caption", {{"bot_id", bot.ID}, {"file", to}, ErrorField(st.error())});
  }
  deps.logger.Info("Recycled archived file", {{"bot_id", bot.ID}, {"file", to}});
  return to;
}

// The file a run posts: the one the owner chose for this run; else the
// pinned file, whose pin goes with this run; else the one the bot's order
// gives; with none waiting and recycling on, the file archived longest ago.
// None (logged) when nothing can be posted.
std::optional<std::string> chooseFile(const PostingDeps& deps, const BotJob& job,
                                      const std::vector<std::string>& excluded) {
  const models::Bot& bot = job.bot;
  auto pathOf = [&](const std::string& name) { return (std::filesystem::path(job.contentDir) / name).string(); };
  if (!job.file.empty()) {
    if (FindMediaFile(job.contentDir, job.file)) return pathOf(job.file);
    deps.logger.Error("Chosen file is not waiting", {{"bot_id", bot.ID}, {"file", job.file}});
    return std::nullopt;
  }
  if (auto pin = db::GetPin(deps.db, bot.ID); !pin) {
    deps.logger.Warn("Failed to read pinned file", {{"bot_id", bot.ID}, ErrorField(pin.error())});
  } else if (pin->has_value()) {
    if (auto st = db::ClearPin(deps.db, bot.ID); !st) {
      deps.logger.Warn("Failed to clear pinned file", {{"bot_id", bot.ID}, ErrorField(st.error())});
    }
    const std::string& name = **pin;
    if (FindMediaFile(job.contentDir, name) && std::find(excluded.begin(), excluded.end(), name) == excluded.end()) {
      return pathOf(name);
    }
  }
  const models::PostConfig settings = bot.PostConfig.value_or(models::PostConfig{});
  Result<std::string> path = Fail(utils::kNoValidFiles);
  if (settings.Order == models::kOrderRandom) {
    path = utils::GetRandomFile(job.contentDir, utils::GetAllSupportedMediaExtensions(), excluded);
  } else if (auto files = WaitingFiles(job.contentDir, settings.Order, excluded); !files) {
    path = Fail(files.error());
  } else if (!files->empty()) {
    path = pathOf(files->front().name);
  }
  if (path) return *path;
  if (settings.Recycle && path.error().is(utils::kNoValidFiles)) {
    if (auto back = recycleOldest(deps, job)) return back;
  }
  deps.logger.Error("Failed to get random file", {{"bot_id", bot.ID}, ErrorField(path.error())});
  return std::nullopt;
}

}  // namespace

nostr::events::MediaRef MediaRefFor(const media::upload::UploadResult& uploaded, const std::string& localType,
                                    const std::string& alt,
                                    const std::function<std::optional<nostr::events::Dimensions>()>& ownDimensions) {
  std::optional<nostr::events::Dimensions> dims = parseDim(uploaded.dim);
  if (!dims && ownDimensions) dims = ownDimensions();
  // A server that names no media type ("application/octet-stream", as some
  // answer for any blob) says nothing about the file: our sniff stands.
  const bool specific = uploaded.type.starts_with("image/") || uploaded.type.starts_with("video/") ||
                        uploaded.type.starts_with("audio/");
  return {.url = uploaded.url,
          .type = specific ? uploaded.type : localType,
          .hash = uploaded.hash,
          .alt = alt,
          .dimensions = dims,
          .originalHash = uploaded.originalHash,
          .blurhash = uploaded.blurhash,
          .size = uploaded.size,
          .thumb = uploaded.thumb};
}

void RunPostingJob(const PostingDeps& deps, const BotJob& job) {
  const models::Bot& bot = job.bot;
  Logger& log = deps.logger;
  log.Info("Running scheduled post", {{"bot_id", bot.ID}, {"name", bot.Name}});
  if (finishPendingPost(deps, job)) return;

  const std::vector<std::string> excluded = unarchivableNames(deps, job);
  auto path = chooseFile(deps, job, excluded);
  if (!path) {
    metrics::Runs(metrics::RunOutcome::kNoFile).Inc();
    return;
  }
  ChosenFile file(*path);
  RunRecord record(deps, bot, file.path());
  recordingExceptions(record, [&] { postChosenFile(deps, job, file, record); });
}

std::unique_ptr<Scheduler> NewScheduler(const PostingDeps& deps, std::string contentDir, std::string archiveDir,
                                        SchedulerOptions options) {
  return Scheduler::New(
      deps.db, deps.logger, std::move(contentDir), std::move(archiveDir),
      [deps](const BotJob& job) { RunPostingJob(deps, job); }, options);
}

}  // namespace orvanta::scheduler
