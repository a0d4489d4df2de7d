// Publisher: the one publish step of every post a bot makes (scheduled runs,
// run-now, manual posts) and of its profile: the event goes to the bot's own
// write relays, and to no others, through the shared relay pool. Borrows the
// pool and the logger, which outlive it; no state of its own, safe to call
// from many threads at once.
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

  // Connects the write relays of `botRelays` (the bot's list, as its caller
  // read it; read-only relays take no part), all at once; one that cannot be
  // connected is the warning "Failed to add relay" and its receipt carries
  // the reason. Then publishes the event to the connected ones within 30
  // seconds. Returns one receipt per write relay (relays that name the same
  // relay count once), failed connections first, then the others in the
  // order their outcomes arrived; fails only with
  // nostr::relay::kNoWriteRelays when the bot has no write relay.
  Result<std::vector<nostr::relay::RelayResult>> Publish(const std::vector<models::Relay>& botRelays,
                                                         const nostr::Event& ev) const;

  // Whether each of `urls` takes a WebSocket now, on connections of their
  // own that are closed again (nostr::relay::Manager::Probe).
  std::vector<Status> Probe(const std::vector<std::string>& urls, const Context& ctx) const;

  // What the relays `urls` hold for `filter`, verified, each event once
  // (nostr::relay::Manager::Query); for lookups beside a publish.
  std::vector<nostr::Event> Query(const std::vector<std::string>& urls, const std::string& filter,
                                  std::chrono::milliseconds timeout) const;

  // Closes the pool's connections to relays that `listed` (every URL some
  // bot writes to, read from the bot store) no longer names; see
  // nostr::relay::Manager::CloseUnlisted. A failure is the warning "Failed to
  // close unlisted relays" and closes nothing.
  void CloseUnlisted(const nostr::relay::Manager::ListedURLs& listed) const;

 private:
  // Constant after construction.
  nostr::relay::Manager& relays_;
  Logger& logger_;
};

}  // namespace orvanta::posting
