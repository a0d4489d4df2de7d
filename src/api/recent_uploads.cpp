/*
 * Keeps one deque per bot, oldest first, with every access under mu_, so callers get copies and
 * never references into it.
 */
#include "api/recent_uploads.h"

#include <algorithm>
#include <utility>

namespace orvanta::api {

void RecentUploads::Remember(int64_t botID, nostr::events::MediaRef media) {
  MutexLock lock(mu_);
  std::deque<nostr::events::MediaRef>& kept = byBot_[botID];
  // Erasing first moves a repeated URL to the newest end and keeps URLs unique, so one pop_front
  // suffices: a 65th entry drops the front one.
  std::erase_if(kept, [&](const nostr::events::MediaRef& m) { return m.url == media.url; });
  kept.push_back(std::move(media));
  if (kept.size() > kPerBot) kept.pop_front();
}

std::optional<nostr::events::MediaRef> RecentUploads::Find(int64_t botID, std::string_view url) const {
  MutexLock lock(mu_);
  auto it = byBot_.find(botID);
  if (it == byBot_.end()) return std::nullopt;
  auto found = std::find_if(it->second.rbegin(), it->second.rend(),
                            [&](const nostr::events::MediaRef& m) { return m.url == url; });
  if (found == it->second.rend()) return std::nullopt;
  return *found;
}

void RecentUploads::Forget(int64_t botID) {
  MutexLock lock(mu_);
  byBot_.erase(botID);
}

}  // namespace orvanta::api
