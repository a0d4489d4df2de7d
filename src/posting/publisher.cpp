#include "posting/publisher.h"

#include <chrono>

#include "common/context.h"

namespace orvanta::posting {
namespace {

// How long a publish may take, all relays together.
constexpr auto kPublishTimeout = std::chrono::seconds(30);

}  // namespace

Publisher::Publisher(nostr::relay::Manager& relays, Logger& logger) : relays_(relays), logger_(logger) {}

Result<std::vector<nostr::relay::RelayResult>> Publisher::Publish(const std::vector<models::Relay>& botRelays,
                                                                  const nostr::Event& ev) const {
  // Read-only relays stay out of the pool; the pool keeps what is added here.
  for (const models::Relay& r : botRelays) {
    if (!r.Write) continue;
    if (auto st = relays_.AddRelay(r.URL, r.Read, true); !st) {
      logger_.Warn("Failed to add relay", {{"url", r.URL}, ErrorField(st.error())});
    }
  }
  return relays_.PublishEventDetailed(Context::Background().WithTimeout(kPublishTimeout), ev);
}

}  // namespace orvanta::posting
