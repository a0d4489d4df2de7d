// Notifier: tells a bot's owner, in a gift-wrapped direct message from the
// bot (NIP-17), that a run failed, and that the bot posts again after one
// did. At most one failure message per bot per interval (an hour): failures
// in between are counted into the next message ("and 3 more failures
// since"). Messages go out through the bot's write relays. Borrows the
// publisher and the logger, which outlive it; thread-safe (runs of
// different bots report at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "models/bot.h"
#include "posting/publisher.h"
#include "timer/timer.h"

namespace orvanta::notify {

// The bot's private key (64 hex digits) for its public key.
using KeyLookup = std::function<Result<std::string>(const std::string& pubkey)>;

// What a failed run tells: the file it chose, the step that failed
// ("upload failed") and the error of that step.
struct RunFailure {
  std::string file;
  std::string step;
  std::string error;
};

struct NotifierOptions {
  // The front end's origin ("https://bots.example.org"); when set, messages
  // link the bot's history page there.
  std::string publicURL = {};
  std::chrono::seconds interval = std::chrono::hours(1);
  timer::Clock* clock = nullptr;  // borrowed; nullptr: the system clock
};

// The texts of the messages. `heldBack` failures were not told on their own.
std::string FailureText(const models::Bot& bot, const RunFailure& failure, int64_t heldBack,
                        std::string_view publicURL);
std::string RecoveryText(const models::Bot& bot, int64_t heldBack, std::string_view publicURL);

class Notifier {
 public:
  Notifier(const posting::Publisher& publisher, KeyLookup keys, Logger& logger, NotifierOptions options = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A run of `bot` failed: its owner hears of it now, or with the next
  // message when one went out less than an interval ago. A bot without an
  // owner key is skipped. Sending happens on the caller's thread; a failure
  // to send is the warning "Failed to notify owner" and changes nothing else.
  void RunFailed(const models::Bot& bot, const RunFailure& failure) EXCLUDES(mu_);
  // A run of `bot` posted: after failures, the owner hears that it posts
  // again; otherwise nothing happens.
  void RunSucceeded(const models::Bot& bot) EXCLUDES(mu_);

 private:
  struct BotState {
    std::optional<timer::Clock::TimePoint> lastSent;  // of a failure message
    int64_t heldBack = 0;                              // failures not told yet
    bool failing = false;
  };

  void send(const models::Bot& bot, const std::string& text);

  // Constant after construction.
  const posting::Publisher& publisher_;
  const KeyLookup keys_;
  Logger& logger_;
  const NotifierOptions options_;
  timer::SystemClock systemClock_;
  timer::Clock& clock_;

  Mutex mu_;
  std::map<int64_t, BotState> bots_ GUARDED_BY(mu_);  // by bot id
};

}  // namespace orvanta::notify
