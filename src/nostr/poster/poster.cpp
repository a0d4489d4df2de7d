/*
 * Turns a media file's description into a signed event and publishes it to the relays.
 * PostContentDetailed does the work: it classifies the content type, builds the alt text, has the
 * event manager sign the event and hands it to publish, which Resend also uses for an event that
 * already exists. PostContent and the callables from CreatePostContentFunc reduce the outcome to
 * success or an error. The managers are taken by reference and must outlive the posters and
 * callables built on them.
 */
#include "nostr/poster/poster.h"

#include <iostream>

#include <fmt/format.h>

#include "common/context.h"

namespace orvanta::nostr::poster {

namespace {

constexpr std::chrono::seconds kPublishTimeout{30};

enum class MediaClass { kImage, kVideo, kOther };

// An empty or unknown type ends up as kOther, which is still posted, as a media event without a
// dimension lookup.
MediaClass classify(const std::string& contentType) {
  // Exact and case-sensitive: "IMAGE/JPEG" is neither.
  if (contentType.starts_with("image/")) return MediaClass::kImage;
  if (contentType.starts_with("video/")) return MediaClass::kVideo;
  return MediaClass::kOther;
}

// The path's final component without its extension (from its last ".").
std::string baseNameWithoutExt(const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last extension goes: "a/clip.tar.gz" gives "clip.tar", and ".jpg" gives an empty
  // name.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

// Caption "Hi" with the tags a and b gives "Hi", an empty line, then "#a #b". The tags must come
// without their own '#', or it is doubled.
std::string imageText(const std::string& caption, const std::vector<std::string>& hashtags) {
  if (hashtags.empty()) return caption;
  std::string text = caption + "\n\n";
  for (size_t i = 0; i < hashtags.size(); ++i) {
    if (i > 0) text += ' ';
    text += '#' + hashtags[i];
  }
  return text;
}

// The lambda holds a reference to prep, so prep must live as long as the Poster that uses the
// lookup.
GetMediaDimensionsFunc lookupOf(const media::prepare::Manager& prep) {
  return [&prep](const std::string& path) { return prep.GetMediaDimensions(path); };
}

}  // namespace

// Without a logger the Poster creates its own, writing to stderr; a logger passed in is not owned
// and must outlive it. logger_ is bound from ownLogger_, so ownLogger_ has to stay declared before
// it in the class.
Poster::Poster(const events::EventManager& eventMgr, relay::Manager& relayMgr, GetMediaDimensionsFunc mediaPrep,
               Logger* logger)
    : eventMgr_(eventMgr),
      relayMgr_(relayMgr),
      mediaPrep_(std::move(mediaPrep)),
      ownLogger_(logger ? nullptr : std::make_unique<Logger>(std::cerr)),
      logger_(logger ? *logger : *ownLogger_) {}

std::unique_ptr<Poster> NewPoster(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                  GetMediaDimensionsFunc mediaPrep, Logger* logger) {
  return std::make_unique<Poster>(eventMgr, relayMgr, std::move(mediaPrep), logger);
}

std::unique_ptr<Poster> NewPoster(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                  const media::prepare::Manager& mediaPrep, Logger* logger) {
  return NewPoster(eventMgr, relayMgr, lookupOf(mediaPrep), logger);
}

ContentPoster CreatePostContentFunc(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                    const media::prepare::Manager& mediaPrep, Logger* logger) {
  return CreatePostContentFunc(eventMgr, relayMgr, lookupOf(mediaPrep), logger);
}

ContentPoster CreatePostContentFunc(const events::EventManager& eventMgr, relay::Manager& relayMgr,
                                    GetMediaDimensionsFunc mediaPrep, Logger* logger) {
  // Shared ownership lets copies of the returned callable use one Poster, which lives until the
  // last copy is gone.
  std::shared_ptr<const Poster> p = NewPoster(eventMgr, relayMgr, std::move(mediaPrep), logger);
  return [p](const std::string& pubkey, const std::string& contentPath, const std::string& contentType,
             const std::string& mediaURL, const std::string& mediaHash, const std::string& caption,
             const std::vector<std::string>& hashtags) {
    return p->PostContent(pubkey, contentPath, contentType, mediaURL, mediaHash, caption, hashtags);
  };
}

Status Poster::PostContent(const std::string& pubkey, const std::string& contentPath,
                           const std::string& contentType, const std::string& mediaURL,
                           const std::string& mediaHash, const std::string& caption,
                           const std::vector<std::string>& hashtags) const {
  // The event and the relays' answers are dropped here; a caller that may want to resend needs
  // PostContentDetailed.
  auto outcome = PostContentDetailed(pubkey, contentPath, contentType, mediaURL, mediaHash, caption, hashtags);
  if (outcome.error) return Fail(*outcome.error);
  return {};
}

PostOutcome Poster::PostContentDetailed(const std::string& pubkey, const std::string& contentPath,
                                        const std::string& contentType, const std::string& mediaURL,
                                        const std::string& mediaHash, const std::string& caption,
                                        const std::vector<std::string>& hashtags,
                                        const BeforePublish& beforePublish) const {
  PostOutcome out;
  MediaClass kind = classify(contentType);
  std::string altText = caption.empty() ? baseNameWithoutExt(contentPath) : caption;

  if (kind == MediaClass::kImage) {
    // The dimensions only enrich the alt text, so a missing lookup function or a failed lookup is
    // logged and the post goes on.
    auto dims = mediaPrep_ ? mediaPrep_(contentPath) : Result<ImageDimensions>(Fail("no media preparer"));
    if (!dims) {
      logger_.Warn("Failed to get image dimensions, continuing anyway",
                   {{"file", contentPath}, ErrorField(dims.error())});
    } else {
      logger_.Debug("Image dimensions", {{"width", dims->Width}, {"height", dims->Height}});
      // "sunset" at 800 by 600 becomes "sunset [800x600]". An empty alt text stays empty rather
      // than holding the size alone.
      if (!altText.empty()) altText = fmt::format("{} [{}x{}]", altText, dims->Width, dims->Height);
    }
  }

  Result<Event> ev = Fail("unreachable");
  switch (kind) {
    case MediaClass::kImage:
      // For images the hashtags are also written into the visible text; the other two cases pass
      // the bare caption and give the hashtags only as a separate argument.
      ev = eventMgr_.CreateAndSignMediaEvent(pubkey, imageText(caption, hashtags), mediaURL, contentType, mediaHash,
                                             altText, hashtags);
      break;
    case MediaClass::kVideo:
      ev = eventMgr_.CreateAndSignVideoEvent(pubkey, caption, caption, mediaURL, contentType, mediaHash, "", 0,
                                             altText, hashtags, /*isShortVideo=*/false);
      break;
    case MediaClass::kOther:
      ev = eventMgr_.CreateAndSignMediaEvent(pubkey, caption, mediaURL, contentType, mediaHash, altText, hashtags);
      break;
  }
  // On this path nothing has been sent, out.event is not assigned and beforePublish is not called.
  if (!ev) {
    out.error = ev.error().wrap("failed to create event");
    return out;
  }
  out.event = *ev;
  // Runs after signing and before the first send, so the caller can note the event even if
  // publishing then fails or is interrupted.
  if (beforePublish) beforePublish(*ev);
  publish(*ev, out);
  return out;
}

// Sends the event as given, without signing it again, so its id stays the same. There is no
// beforePublish call on this path.
PostOutcome Poster::Resend(const Event& ev) const {
  PostOutcome out;
  out.event = ev;
  publish(ev, out);
  return out;
}

void Poster::publish(const Event& ev, PostOutcome& out) const {
  Context ctx = Context::Background().WithTimeout(kPublishTimeout);
  auto results = relayMgr_.PublishEventDetailed(ctx, ev);
  // Must come before the move below, which empties *results.
  Result<std::vector<std::string>> accepted = results ? relay::AcceptedURLs(*results) : Fail(results.error());
  // Kept even when the accepted list is an error, so the caller can see the relays' individual
  // results along with out.error.
  if (results) out.relays = std::move(*results);
  if (!accepted) {
    out.error = accepted.error().wrap("failed to publish event");
    return;
  }
  logger_.Info("Published content to relays", {{"event_id", ev.id}, {"relays", *accepted}});
}

}  // namespace orvanta::nostr::poster
