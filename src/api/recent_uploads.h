// RecentUploads: what the media-server upload route last stored for each
// bot, so that a manual picture post of one of those URLs can name the file
// as the server holds it (type, hash, size in pixels and bytes, blurhash).
// Owned by the API; in memory only, at most kPerBot entries per bot, the
// oldest forgotten first. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "nostr/events/event_manager.h"

namespace orvanta::api {

class RecentUploads {
 public:
  static constexpr size_t kPerBot = 64;

  // Keeps `media` under its URL as the bot's newest upload; an entry of the
  // same URL is replaced, and past kPerBot the bot's oldest goes.
  void Remember(int64_t botID, nostr::events::MediaRef media) EXCLUDES(mu_);

  // The bot's upload stored at exactly `url`, if it is still kept.
  std::optional<nostr::events::MediaRef> Find(int64_t botID, std::string_view url) const EXCLUDES(mu_);

  // Drops everything kept for the bot (it was deleted).
  void Forget(int64_t botID) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  // Oldest first.
  std::unordered_map<int64_t, std::deque<nostr::events::MediaRef>> byBot_ GUARDED_BY(mu_);
};

}  // namespace orvanta::api
