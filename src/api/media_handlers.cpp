// POST /api/content/:botId/uploadToMediaServer: sends one file of a bot's
// content folder to a NIP-96 or Blossom server on the owner's request and
// answers with the URL and hash the server reports. Each request gets its
// own uploader for the URL its owner chose (the uploaders decide), whose
// authorizations the bot itself signs; a URL that leads to an address the
// uploaders refuse is the owner's mistake, answered 400. What the server
// stored is kept (RecentUploads) for a manual picture post of its URL.
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "api/bot_service.h"
#include "api/content_files.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "media/upload/transfer.h"
#include "media/upload/uploaders.h"
#include "posting/poster.h"
#include "scheduler/posting_job.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;

struct MediaServerRequest {
  std::string filename;
  std::string service;
  std::string serverURL;
};

// nullopt for malformed JSON, a member of the wrong type, or "filename" or
// "service" missing or empty.
std::optional<MediaServerRequest> decodeMediaServerRequest(const std::string& text) {
  auto body = ParseJSON(text);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  MediaServerRequest req;
  struct Member {
    std::string_view key;
    std::string* out;
  } const members[] = {{"filename", &req.filename}, {"service", &req.service}, {"serverURL", &req.serverURL}};
  for (const auto& m : members) {
    const OJson* v = models::FindMember(*body, m.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *m.out = v->get<std::string>();
  }
  if (req.filename.empty() || req.service.empty()) return std::nullopt;
  return req;
}

// The file name without its extension (from the last "." to the end).
std::string withoutExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The uploaded file as a picture post names it: what the server said it
// stored, and only where its answer is silent the file's sniffed type and,
// for an image, the size its header gives (never a type guessed from the
// URL's ending).
nostr::events::MediaRef storedMedia(const media::upload::UploadResult& stored, const std::string& path,
                                    const media::prepare::Manager& prep) {
  const std::string localType = utils::GetFileContentType(path).value_or("");
  return scheduler::MediaRefFor(stored, localType, "", [&]() -> std::optional<nostr::events::Dimensions> {
    if (!posting::IsImage(localType)) return std::nullopt;
    auto dims = prep.GetMediaDimensions(path);
    if (!dims) return std::nullopt;
    return nostr::events::Dimensions{dims->Width, dims->Height};
  });
}

}  // namespace

void API::uploadToMediaServer(http::RequestContext& c) const {
  auto id = botIDParam(c, "botId");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  auto req = decodeMediaServerRequest(c.Body());
  if (!req) {
    c.JSON(400, errorBody("Invalid request"));
    return;
  }
  // Only an entry directly in the bot's own folder can be sent.
  struct stat st;
  const std::string path = botContentDir(*id) + "/" + req->filename;
  if (!IsPlainEntryName(req->filename) || ::stat(path.c_str(), &st) != 0) {
    c.JSON(404, errorBody("File not found"));
    return;
  }

  if (req->service != "blossom" && req->service != "nip94") {
    c.JSON(400, errorBody("Unknown service"));
    return;
  }
  const models::MediaConfig& media = *bot->MediaConfig;
  const std::string& botURL = req->service == "blossom" ? media.BlossomServerURL : media.Nip94ServerURL;
  auto uploader = uploaders_.ForOwnerURL(req->service, req->serverURL.empty() ? botURL : req->serverURL);

  const std::string caption = withoutExtension(req->filename);
  auto stored = uploader->UploadFile(path, caption, caption, bot->Pubkey);
  if (!stored && stored.error().is(media::upload::kAddressRefused)) {
    c.JSON(400, errorBody("Failed to upload to media server: " + answerText(stored.error())));
    return;
  }
  if (!stored) {
    failInternal(c, logger_, "Failed to upload to media server",
                 {{"file", path}, {"service", req->service}, ErrorField(stored.error())},
                 "Failed to upload to media server: " + answerText(stored.error()));
    return;
  }
  recentUploads_.Remember(bot->ID, storedMedia(*stored, path, mediaPrep_));
  c.JSON(200, nlohmann::json{{"url", stored->url}, {"hash", stored->hash}, {"service", req->service}});
}

}  // namespace orvanta::api
