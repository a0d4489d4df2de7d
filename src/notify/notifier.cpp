/*
 * Turns the results of a bot's runs into direct messages to its owner. Each report first updates
 * the bot's state under the lock, which decides whether a message is due and how many untold
 * failures it mentions; the text is then built, gift-wrapped and published with the lock released.
 * State lives in memory only, so a new notifier starts with no failures known.
 */
#include "notify/notifier.h"

#include <algorithm>

#include <fmt/format.h>

#include "nostr/gift_wrap/gift_wrap.h"

namespace orvanta::notify {
namespace {

std::string botName(const models::Bot& bot) {
  if (!bot.DisplayName.empty()) return bot.DisplayName;
  if (!bot.Name.empty()) return bot.Name;
  return fmt::format("Bot {}", bot.ID);
}

// The front end's page of the bot's history, under the first origin.
std::string historyLink(const models::Bot& bot, std::string_view publicURL) {
  if (publicURL.empty()) return "";
  while (publicURL.ends_with('/')) publicURL.remove_suffix(1);
  return fmt::format("\nHistory: {}/#/bot/{}/history", publicURL, bot.ID);
}

// Empty for zero; 1 gives ", and 1 more failure since" and 3 gives ", and 3 more failures since".
std::string moreSince(int64_t heldBack) {
  if (heldBack <= 0) return "";
  return fmt::format(", and {} more failure{} since", heldBack, heldBack == 1 ? "" : "s");
}

}  // namespace

std::string FailureText(const models::Bot& bot, const RunFailure& failure, int64_t heldBack,
                        std::string_view publicURL) {
  return fmt::format("{} could not post {}{}.\nStep: {}\nError: {}{}", botName(bot), failure.file, moreSince(heldBack),
                     failure.step, failure.error, historyLink(bot, publicURL));
}

std::string RecoveryText(const models::Bot& bot, int64_t heldBack, std::string_view publicURL) {
  return fmt::format("{} is posting again{}.{}", botName(bot), moreSince(heldBack), historyLink(bot, publicURL));
}

Notifier::Notifier(const posting::Publisher& publisher, KeyLookup keys, Logger& logger, NotifierOptions options)
    : publisher_(publisher),
      keys_(std::move(keys)),
      logger_(logger),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock_) {}

void Notifier::RunFailed(const models::Bot& bot, const RunFailure& failure) {
  if (bot.OwnerPubkey.empty()) return;
  const auto now = clock_.Now();
  int64_t heldBack = 0;
  {
    MutexLock lock(mu_);
    BotState& st = bots_[bot.ID];
    st.failing = true;
    // With an interval of one hour and a message sent at 10:00, failures at 10:20 and 10:40 are
    // only counted; one at 11:05 is sent and mentions 2 more.
    if (st.lastSent && now - *st.lastSent < options_.interval) {
      ++st.heldBack;
      return;
    }
    heldBack = st.heldBack;
    st.heldBack = 0;
    // Set before sending, so concurrent failures of one bot yield a single message. A send that
    // fails still starts the interval, and its count is not restored.
    st.lastSent = now;
  }
  send(bot, FailureText(bot, failure, heldBack, options_.publicURL));
}

void Notifier::RunSucceeded(const models::Bot& bot) {
  if (bot.OwnerPubkey.empty()) return;
  int64_t heldBack = 0;
  {
    MutexLock lock(mu_);
    auto it = bots_.find(bot.ID);
    // The first success after a failure clears the flag, so later successes stop here and the
    // owner gets one recovery message.
    if (it == bots_.end() || !it->second.failing) return;
    heldBack = it->second.heldBack;
    it->second.failing = false;
    // lastSent stays: a failure soon after a recovery is still held back until the interval since
    // the last failure message has passed.
    it->second.heldBack = 0;
  }
  send(bot, RecoveryText(bot, heldBack, options_.publicURL));
}

// Outside the lock: building the message and publishing it take a while.
void Notifier::send(const models::Bot& bot, const std::string& text) {
  auto wrapped = [&]() -> Result<nostr::Event> {
    auto secret = TRY(keys_(bot.Pubkey));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    auto wrap = nostr::gift_wrap::WrapDirectMessage(secret, bot.Pubkey, bot.OwnerPubkey, text, now);
    std::fill(secret.begin(), secret.end(), '\0');
    return wrap;
  }();
  if (!wrapped) {
    logger_.Warn("Failed to notify owner", {{"bot_id", bot.ID}, ErrorField(wrapped.error())});
    return;
  }
  auto receipts = publisher_.Publish(bot.Relays, *wrapped);
  bool accepted = false;
  if (receipts) {
    // One accepting relay is enough; refusals by the others are not logged here.
    for (const auto& r : *receipts) accepted = accepted || r.accepted;
  }
  if (!accepted) {
    Error err = receipts ? Error("no relay accepted the message") : receipts.error();
    logger_.Warn("Failed to notify owner", {{"bot_id", bot.ID}, ErrorField(err)});
    return;
  }
  logger_.Info("Notified owner", {{"bot_id", bot.ID}, {"event_id", wrapped->id}});
}

}  // namespace orvanta::notify
