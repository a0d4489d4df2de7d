// EventManager: builds the events the bots publish (profile metadata, text
// notes, media notes, picture and video events) and signs them with the
// bot's key, fetched through the key-lookup function it was made with. Its
// only mutable state, the last created_at of each bot's replaceable lists, is
// guarded: safe to use from many threads as long as the lookup is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "models/bot.h"
#include "nostr/event.h"

namespace orvanta::nostr::events {

// An image's or video's size in pixels.
struct Dimensions {
  int width = 0;
  int height = 0;

  bool operator==(const Dimensions&) const = default;
};

// One uploaded media file as an event names it (NIP-92 imeta): its URL, MIME
// type, hex SHA-256 (may be empty), alt text (may be empty) and, when known,
// its size, which the alt text then ends with: "sunset [1920x1080]" (an empty
// alt text stays empty). Members default to empty, so that designated
// initializers name only what a post has; likewise below.
struct MediaRef {
  std::string url = {};
  std::string type = {};
  std::string hash = {};
  std::string alt = {};
  std::optional<Dimensions> dimensions = {};
  // Further imeta fields, each written only when known: the hash of the
  // file as sent when the server re-encoded it (ox), the blurhash, the size
  // in bytes, a preview image's URL (image) and other servers holding the
  // same file (fallback).
  std::string originalHash = {};
  std::string blurhash = {};
  std::optional<uint64_t> size = {};
  std::string thumb = {};
  std::vector<std::string> fallbacks = {};
  // A video's running time in seconds, from its container (imeta duration).
  std::optional<double> duration = {};
};

// A kind 20 picture event (NIP-68). The picture is media.url, or else the
// first http(s) URL in the description.
struct Picture {
  std::string title = {};
  std::string description = {};
  MediaRef media = {};
  std::vector<std::string> hashtags = {};
};

// A kind 21 video event, or kind 22 for a short, vertical one (NIP-71).
struct Video {
  std::string title = {};
  std::string description = {};
  MediaRef media = {};
  std::string previewImageURL = {};  // the imeta "image" entry when not empty
  int64_t duration = 0;              // seconds; a "duration" tag when above 0, else media.duration's
  bool isShort = false;
  std::vector<std::string> hashtags = {};
};

// One hashtag of a post: `text` as the owner typed it, written once hashed
// ("#Nature"), and `tag`, the value of its "t" tag: lower case, without the
// "#" ("nature"), so that a relay query on "#t" finds it.
struct Hashtag {
  std::string text;
  std::string tag;

  bool operator==(const Hashtag&) const = default;
};

// The owner's hashtags as posts carry them: each trimmed of white space and
// of its leading "#"s ("##x" is "x"), empty ones dropped, and one whose tag an
// earlier one has dropped too (the first spelling stays). Lower case is
// Unicode's simple case mapping ("Ünïcode" is tagged "ünïcode").
std::vector<Hashtag> NormalizeHashtags(const std::vector<std::string>& hashtags);

// The "t" tags of the owner's hashtags, in order (NormalizeHashtags).
Tags HashtagTags(const std::vector<std::string>& hashtags);

// The content of a kind 1 media note: the caption, the media URL on a line
// of its own (first when there is no caption), so that clients that show
// media from the content find it beside its imeta tag, then, when
// `withHashtags` and there are any, a blank line and the hashtags
// ("sunset\n<url>\n\n#Nature #photo").
std::string MediaNoteContent(const std::string& caption, const std::string& mediaURL,
                             const std::vector<std::string>& hashtags, bool withHashtags);

// Given a bot's hex public key, its private key as 64 hex characters.
using GetPrivateKeyFunc = std::function<Result<std::string>(const std::string& pubkey)>;
// The wall clock the builders read created_at from; replaceable for tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class EventManager {
 public:
  // `clock` defaults to the system clock.
  explicit EventManager(GetPrivateKeyFunc getPrivateKey, Clock clock = nullptr);
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Kind 0: the compact JSON of name, display_name and about (always),
  // nip05, picture and banner (when not empty), "bot": true (the account
  // is automated), lud16 (the zap address, when it is a lightning address,
  // LightningAddress) and website (when set); keys sorted, <>& escaped;
  // signed with bot.Pubkey. Errors come wrapped: `failed to marshal
  // metadata: <cause>`.
  Result<Event> CreateAndSignMetadataEvent(const models::Bot& bot) const;

  // Kind 10002, where to find the bot: one ["r", url] per relay in the
  // given order, marked "read" or "write" when only that flag is set and
  // unmarked when both are; a relay with neither flag is left out. The
  // content is empty.
  Result<Event> CreateAndSignRelayListEvent(const std::string& pubkey,
                                            const std::vector<models::Relay>& relays) const;

  // Kind 10063, the media servers holding the bot's files: one ["server",
  // url] per server in the given order (the one uploaded to first), empty
  // URLs and repeats left out. The content is empty.
  Result<Event> CreateAndSignServerListEvent(const std::string& pubkey,
                                             const std::vector<std::string>& servers) const;

  // Kind 1 with the content and tags as given.
  Result<Event> CreateAndSignTextNoteEvent(const std::string& pubkey, const std::string& content,
                                           const Tags& tags) const;

  // Kind 1 with an "imeta" tag followed by the hashtags' "t" tags
  // (HashtagTags); the content as given (MediaNoteContent makes it). The
  // imeta entries, each only when known: url, m, x, ox, dim, blurhash,
  // size, alt (ending with the size, as MediaRef says), image (the thumb)
  // and one fallback per other server.
  Result<Event> CreateAndSignMediaEvent(const std::string& pubkey, const std::string& content, const MediaRef& media,
                                        const std::vector<std::string>& hashtags) const;

  // Kind 20: a "title" tag, the imeta tag of the picture (as a media
  // note's, its url the picture's) with m and x repeated as tags of their
  // own, then the hashtags' "t" tags. The picture's URL (every occurrence)
  // is cut from the description to make the content. Signing failures come wrapped:
  // `failed to sign picture event: <cause>`.
  Result<Event> CreateAndSignPictureEvent(const std::string& pubkey, const Picture& picture) const;

  // Kind 21 or 22: "title", imeta (as a media note's but without alt, its
  // image the preview image URL or else the thumb), "duration", "alt" when
  // not empty, the hashtags' "t" tags; the content is the description.
  Result<Event> CreateAndSignVideoEvent(const std::string& pubkey, const Video& video) const;

  // Sets pubkey, looks up its private key (its error wrapped: `failed to get
  // private key: <cause>`) and signs: pubkey becomes the key derived from the private key, id and
  // sig are filled. A key that cannot sign fails with the signer's error,
  // which never holds the key.
  Status SignEvent(Event& ev, const std::string& pubkey) const;

 private:
  int64_t now() const;
  // created_at for a replaceable event (kinds 0, 10002, 10063): now, but
  // past the last one of this kind and key, so that two made in one second
  // replace each other in order (relays keep the lower id on a tie).
  int64_t replaceableNow(const std::string& pubkey, int kind) const EXCLUDES(mu_);

  // Constant after construction.
  GetPrivateKeyFunc getPrivateKey_;
  Clock clock_;

  mutable Mutex mu_;
  mutable std::map<std::pair<std::string, int>, int64_t> lastReplaceable_ GUARDED_BY(mu_);
};

// The lightning address (name@domain, lower case) that a zap address
// names, trimmed of white space and of a "lightning:" prefix; nullopt for
// anything else (an LNURL, a URL, an empty text).
std::optional<std::string> LightningAddress(std::string_view zapAddress);

std::unique_ptr<EventManager> NewEventManager(GetPrivateKeyFunc getPrivateKey, Clock clock = nullptr);

}  // namespace orvanta::nostr::events
