// The handlers under /api/content that work in a bot's content folder: list,
// upload and delete. Uploads stream to disk (see content_files.h), so memory
// stays small whatever the file's size.
#include <sys/stat.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "api/bot_service.h"
#include "api/content_files.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "common/strings.h"
#include "db/db.h"
#include "db/queue_rows.h"
#include "http/multipart.h"
#include "models/bot_folders.h"
#include "scheduler/content_queue.h"
#include "scheduler/scheduler.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;

// Bytes of a multipart body beyond the file itself (boundaries, part
// headers, other small fields) that an upload may carry.
constexpr uint64_t kUploadOverheadBytes = 1 << 20;

// Why an upload failed; each has its own answer.
inline constexpr ErrorCode kNoFilePart{"no file in request"};
inline constexpr ErrorCode kUploadTooLarge{"upload exceeds the size limit"};
inline constexpr ErrorCode kFolderFailed{"failed to create bot folder"};
inline constexpr ErrorCode kSaveFailed{"failed to save file"};

// Reads a multipart body until the first file part of the field "file" is
// complete, streaming that part into an UploadFile in `dir`; other parts
// pass by. Returns the stored name once the file has taken it.
class UploadReceiver {
 public:
  UploadReceiver(std::string dir, uint64_t maxFileBytes, ContentQuota::Upload& quota)
      : dir_(std::move(dir)), maxFileBytes_(maxFileBytes), quota_(quota) {}

  Result<std::string> Receive(http::RequestContext& c, std::string_view boundary, uint64_t maxBodyBytes) {
    http::MultipartParser parser(boundary, {
        .on_part = [this](const http::MultipartPart& part) { return onPart(part); },
        .on_data = [this](std::string_view bytes) { return onData(bytes); },
        .on_part_end = [this]() -> Status {
          if (inFile_) complete_ = true;
          inFile_ = false;
          return {};
        }});
    std::string buf(1024 * 1024, '\0');
    uint64_t total = 0;
    while (!complete_) {
      auto n = c.ReadBody(buf.data(), buf.size());
      // A broken connection or a body that ends early: no complete file.
      if (!n) return Fail(Error(kNoFilePart, n.error().text()));
      if (*n == 0) {
        TRY(classify(parser.Finish()));
        break;
      }
      total += *n;
      if (total > maxBodyBytes) return Fail(kUploadTooLarge);
      TRY(classify(parser.Feed({buf.data(), *n})));
    }
    if (!complete_) return Fail(kNoFilePart);
    if (auto st = file_->Commit(name_); !st) return Fail(saveError(st.error()));
    quota_.Stored();
    return name_;
  }

 private:
  Status onPart(const http::MultipartPart& part) {
    if (file_ || part.name != "file" || !part.has_filename) return {};
    if (auto st = utils::EnsureDir(dir_); !st) return Fail(Error(kFolderFailed, st.error().text()));
    auto name = StoredUploadName(part.filename);
    if (!name) return Fail(saveError(name.error()));
    auto created = UploadFile::Create(dir_);
    if (!created) return Fail(Error(kSaveFailed, created.error().text()));
    name_ = std::move(*name);
    file_.emplace(std::move(*created));
    inFile_ = true;
    return {};
  }

  Status onData(std::string_view bytes) {
    if (!inFile_) return {};
    if (file_->Size() + bytes.size() > maxFileBytes_) return Fail(kUploadTooLarge);
    TRY(quota_.Reserve(bytes.size()));
    if (auto st = file_->Write(bytes); !st) return Fail(Error(kSaveFailed, st.error().text()));
    return {};
  }

  // A name refused as such keeps its identity; any other failure to store
  // the file is kSaveFailed.
  static Error saveError(const Error& e) { return e.is(kBadFileName) ? e : Error(kSaveFailed, e.text()); }

  // The parser's own errors mean a malformed body; the callbacks' pass through.
  static Status classify(Status st) {
    if (st || st.error().is(kUploadTooLarge) || st.error().is(kFolderFailed) || st.error().is(kSaveFailed) ||
        st.error().is(kBadFileName) || st.error().is(kQuotaExceeded)) {
      return st;
    }
    return Fail(Error(kNoFilePart, st.error().text()));
  }

  const std::string dir_;
  const uint64_t maxFileBytes_;
  ContentQuota::Upload& quota_;
  std::optional<UploadFile> file_;  // removed unless committed
  std::string name_;
  bool inFile_ = false;
  bool complete_ = false;
};

// The most bytes a sidecar caption file may hold: kMaxCaptionChars of up to
// four bytes each, and a line end.
constexpr uint64_t kMaxSidecarBytes = scheduler::kMaxCaptionChars * 4 + 2;

// A name split at its last ".": the base and the extension without the dot.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The caption in a sidecar file: its text without trailing white space;
// nullopt when it is too big, unreadable, empty or no caption.
std::optional<std::string> sidecarCaption(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) {
    return std::nullopt;
  }
  auto text = utils::ReadFile(path);
  if (!text) return std::nullopt;
  while (!text->empty() && std::string_view(" \t\r\n").find(text->back()) != std::string_view::npos) text->pop_back();
  if (text->empty() || !scheduler::IsValidCaption(*text)) return std::nullopt;
  return std::move(*text);
}

// A Content-Length value; nullopt when absent or not a number.
std::optional<uint64_t> contentLength(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string API::botContentDir(int64_t botID) const {
  return models::BotFolders::Of(scheduler_.GetContentDir(), scheduler_.GetArchiveDir(), botID).content;
}

Result<uint64_t> API::ownerContentBytes(const std::string& owner) const {
  auto bots = TRY(botService_.ListUserBots(owner));
  uint64_t total = 0;
  for (const models::Bot& bot : bots) total += TRY(ContentFolderBytes(botContentDir(bot.ID)));
  return total;
}

void API::applySidecar(int64_t botID, const std::string& dir, const std::string& stored) const {
  const auto [base, ext] = splitName(stored);
  std::string sidecar;
  std::vector<std::string> targets;
  if (EqualFold(ext, "txt")) {
    sidecar = stored;
    auto files = scheduler::WaitingFiles(dir, models::kOrderName);
    if (!files) return;
    for (const scheduler::QueueFile& f : *files) {
      if (splitName(f.name).first == base) targets.push_back(f.name);
    }
  } else if (scheduler::IsMediaName(stored)) {
    auto names = ListContentFolder(dir);
    if (!names || !names->has_value()) return;
    for (const std::string& n : **names) {
      auto [b, e] = splitName(n);
      if (b == base && EqualFold(e, "txt")) sidecar = n;
    }
    targets.push_back(stored);
  }
  if (sidecar.empty() || targets.empty()) return;
  const std::string path = (std::filesystem::path(dir) / sidecar).string();
  auto caption = sidecarCaption(path);
  if (!caption) return;
  for (const std::string& target : targets) {
    if (auto st = db::SetCaption(botService_.Database(), botID, db::Place::kWaiting, target, *caption); !st) {
      logger_.Warn("Failed to save caption", {{"bot_id", botID}, {"file", target}, ErrorField(st.error())});
      return;
    }
  }
  // Its text lives on as the caption; the sidecar is no content of its own.
  (void)RemoveContent(dir, sidecar);
}

void API::listBotContent(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;
  auto names = ListContentFolder(botContentDir(*id));
  if (!names) {
    failInternal(c, logger_, "Failed to read content folder", names.error(), "Failed to read content folder");
    return;
  }
  if (!names->has_value()) {
    c.JSON(200, OJson::array());
    return;
  }
  OJson list = nullptr;
  for (const std::string& name : **names) list.push_back(name);
  c.JSON(200, list);
}

void API::uploadContent(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id || !ownedBotOr404(c, *id)) return;

  const uint64_t maxBody = maxUploadBytes_ + kUploadOverheadBytes;
  if (auto length = contentLength(c.Header("Content-Length")); length && *length > maxBody) {
    c.JSON(413, errorBody("File too large"));
    return;
  }
  auto boundary = http::MultipartBoundary(c.Header("Content-Type"));
  if (!boundary) {
    c.JSON(400, errorBody("No file in request"));
    return;
  }
  auto quota = contentQuota_.Begin(ownerOf(c), [&]() -> Result<uint64_t> { return ownerContentBytes(ownerOf(c)); });
  if (!quota) {
    failInternal(c, logger_, "Failed to read content folder", quota.error(), "Failed to read content folder");
    return;
  }
  UploadReceiver receiver(botContentDir(*id), maxUploadBytes_, *quota);
  auto stored = receiver.Receive(c, *boundary, maxBody);
  if (stored) {
    applySidecar(*id, botContentDir(*id), *stored);
    c.JSON(200, nlohmann::json{{"message", "File uploaded successfully"}, {"filename", *stored}});
  } else if (stored.error().is(kUploadTooLarge)) {
    c.JSON(413, errorBody("File too large"));
  } else if (stored.error().is(kQuotaExceeded)) {
    c.JSON(403, errorBody(fmt::format("Storage limit reached: an owner's content files may hold at most {} bytes",
                                      contentQuota_.Limit())));
  } else if (stored.error().is(kFolderFailed)) {
    c.JSON(500, errorBody("Failed to create bot folder"));
  } else if (stored.error().is(kBadFileName)) {
    c.JSON(400, errorBody("Invalid file name"));
  } else if (stored.error().is(kSaveFailed)) {
    failInternal(c, logger_, "Failed to save uploaded file", stored.error(), "Failed to save file");
  } else {
    c.JSON(400, errorBody("No file in request"));
  }
}

void API::deleteContent(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id) return;
  std::string_view name = c.Param("filename");
  if (name.empty()) {
    c.JSON(400, errorBody("No filename"));
    return;
  }
  if (!ownedBotOr404(c, *id)) return;
  if (auto st = RemoveContent(botContentDir(*id), name); !st) {
    if (st.error().is(kContentNotFound)) {
      c.JSON(404, errorBody("File not found"));
      return;
    }
    failInternal(c, logger_, "Failed to delete file", st.error(), "Failed to delete file");
    return;
  }
  // Its caption goes with it.
  if (auto st = db::SetCaption(botService_.Database(), *id, db::Place::kWaiting, std::string(name), ""); !st) {
    logger_.Warn("Failed to delete caption", {{"bot_id", *id}, ErrorField(st.error())});
  }
  c.Empty(200);
}

}  // namespace orvanta::api
