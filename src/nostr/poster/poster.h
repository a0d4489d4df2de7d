// Poster: turns one uploaded content file into a signed Nostr event (a kind 1
// media note, or a kind 21 video event) and publishes it to the relay pool's
// write relays. Borrows the event manager and the relay manager, which
// outlive it; no mutable state, safe to call from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "media/prepare/manager.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"

namespace orvanta::nostr::poster {

using media::prepare::ImageDimensions;

// An image file's pixel size: the media preparer's GetMediaDimensions, or a
// stand-in in tests.
using GetMediaDimensionsFunc = std::function<Result<ImageDimensions>(const std::string& path)>;

// What the posting job calls once per uploaded file: pubkey, contentPath,
// contentType, mediaURL, mediaHash, caption, hashtags.
using ContentPoster =
    std::function<Status(const std::string& pubkey, const std::string& contentPath, const std::string& contentType,
                         const std::string& mediaURL, const std::string& mediaHash, const std::string& caption,
                         const std::vector<std::string>& hashtags)>;

// Everything one post did: the event (when it could be built), every relay's
// outcome, and the error PostContent returns (none on success).
struct PostOutcome {
  std::optional<Event> event;
  std::vector<relay::RelayResult> relays;
  std::optional<Error> error;
};

// Called with the signed event just before it is sent.
using BeforePublish = std::function<void(const Event&)>;

class Poster {
 public:
  // `logger` may be null: the poster then logs to standard error itself.
  Poster(const events::EventManager& eventMgr, relay::Manager& relayMgr, GetMediaDimensionsFunc mediaPrep,
         Logger* logger);
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Builds and publishes the post within 30 seconds. Fails "failed to create
  // event: %w" or "failed to publish event: %w".
  Status PostContent(const std::string& pubkey, const std::string& contentPath, const std::string& contentType,
                     const std::string& mediaURL, const std::string& mediaHash, const std::string& caption,
                     const std::vector<std::string>& hashtags) const;

  // The same post (same logs), with the event and every relay's receipt;
  // `beforePublish`, when given, sees the signed event before it goes out.
  PostOutcome PostContentDetailed(const std::string& pubkey, const std::string& contentPath,
                                  const std::string& contentType, const std::string& mediaURL,
                                  const std::string& mediaHash, const std::string& caption,
                                  const std::vector<std::string>& hashtags,
                                  const BeforePublish& beforePublish = {}) const;

  // Sends an event built earlier once more, as PostContentDetailed sends a
  // new one (same time limit, logs and error); relays that already hold it
  // keep one copy.
  PostOutcome Resend(const Event& ev) const;

 private:
  // Sends `ev` to the write relays within the time limit, into `out`.
  void publish(const Event& ev, PostOutcome& out) const;

  // Constant after construction.
  const events::EventManager& eventMgr_;
  relay::Manager& relayMgr_;
  GetMediaDimensionsFunc mediaPrep_;
  std::unique_ptr<Logger> ownLogger_;
  Logger& logger_;
};

// The media preparer is borrowed and must outlive the poster.
std::unique_ptr<Poster> NewPoster(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                  const media::prepare::Manager& mediaPrep, Logger* logger = nullptr);
std::unique_ptr<Poster> NewPoster(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                  GetMediaDimensionsFunc mediaPrep, Logger* logger = nullptr);

// One Poster behind a ContentPoster that passes its arguments on unchanged.
ContentPoster CreatePostContentFunc(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                    const media::prepare::Manager& mediaPrep, Logger* logger = nullptr);
ContentPoster CreatePostContentFunc(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                    GetMediaDimensionsFunc mediaPrep, Logger* logger = nullptr);

}  // namespace orvanta::nostr::poster
