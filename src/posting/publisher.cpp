/*
 * Sends one event to a bot's write relays and reports how each relay took it. Publish narrows the
 * bot's list to distinct write URLs, has the shared pool dial them, sends to those that connected
 * and joins dial failures and send results into one list, which also feeds the metrics. The other
 * methods hand their arguments to the same pool.
 */
#include "posting/publisher.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/context.h"
#include "metrics/families.h"

namespace orvanta::posting {
namespace {

// How long a publish may take, all relays together.
constexpr auto kPublishTimeout = std::chrono::seconds(30);

// Each relay's receipt into orvanta_relay_publishes_total.
void countReceipts(const std::vector<nostr::relay::RelayResult>& results) {
  for (const auto& r : results) {
    // Failed dials are counted here too, beside the relays that were sent the event. A receipt
    // that is neither accepted nor carries an error still counts as kError.
    const auto outcome = r.accepted                                         ? metrics::PublishOutcome::kAccepted
                         : r.error && r.error->is(nostr::relay::kRelayRefused) ? metrics::PublishOutcome::kRefused
                                                                              : metrics::PublishOutcome::kError;
    metrics::RelayPublishes(outcome).Inc();
  }
}

}  // namespace

Publisher::Publisher(nostr::relay::Manager& relays, Logger& logger) : relays_(relays), logger_(logger) {}

Result<std::vector<nostr::relay::RelayResult>> Publisher::Publish(const std::vector<models::Relay>& botRelays,
                                                                  const nostr::Event& ev) const {
  // The bot's write relays, each once under the name the pool keys it by; a
  // URL that does not normalise keeps its own and fails to connect below.
  std::vector<std::string> given, urls;
  // The two lists stay parallel: urls[i] is the key handed to the pool, given[i] the bot's own
  // spelling for the log. When two spellings normalise alike, only the first is kept.
  for (const models::Relay& r : botRelays) {
    if (!r.Write) continue;
    auto key = nostr::relay::NormalizeRelayURL(r.URL);
    std::string url = key ? std::string(std::move(*key)) : r.URL;
    if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
    given.push_back(r.URL);
    urls.push_back(std::move(url));
  }
  if (urls.empty()) return Fail(nostr::relay::kNoWriteRelays);

  std::vector<nostr::relay::RelayResult> results;
  std::vector<std::string> connected;
  auto dialed = relays_.Connect(urls);
  // Results are matched to URLs by index, so this relies on one dial result per URL, in the same
  // order.
  for (size_t i = 0; i < urls.size(); ++i) {
    if (dialed[i]) {
      connected.push_back(urls[i]);
      continue;
    }
    logger_.Warn("Failed to add relay", {{"url", given[i]}, ErrorField(dialed[i].error())});
    nostr::relay::RelayResult failed;
    failed.url = urls[i];
    failed.message = dialed[i].error().text();
    failed.error = dialed[i].error();
    results.push_back(std::move(failed));
  }
  // With no connection at all the call still succeeds and returns only failed receipts, so a
  // caller has to look at `accepted`.
  if (!connected.empty()) {
    // The deadline is made after Connect has returned, so time spent dialing does not use it up.
    auto sent = TRY(relays_.Publish(Context::Background().WithTimeout(kPublishTimeout), connected, ev));
    results.insert(results.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
  }
  countReceipts(results);
  return results;
}

std::vector<Status> Publisher::Probe(const std::vector<std::string>& urls, const Context& ctx) const {
  return relays_.Probe(urls, ctx);
}

std::vector<nostr::Event> Publisher::Query(const std::vector<std::string>& urls, const std::string& filter,
                                           std::chrono::milliseconds timeout) const {
  return relays_.Query(urls, filter, timeout, Context::Background());
}

void Publisher::CloseUnlisted(const nostr::relay::Manager::ListedURLs& listed) const {
  if (auto closed = relays_.CloseUnlisted(listed); !closed) {
    logger_.Warn("Failed to close unlisted relays", {ErrorField(closed.error())});
  }
}

}  // namespace orvanta::posting
