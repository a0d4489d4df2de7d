// The routes of a bot's queue: the waiting files with their details and
// captions, the files themselves, the archive and its way back into the
// queue, the next firings with the file each posts, and the pinned file.
// Every file name comes from the request: only plain, visible entry names
// directly in the bot's own folders are looked up, and only regular media
// files are served.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/bot_service.h"
#include "api/content_files.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "db/db.h"
#include "db/queue_rows.h"
#include "history/history.h"
#include "http/static_files.h"
#include "media/prepare/manager.h"
#include "models/bot_folders.h"
#include "nostr/nip19.h"
#include "scheduler/content_queue.h"
#include "scheduler/scheduler.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;
using scheduler::QueueFile;

// The queue route's count: kDefaultQueueCount unless given, at most kMaxQueueCount.
constexpr int64_t kDefaultQueueCount = 10;
// getBotQueue's 400 answer spells this number out in its text, so the two have to change together.
constexpr int64_t kMaxQueueCount = 50;

std::string timeText(std::chrono::system_clock::time_point t) {
  return models::Timestamp::FromSysTime(t).FormatRFC3339();
}

// A name a file route may look up: one plain entry, not hidden.
bool isServableName(std::string_view name) { return IsPlainEntryName(name) && !name.starts_with('.'); }

// Joining with an absolute `name` would drop `dir` altogether, so a name taken from a request has
// to pass isServableName before it comes here.
std::string pathIn(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// {"name","size","modified","type","width","height","caption"} of one file:
// its sniffed type and its size as its header tells it (null when unknown).
OJson detailsJSON(const media::prepare::Manager& prep, const std::string& dir, const QueueFile& f,
                  const std::map<std::string, std::string>& captions) {
  const std::string path = pathIn(dir, f.name);
  // The sniffed type decides which probe reads the size: GetVideoInfo for video,
  // GetMediaDimensions for images. With an unknown or other type neither runs, and width and
  // height stay null.
  auto type = utils::GetFileContentType(path);
  OJson width = nullptr, height = nullptr;
  if (type && type->starts_with("video/")) {
    if (auto info = prep.GetVideoInfo(path)) width = info->Width, height = info->Height;
  } else if (type && type->starts_with("image/")) {
    if (auto dims = prep.GetMediaDimensions(path)) width = dims->Width, height = dims->Height;
  }
  // The caller loads the captions of the whole folder once and passes them in, so a listing does
  // not query the database again for each file.
  auto caption = captions.find(f.name);
  // An ordered object keeps its members in the order they are assigned, so the assignments below
  // set their order in the answer.
  OJson out = OJson::object();
  out["name"] = f.name;
  out["size"] = f.size;
  out["modified"] = timeText(f.modified);
  out["type"] = type ? OJson(*type) : OJson(nullptr);
  out["width"] = width;
  out["height"] = height;
  out["caption"] = caption != captions.end() ? OJson(caption->second) : OJson(nullptr);
  return out;
}

// The "file" member of a JSON body: a string when present; nullopt when the
// body is not an object with one (`present` tells whether it had the member).
std::optional<std::string> fileMember(std::string_view body, bool* present) {
  *present = false;
  // The result and `present` together tell three cases apart: {} or {"file":null} gives nullopt
  // with `present` false, {"file":5} gives nullopt with `present` true, and {"file":"a.jpg"} gives
  // the name with `present` true. A body that does not parse counts as the first case.
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  const OJson* file = models::FindMember(*j, "file");
  if (file == nullptr || file->is_null()) return std::nullopt;
  *present = true;
  if (!file->is_string()) return std::nullopt;
  return file->get<std::string>();
}

}  // namespace

std::string API::botArchiveDir(int64_t botID) const {
  return models::BotFolders::Of(scheduler_.GetContentDir(), scheduler_.GetArchiveDir(), botID).archive;
}

void API::listContentDetails(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  // A bot without a posting configuration is listed under the random order.
  const std::string order = bot->PostConfig ? bot->PostConfig->Order : std::string(models::kOrderRandom);
  const std::string dir = botContentDir(*id);
  auto files = scheduler::WaitingFiles(dir, order);
  if (!files) {
    failInternal(c, logger_, "Failed to read content folder", files.error(), "Failed to read content folder");
    return;
  }
  auto captions = db::GetCaptions(botService_.Database(), *id, db::Place::kWaiting);
  if (!captions) {
    failInternal(c, logger_, "Failed to read captions", captions.error(), "Failed to read captions");
    return;
  }
  // The pinned file leads the queue.
  auto pin = db::GetPin(botService_.Database(), *id);
  // The pin only changes the order of the list, so a failed read of it, no pin, or a pin whose
  // file is no longer waiting leaves the files as WaitingFiles returned them.
  if (pin && pin->has_value()) {
    auto it = std::find_if(files->begin(), files->end(), [&](const QueueFile& f) { return f.name == **pin; });
    // Moves the pinned file to the front and keeps the others in their relative order: with c
    // pinned, a b c d becomes c a b d.
    if (it != files->end()) std::rotate(files->begin(), it, it + 1);
  }
  OJson list = OJson::array();
  for (const QueueFile& f : *files) list.push_back(detailsJSON(mediaPrep_, dir, f, *captions));
  c.JSON(200, list);
}

// Joins three sources by file name: the archive folder decides which files are listed, the
// captions and the history only add to them. A post whose file has left the folder does not
// appear.
void API::listArchive(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  const std::string dir = botArchiveDir(*id);
  auto files = scheduler::ArchivedFiles(dir);
  if (!files) {
    failInternal(c, logger_, "Failed to read archive folder", files.error(), "Failed to read archive folder");
    return;
  }
  auto captions = db::GetCaptions(botService_.Database(), *id, db::Place::kArchived);
  auto posts = history_.LatestPublishedFiles(*id);
  if (!captions || !posts) {
    // Only a result that failed may be asked for its error, hence the choice; when both failed,
    // the captions' error is the one logged.
    failInternal(c, logger_, "Failed to read archive", captions ? posts.error() : captions.error(),
                 "Failed to read archive");
    return;
  }
  OJson list = OJson::array();
  for (const QueueFile& f : *files) {
    OJson item = detailsJSON(mediaPrep_, dir, f, *captions);
    OJson postedAt = nullptr, nevent = nullptr;
    // A file with no published post in the history keeps null for both posted_at and nevent.
    if (auto p = posts->find(f.name); p != posts->end()) {
      postedAt = p->second.CreatedAt.FormatRFC3339();
      std::vector<std::string> relays;
      for (const history::Receipt& r : p->second.Relays) relays.push_back(r.URL);
      // The two members are filled separately: a post without an event id, or one whose nevent
      // cannot be encoded, still shows its time.
      if (!p->second.EventID.empty()) {
        if (auto text = nostr::EncodeNevent(p->second.EventID, relays, bot->Pubkey, p->second.Kind)) nevent = *text;
      }
    }
    item["posted_at"] = postedAt;
    item["nevent"] = nevent;
    list.push_back(std::move(item));
  }
  c.JSON(200, list);
}

// Serves both file routes, with `archived` choosing the folder. The name is checked first, then
// the file is opened relative to its folder and examined through the open descriptor, and that
// same descriptor is handed on for sending. A refused name, a missing folder and an entry that is
// not a regular file all get the same 404.
void API::serveFileOf(http::RequestContext& c, bool archived) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;
  const std::string name(c.Param("filename"));
  const std::string dir = archived ? botArchiveDir(*id) : botContentDir(*id);
  if (!isServableName(name)) {
    c.JSON(404, errorBody("File not found"));
    return;
  }
  // No link is followed, so that only a file of the folder itself goes out.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd fd;
  // O_NOFOLLOW makes the open fail when the entry is a link. O_NONBLOCK keeps the request from
  // hanging on a named pipe without a writer, which the S_ISREG test then turns away.
  if (folder) fd.Reset(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // Asking the descriptor rather than the path ties the file type, size and time to the file that
  // was opened, even if the name is replaced meanwhile.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c.JSON(404, errorBody("File not found"));
    return;
  }
  auto type = utils::GetFileContentType(pathIn(dir, name));
  c.SetHeader("Content-Type", type ? *type : "application/octet-stream");
  // Whatever an owner uploaded never runs as a page of this site.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  // Without any allow tokens, a browser gives the response an opaque origin and runs no scripts in
  // it when it is opened as a document.
  c.SetHeader("Content-Security-Policy", "sandbox");
  // Ownership of the descriptor passes to ServeContent here, so `fd` must not be used afterwards.
  http::ServeContent(c, std::move(fd), name, st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size));
}

void API::serveContentFile(http::RequestContext& c) const { serveFileOf(c, false); }
void API::serveArchiveFile(http::RequestContext& c) const { serveFileOf(c, true); }

// Moves an archived file back under its own name, then its caption. The file goes first because
// its move can still be refused, with 409 for a name already taken, and the caption must then stay
// with the archive.
void API::requeueArchived(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;
  const std::string name(c.Param("filename"));
  const std::string archiveDir = botArchiveDir(*id);
  // Only a file of the archive itself moves, never a link.
  struct stat own {};
  // The name check has to come first, since the later tests build paths from the name. lstat looks
  // at the entry itself, so a link fails S_ISREG even when it leads to a regular file.
  if (!isServableName(name) || !scheduler::FindMediaFile(archiveDir, name) ||
      ::lstat(pathIn(archiveDir, name).c_str(), &own) != 0 || !S_ISREG(own.st_mode)) {
    c.JSON(404, errorBody("File not found"));
    return;
  }
  const std::string contentDir = botContentDir(*id);
  // The rename needs its target folder to exist.
  if (auto st = utils::EnsureDir(contentDir); !st) {
    c.JSON(500, errorBody("Failed to create bot folder"));
    return;
  }
  const std::string from = pathIn(archiveDir, name), to = pathIn(contentDir, name);
  // One step that never replaces a waiting file; across file systems the
  // check comes first and the move second.
  int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // EEXIST is already the final answer and skips the fallback. Other failures, such as a move
  // across file systems or a file system without RENAME_NOREPLACE, get a second try by MoveFile.
  if (moved != 0 && errno != EEXIST) {
    struct stat st {};
    // lstat also finds a dangling link, which takes up the name too. `moved` stays nonzero on this
    // branch, so the request ends in the 409 below.
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else if (auto st2 = utils::MoveFile(from, to); st2) {
      moved = 0;
    } else {
      failInternal(c, logger_, "Failed to requeue file", *id, st2.error(), "Failed to requeue file");
      return;
    }
  }
  // A nonzero `moved` can only mean a name clash here: the fallback either reset it to 0 or has
  // answered 500 and returned.
  if (moved != 0) {
    c.JSON(409, errorBody("A waiting file has this name"));
    return;
  }
  // The file has already moved, so a caption that cannot follow is only logged and the request
  // still succeeds. The name is passed twice because just the place changes.
  if (auto st = db::MoveCaption(botService_.Database(), *id, db::Place::kArchived, name, db::Place::kWaiting, name);
      !st) {
    logger_.Warn("Failed to move caption", {{"bot_id", *id}, {"file", to}, ErrorField(st.error())});
  }
  c.JSON(200, nlohmann::json{{"message", "File requeued"}, {"filename", name}});
}

void API::setCaption(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;
  const std::string name(c.Param("filename"));
  if (!isServableName(name) || !scheduler::FindMediaFile(botContentDir(*id), name)) {
    c.JSON(404, errorBody("File not found"));
    return;
  }
  auto body = ParseJSON(c.Body());
  // A body that is not an object ends up as nullptr too, so it shares one 400 with a caption that
  // is missing, null or not a string.
  const OJson* caption = body && body->is_object() ? models::FindMember(*body, "caption") : nullptr;
  if (caption == nullptr || !caption->is_string()) {
    c.JSON(400, errorBody("Invalid caption"));
    return;
  }
  const std::string text = caption->get<std::string>();
  if (!scheduler::IsValidCaption(text)) {
    // The 2000 is fixed text and has to be kept in step with what IsValidCaption accepts.
    c.JSON(400, errorBody("Caption too long: at most 2000 characters"));
    return;
  }
  if (auto st = db::SetCaption(botService_.Database(), *id, db::Place::kWaiting, name, text); !st) {
    failInternal(c, logger_, "Failed to save caption", *id, st.error(), "Failed to save caption");
    return;
  }
  OJson out = OJson::object();
  out["name"] = name;
  // An empty caption is answered as null, the form the listings use for a file without one.
  out["caption"] = text.empty() ? OJson(nullptr) : OJson(text);
  c.JSON(200, out);
}

void API::getBotQueue(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  int64_t count = kDefaultQueueCount;
  if (auto text = c.GetQuery("count")) {
    auto n = ParseBotID(*text);
    // ParseBotID serves here as a plain integer parser. A count of 50 passes, while 0, 51 and
    // "abc" are answered 400 before the bot is looked up.
    if (!n || *n < 1 || *n > kMaxQueueCount) {
      c.JSON(400, errorBody("Invalid count: a number from 1 to 50"));
      return;
    }
    count = *n;
  }
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  const models::PostConfig post = bot->PostConfig.value_or(models::PostConfig{});
  auto waiting = listings_.Waiting(botContentDir(*id), post.Order);
  // Starts as an empty list rather than a null pointer, because PlanQueue is given **archived even
  // when the bot does not recycle. The archive is read only when it does.
  Result<scheduler::QueueListings::Files> archived = std::make_shared<const std::vector<QueueFile>>();
  if (post.Recycle) archived = listings_.Archived(botArchiveDir(*id));
  auto pin = db::GetPin(botService_.Database(), *id);
  if (!waiting || !archived || !pin) {
    // Picks the first failed result in the order waiting, archive, pin; each is tested before its
    // error is taken. Unlike the content listing, this route fails when the pin cannot be read.
    const Error& e = !waiting ? waiting.error() : !archived ? archived.error() : pin.error();
    failInternal(c, logger_, "Failed to read queue", *id, e, "Failed to read queue");
    return;
  }
  const auto plan = scheduler::PlanQueue(post, **waiting, **archived, *pin, scheduler_.timer().Now(),
                                         static_cast<size_t>(count));
  OJson upcoming = OJson::array();
  for (const scheduler::UpcomingPost& p : plan) {
    OJson item = OJson::object();
    item["at"] = timeText(p.at);
    // A planned firing without a file is still listed, with null in its place.
    item["file"] = p.file ? OJson(*p.file) : OJson(nullptr);
    upcoming.push_back(std::move(item));
  }
  OJson out = OJson::object();
  out["order"] = post.Order;
  out["upcoming"] = std::move(upcoming);
  // Speaks of the waiting files alone, whatever the archive holds.
  out["empty"] = (*waiting)->empty();
  c.JSON(200, out);
}

void API::pinNextFile(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id || !ownedBotOr404(c, *id)) return;
  bool present = false;
  auto name = fileMember(c.Body(), &present);
  // `present` is not consulted: pinning needs a name, so a missing member and one of the wrong
  // type get the same 400.
  if (!name) {
    c.JSON(400, errorBody("Invalid request"));
    return;
  }
  // The file has to be waiting when it is pinned. It may leave the folder later, which
  // listContentDetails allows for by ignoring a pin it cannot find.
  if (!isServableName(*name) || !scheduler::FindMediaFile(botContentDir(*id), *name)) {
    c.JSON(404, errorBody("File not found"));
    return;
  }
  if (auto st = db::SetPin(botService_.Database(), *id, *name); !st) {
    failInternal(c, logger_, "Failed to pin file", *id, st.error(), "Failed to pin file");
    return;
  }
  c.JSON(200, nlohmann::json{{"message", "File pinned"}, {"filename", *name}});
}

// Has three results for the caller: nullopt means an error answer was already written and the
// request must end, an empty string means the body named no file, and anything else is the name of
// a waiting media file.
std::optional<std::string> API::runFileOf(http::RequestContext& c, int64_t botID) const {
  bool present = false;
  auto name = fileMember(c.Body(), &present);
  // Has to come before the test of `name`, which is nullopt for a missing member as well; the
  // other order would answer 400 to a request that names no file.
  if (!present) return std::string();
  if (!name) {
    c.JSON(400, errorBody("Invalid request"));
    return std::nullopt;
  }
  if (!isServableName(*name) || !scheduler::FindMediaFile(botContentDir(botID), *name)) {
    c.JSON(404, errorBody("File not found"));
    return std::nullopt;
  }
  return name;
}

}  // namespace orvanta::api
