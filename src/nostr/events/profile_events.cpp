// The events that describe a bot rather than post for it: its profile
// (kind 0), its relay list (kind 10002) and its media server list (kind
// 10063).
#include <algorithm>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "nostr/events/event_manager.h"

namespace orvanta::nostr::events {
namespace {

bool isAddressChar(char c, bool domain) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') return true;
  return !domain && (c == '_' || c == '+');
}

// The result is a view into `s`, valid only as long as its bytes are. Text of nothing but spaces
// returns early, since substr at npos would throw.
std::string_view trimASCII(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

std::optional<std::string> LightningAddress(std::string_view zapAddress) {
  std::string address(trimASCII(zapAddress));
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  if (std::string_view(address).starts_with("lightning:")) address.erase(0, 10);
  const size_t at = address.find('@');
  if (at == 0 || at == std::string::npos) return std::nullopt;
  const std::string_view name = std::string_view(address).substr(0, at);
  const std::string_view domain = std::string_view(address).substr(at + 1);
  // The wallet looks the name up at https://<domain>/.well-known/lnurlp/<name>:
  // a domain with at least one dot and no empty label, a name of URL-safe
  // characters.
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
      domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isAddressChar(c, false); }) ||
      !std::all_of(domain.begin(), domain.end(), [](char c) { return isAddressChar(c, true); })) {
    return std::nullopt;
  }
  return address;
}

Result<Event> EventManager::CreateAndSignMetadataEvent(const models::Bot& bot) const {
  std::string content;
  try {
    // Every inner pair starts with a string, which makes nlohmann::json build an object here
    // rather than an array.
    nlohmann::json meta = {{"name", bot.Name}, {"display_name", bot.DisplayName}, {"about", bot.Bio}};
    if (!bot.Nip05.empty()) meta["nip05"] = bot.Nip05;
    if (!bot.ProfilePicture.empty()) meta["picture"] = bot.ProfilePicture;
    if (!bot.Banner.empty()) meta["banner"] = bot.Banner;
    meta["bot"] = true;
    if (auto lud16 = LightningAddress(bot.ZapAddress)) meta["lud16"] = std::move(*lud16);
    if (!bot.Website.empty()) meta["website"] = bot.Website;
    content = MarshalJSON(meta);  // nlohmann::json keeps its keys sorted
  } catch (const nlohmann::json::exception& e) {
    // Returning here leaves the bot's last created_at untouched, as replaceableNow has not run
    // yet.
    return Fail(Error(e.what()).wrap("failed to marshal metadata"));
  }
  Event ev;
  ev.kind = 0;
  ev.content = std::move(content);
  // Set before signing because the id hashes it. Three profiles made in second 1000 get 1000, 1001
  // and 1002; a failed signing still uses up its value.
  ev.created_at = replaceableNow(bot.Pubkey, ev.kind);
  TRY(SignEvent(ev, bot.Pubkey));
  return ev;
}

Result<Event> EventManager::CreateAndSignRelayListEvent(const std::string& pubkey,
                                                        const std::vector<models::Relay>& relays) const {
  Event ev;
  ev.kind = 10002;
  for (const models::Relay& r : relays) {
    // Tested first, or a relay with both flags would be marked "write" only. Repeated URLs are
    // kept, and an empty list still yields a signed event without tags.
    if (r.Read && r.Write) {
      ev.tags.push_back({"r", r.URL});
    } else if (r.Write) {
      ev.tags.push_back({"r", r.URL, "write"});
    } else if (r.Read) {
      ev.tags.push_back({"r", r.URL, "read"});
    }
  }
  ev.created_at = replaceableNow(pubkey, ev.kind);
  TRY(SignEvent(ev, pubkey));
  return ev;
}

Result<Event> EventManager::CreateAndSignServerListEvent(const std::string& pubkey,
                                                         const std::vector<std::string>& servers) const {
  Event ev;
  ev.kind = 10063;
  // Views into `servers`, which outlives them. URLs are compared byte for byte, so one with a
  // trailing slash counts as another server.
  std::vector<std::string_view> seen;
  for (const std::string& url : servers) {
    if (url.empty() || std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
    seen.push_back(url);
    ev.tags.push_back({"server", url});
  }
  // Counted apart from the relay list and profile, since the last value is kept per key and kind.
  ev.created_at = replaceableNow(pubkey, ev.kind);
  TRY(SignEvent(ev, pubkey));
  return ev;
}

}  // namespace orvanta::nostr::events
