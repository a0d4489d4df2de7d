/*
 * Chooses the event kind for a piece of media, builds and signs the matching event, and publishes
 * it to the bot's relays. A new post goes through build and then publish, while a resend skips
 * building and publishes the event it is given. Both report through a PostOutcome, whose error
 * stays unset once at least one relay has accepted.
 */
#include "posting/poster.h"

namespace orvanta::posting {

bool IsImage(std::string_view mediaType) { return mediaType.starts_with("image/"); }

// A video ignores postKind: it is 22 only when taller than wide and no longer than the limit,
// which itself still counts as short. A square video, or one with unknown dimensions or duration,
// is 21. Otherwise postKind 20 holds for images alone: "image/png" gives 20, "audio/mpeg" gives 1.
int64_t KindFor(std::string_view mediaType, int64_t postKind, const std::optional<nostr::events::Dimensions>& dims,
                std::optional<double> duration) {
  if (mediaType.starts_with("video/")) {
    const bool vertical = dims && dims->height > dims->width;
    return vertical && duration && *duration <= kMaxShortVideoSeconds ? 22 : 21;
  }
  return postKind == 20 && IsImage(mediaType) ? 20 : 1;
}

Poster::Poster(const nostr::events::EventManager& events, const Publisher& publisher, Logger& logger)
    : events_(events), publisher_(publisher), logger_(logger) {}

Result<nostr::Event> Poster::build(const PostRequest& req) const {
  switch (req.kind) {
    case 21:
      return events_.CreateAndSignVideoEvent(
          req.pubkey, {.title = req.caption, .description = req.caption, .media = req.media, .hashtags = req.hashtags});
    case 22:
      return events_.CreateAndSignVideoEvent(req.pubkey, {.title = req.caption,
                                                          .description = req.caption,
                                                          .media = req.media,
                                                          .isShort = true,
                                                          .hashtags = req.hashtags});
    case 20:
      return events_.CreateAndSignPictureEvent(
          req.pubkey, {.title = req.caption, .description = req.caption, .media = req.media, .hashtags = req.hashtags});
    case 1:
      return events_.CreateAndSignMediaEvent(
          req.pubkey,
          nostr::events::MediaNoteContent(req.caption, req.media.url, req.hashtags, IsImage(req.media.type)),
          req.media, req.hashtags);
    default:
      return Fail(kUnsupportedKind);
  }
}

PostOutcome Poster::Post(const PostRequest& request, const std::vector<models::Relay>& botRelays,
                         const BeforePublish& beforePublish) const {
  PostOutcome out;
  auto ev = build(request);
  if (!ev) {
    out.error = ev.error().wrap("failed to create event");
    return out;
  }
  out.event = *ev;
  // Runs once the event is signed and its id is fixed, but before any relay is sent it; not called
  // when building fails.
  if (beforePublish) beforePublish(*ev);
  publish(*ev, botRelays, out);
  return out;
}

PostOutcome Poster::Resend(const nostr::Event& ev, const std::vector<models::Relay>& botRelays) const {
  PostOutcome out;
  out.event = ev;
  publish(ev, botRelays, out);
  return out;
}

void Poster::publish(const nostr::Event& ev, const std::vector<models::Relay>& botRelays, PostOutcome& out) const {
  auto results = publisher_.Publish(botRelays, ev);
  // Reads the results before they are moved into the outcome below.
  Result<std::vector<std::string>> accepted =
      results ? nostr::relay::AcceptedURLs(*results) : Result<std::vector<std::string>>(Fail(results.error()));
  // Kept even when no relay accepted, so the caller sees each refusal beside the error.
  if (results) out.relays = std::move(*results);
  if (!accepted) {
    out.error = accepted.error().wrap("failed to publish event");
    return;
  }
  logger_.Info("Published content to relays", {{"event_id", ev.id}, {"relays", *accepted}});
}

}  // namespace orvanta::posting
