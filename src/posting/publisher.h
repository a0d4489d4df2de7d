// Publisher: the one publish step of every post a bot makes (scheduled runs,
// run-now, manual posts) and of its profile: the bot's write relays join the
// shared relay pool, then the event goes out to the pool's write relays.
// Borrows the pool and the logger, which outlive it; no state of its own,
// safe to call from many threads at once.
#pragma once

#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "nostr/relay/manager.h"

namespace orvanta::posting {

class Publisher {
 public:
  Publisher(nostr::relay::Manager& relays, Logger& logger);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Adds each write relay of `botRelays` (the bot's list, as its caller read
  // it) to the pool with its read flag; one that cannot be added is the
  // warning "Failed to add relay" and is passed over. Then publishes the
  // event to every write relay the pool holds, within 30 seconds. Returns
  // every relay's outcome in the order they arrived; fails only with
  // nostr::relay::kNoWriteRelays.
  Result<std::vector<nostr::relay::RelayResult>> Publish(const std::vector<models::Relay>& botRelays,
                                                         const nostr::Event& ev) const;

 private:
  // Constant after construction.
  nostr::relay::Manager& relays_;
  Logger& logger_;
};

}  // namespace orvanta::posting
