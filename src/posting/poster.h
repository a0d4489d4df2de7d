// Poster: turns one uploaded media file into a signed Nostr event (a kind 1
// media note, a kind 20 picture event or a kind 21 video event) and
// publishes it through the bot's write relays. The media reference it is
// handed is complete (its size read by the caller, once per run): the poster reads no file. Borrows the event
// builder, the publisher and the logger, which outlive it; no mutable state,
// safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "posting/publisher.h"

namespace orvanta::posting {

// A post request of a kind this poster does not build.
inline constexpr ErrorCode kUnsupportedKind{"unsupported post kind"};

// The kind of event a file of this MIME type makes for a bot whose post
// kind (PostConfig::PostKind) is `postKind`: 21 for a video ("video/", exact
// and case-sensitive), or 22 for one known to be vertical (height > width)
// and at most kMaxShortVideoSeconds long; 20 for an image (IsImage) when the
// bot posts pictures (postKind 20); 1 for everything else.
int64_t KindFor(std::string_view mediaType, int64_t postKind = 1,
                const std::optional<nostr::events::Dimensions>& dims = {}, std::optional<double> duration = {});
inline constexpr double kMaxShortVideoSeconds = 180;
// Whether a file of this MIME type is posted as an image ("image/", exact
// and case-sensitive: "IMAGE/JPEG" is not): its size goes into the alt text
// and its hashtags into the content.
bool IsImage(std::string_view mediaType);

// One post in a bot's name.
struct PostRequest {
  std::string pubkey = {};  // the bot's
  int64_t kind = 1;         // KindFor(media.type, ...): 1, 20, 21 or 22
  std::string caption = {};
  std::vector<std::string> hashtags = {};
  nostr::events::MediaRef media = {};  // the uploaded file; its size only for an image
};

// Everything one post did: the event (when it could be built), every relay's
// outcome, and the post's error (none on success).
struct PostOutcome {
  std::optional<nostr::Event> event;
  std::vector<nostr::relay::RelayResult> relays;
  std::optional<Error> error;
};

// Called with the signed event just before it is sent.
using BeforePublish = std::function<void(const nostr::Event&)>;

class Poster {
 public:
  Poster(const nostr::events::EventManager& events, const Publisher& publisher, Logger& logger);
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Builds the event and publishes it through the bot's relays
  // (`botRelays`, as Publisher::Publish takes them); `beforePublish`, when
  // given, sees the signed event before it goes out. Kind 21 (22: short)
  // is a video event and kind 20 a picture event, each titled and described
  // by the caption; kind 1 a media note whose content is the caption and the
  // media URL, followed for an image
  // (IsImage) by a blank line and the hashtags (MediaNoteContent). Every
  // hashtag is a "t" tag (HashtagTags). Logs "Published content to relays"
  // with the accepting URLs. The outcome's error is
  // wrapped: `failed to create event: <cause>` (kUnsupportedKind among the
  // causes) or `failed to publish event: <cause>` (no write relays, none
  // accepted).
  PostOutcome Post(const PostRequest& request, const std::vector<models::Relay>& botRelays,
                   const BeforePublish& beforePublish = {}) const;

  // Sends an event built earlier once more, as Post sends a new one (same
  // publish, logs and error); relays that already hold it keep one copy.
  PostOutcome Resend(const nostr::Event& ev, const std::vector<models::Relay>& botRelays) const;

 private:
  Result<nostr::Event> build(const PostRequest& request) const;
  // Sends `ev` through the publisher, into `out`.
  void publish(const nostr::Event& ev, const std::vector<models::Relay>& botRelays, PostOutcome& out) const;

  // Constant after construction.
  const nostr::events::EventManager& events_;
  const Publisher& publisher_;
  Logger& logger_;
};

}  // namespace orvanta::posting
