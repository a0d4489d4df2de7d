// EventManager: builds the events the bots publish (profile metadata, text
// notes, media notes, picture and video events) and signs them with the
// bot's key, fetched through the key-lookup function it was made with. No
// mutable state: safe to use from many threads as long as the lookup is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "models/bot.h"
#include "nostr/event.h"

namespace orvanta::nostr::events {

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

  // Kind 0: the compact JSON of name, display_name and about (always) and
  // nip05, picture and banner (when not empty), keys sorted, <>& escaped;
  // signed with bot.Pubkey. Fails "failed to marshal metadata: %w".
  Result<Event> CreateAndSignMetadataEvent(const models::Bot& bot) const;

  // Kind 1 with the content and tags as given.
  Result<Event> CreateAndSignTextNoteEvent(const std::string& pubkey, const std::string& content,
                                           const Tags& tags) const;

  // Kind 1 with an "imeta" tag (url and m always, x and alt when not empty)
  // followed by one "t" tag per hashtag; the content as given.
  Result<Event> CreateAndSignMediaEvent(const std::string& pubkey, const std::string& content,
                                        const std::string& mediaURL, const std::string& mediaType,
                                        const std::string& mediaHash, const std::string& altText,
                                        const std::vector<std::string>& hashtags) const;

  // Kind 20. The picture is mediaURL, or else the first http(s) URL in the
  // description; the URL (every occurrence) is cut from the description to
  // make the content. Signing failures come wrapped as "failed to sign
  // picture event: %w".
  Result<Event> CreateAndSignPictureEvent(const std::string& pubkey, const std::string& title,
                                          const std::string& description, const std::string& mediaURL,
                                          const std::string& mediaType, const std::string& mediaHash,
                                          const std::string& altText,
                                          const std::vector<std::string>& hashtags) const;

  // Kind 21, or 22 for a short video; the content is the description.
  Result<Event> CreateAndSignVideoEvent(const std::string& pubkey, const std::string& title,
                                        const std::string& description, const std::string& mediaURL,
                                        const std::string& mediaType, const std::string& mediaHash,
                                        const std::string& previewImageURL, int64_t duration,
                                        const std::string& altText, const std::vector<std::string>& hashtags,
                                        bool isShortVideo) const;

  // Sets pubkey, looks up its private key ("failed to get private key: %w")
  // and signs: pubkey becomes the key derived from the private key, id and
  // sig are filled. A key that cannot sign fails with the signer's error,
  // which never holds the key.
  Status SignEvent(Event& ev, const std::string& pubkey) const;

 private:
  int64_t now() const;

  // Constant after construction.
  GetPrivateKeyFunc getPrivateKey_;
  Clock clock_;
};

std::unique_ptr<EventManager> NewEventManager(GetPrivateKeyFunc getPrivateKey, Clock clock = nullptr);

}  // namespace orvanta::nostr::events
