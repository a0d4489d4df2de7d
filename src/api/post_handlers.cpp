// POST /api/bots/:id/post: a text note (kind 1) or a picture post (kind 20)
// published at once in the bot's name, outside its schedule. A picture that
// the media-server route just stored for the bot carries what the server
// said of it (NIP-68 clients size and check it by imeta's dim and x).
#include <re2/re2.h>

#include <optional>
#include <vector>

#include "api/bot_service.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "history/history.h"
#include "models/bot.h"
#include "nostr/events/event_manager.h"
#include "posting/publisher.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;

struct PostRequest {
  int64_t kind = 0;
  std::string content;
  std::string title;
  std::string alt;
  std::vector<std::string> hashtags;
};

// Reads one optional member into `out`; a member of the wrong type fails,
// null leaves `out` as it is.
bool readString(const OJson& body, std::string_view key, std::string* out) {
  const OJson* m = models::FindMember(body, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  *out = m->get<std::string>();
  return true;
}

// The request record; nullopt for malformed JSON, a member of the wrong type,
// or a missing "kind" or "content" (0 and "" count as missing).
std::optional<PostRequest> decodePostRequest(const std::string& text) {
  auto body = ParseJSON(text);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  PostRequest req;
  if (const OJson* kind = models::FindMember(*body, "kind"); kind != nullptr && !kind->is_null()) {
    if (kind->is_number_integer() && !kind->is_number_unsigned()) {
      req.kind = kind->get<int64_t>();
    } else if (kind->is_number_unsigned() && kind->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      req.kind = static_cast<int64_t>(kind->get<uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (!readString(*body, "content", &req.content) || !readString(*body, "title", &req.title) ||
      !readString(*body, "alt", &req.alt)) {
    return std::nullopt;
  }
  if (const OJson* tags = models::FindMember(*body, "hashtags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_array()) return std::nullopt;
    for (const OJson& t : *tags) {
      if (t.is_null()) {
        req.hashtags.emplace_back();
        continue;
      }
      if (!t.is_string()) return std::nullopt;
      req.hashtags.push_back(t.get<std::string>());
    }
  }
  if (req.kind == 0 || req.content.empty()) return std::nullopt;
  return req;
}

// RE2's reading of \s: [\t\n\f\r ].
const RE2& urlPattern() {
  static const RE2 re(R"((https?://[^\s]+))");
  return re;
}

// The last path segment of a media URL (query and fragment cut): the
// history's file name for a manual post that shows a picture.
std::string fileNameOfURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(url.substr(slash + 1));
}

}  // namespace

void API::recordManualPost(history::PostRecord post) const {
  if (auto id = history_.RecordPost(post); !id) {
    logger_.Warn("Failed to record post", {{"bot_id", post.BotID}, ErrorField(id.error())});
  }
}

void API::createManualPost(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  auto req = decodePostRequest(c.Body());
  if (!req) {
    c.JSON(400, errorBody("Invalid request"));
    return;
  }
  if (req->kind == 20 && req->title.empty()) {
    c.JSON(400, errorBody("Title is required for picture posts"));
    return;
  }
  std::string mediaURL;
  if (re2::StringPiece first; RE2::PartialMatch(req->content, urlPattern(), &first)) {
    mediaURL = std::string(first.data(), first.size());
  }
  // Picture clients show a kind 20 by its imeta URL and drop one without.
  if (req->kind == 20 && mediaURL.empty()) {
    c.JSON(400, errorBody("A picture post needs an image URL"));
    return;
  }

  const nostr::events::EventManager& events = botService_.Events();
  Result<nostr::Event> ev = Fail("unsupported post kind");
  if (req->kind == 1) {
    ev = events.CreateAndSignTextNoteEvent(bot->Pubkey, req->content, nostr::events::HashtagTags(req->hashtags));
  } else if (req->kind == 20) {
    // A picture the media-server route just stored for this bot is named as
    // the server holds it; any other URL tells nothing but itself.
    nostr::events::MediaRef picture =
        recentUploads_.Find(bot->ID, mediaURL).value_or(nostr::events::MediaRef{.url = mediaURL});
    picture.alt = req->alt;
    ev = events.CreateAndSignPictureEvent(bot->Pubkey, {.title = req->title,
                                                        .description = req->content,
                                                        .media = std::move(picture),
                                                        .hashtags = req->hashtags});
  } else {
    c.JSON(400, errorBody("Unsupported post kind"));
    return;
  }
  // One history row for every post tried from here on, whichever way it ends.
  history::PostRecord record{.BotID = bot->ID,
                             .ContentFilename = fileNameOfURL(mediaURL),
                             .MediaURL = mediaURL,
                             .Status = std::string(history::kFailed),
                             .Kind = req->kind};
  if (!ev) {
    record.Error = "failed to create event: " + ev.error().text();
    recordManualPost(std::move(record));
    failInternal(c, logger_, "Failed to create event", ev.error(),
                 "Failed to create event: " + answerText(ev.error()));
    return;
  }

  record.EventID = ev->id;
  auto outcomes = botService_.Publisher().Publish(bot->Relays, *ev);
  if (outcomes) {
    for (const auto& r : *outcomes) record.Relays.push_back({r.url, r.accepted, r.message});
  }
  auto accepted = outcomes ? nostr::relay::AcceptedURLs(*outcomes) : Result<std::vector<std::string>>(Fail(outcomes.error()));
  if (accepted) {
    record.Status = std::string(history::kPublished);
  } else {
    record.Error = "failed to publish post: " + accepted.error().text();
  }
  recordManualPost(std::move(record));
  if (!accepted) {
    failInternal(c, logger_, "Failed to publish event", accepted.error(),
                 "Failed to publish post: " + answerText(accepted.error()));
    return;
  }
  OJson relays = OJson::array();
  for (const std::string& url : *accepted) relays.push_back(url);
  OJson answer = OJson::object();
  answer["event_id"] = ev->id;
  answer["message"] = "Post published successfully";
  answer["relays"] = std::move(relays);
  c.JSON(200, answer);
}

}  // namespace orvanta::api
