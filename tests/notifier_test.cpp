// The owner's failure messages: their texts, one per bot per hour with the
// failures held back counted into the next, a message on recovery, and what
// the owner's key reads from the relay.
#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr/gift_wrap/gift_wrap.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_relay.h"

namespace orvanta::notify {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::LogCapture;
using orvanta::testing::ManualClock;
using orvanta::testing::RelayMode;
using orvanta::testing::TestRelay;

// The fixture's key lookup gives out this key alone, and the last test searches the captured log
// for it.
constexpr std::string_view kBotSecret = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kOwnerSecret = "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733";
constexpr ErrorCode kNoKey{"key not found"};

// Both public keys are derived from the secrets above, so the fixture's key lookup recognises the
// bot and ownerReads can unwrap what is sent to the owner.
models::Bot sampleBot(const std::string& relayURL) {
  models::Bot bot;
  bot.ID = 7;
  bot.Name = "sunrise";
  bot.Pubkey = nostr::PublicKeyFromPrivate(kBotSecret).value();
  bot.OwnerPubkey = nostr::PublicKeyFromPrivate(kOwnerSecret).value();
  bot.Relays = {{.URL = relayURL, .Read = false, .Write = true}};
  return bot;
}

const RunFailure kUploadFailed{.file = "sunset.jpg", .step = "upload failed", .error = "413 Payload Too Large"};

TEST(NotifierText, NamesBotFileStepErrorAndHistory) {
  models::Bot bot = sampleBot("ws://127.0.0.1:1");
  struct Case {
    const char* name;
    std::string text, want;
  };
  // Set before the table is built, because its texts are made right there. Name stays "sunrise",
  // so the expected texts show that the display name wins over it.
  bot.DisplayName = "Sunrise Bot";
  // The count adds nothing at 0, reads "failure" at 1 and "failures" from 2. The public URL gives
  // the same link with or without its trailing slash, and an empty one leaves the History line
  // out; the 7 in the link is the bot's ID.
  const Case kCases[] = {
      {"first failure, no public URL", FailureText(bot, kUploadFailed, 0, ""),
       "Sunrise Bot could not post sunset.jpg.\nStep: upload failed\nError: 413 Payload Too Large"},
      {"held-back failures and a history link", FailureText(bot, kUploadFailed, 3, "https://bots.example.org/"),
       "Sunrise Bot could not post sunset.jpg, and 3 more failures since.\nStep: upload failed\n"
       "Error: 413 Payload Too Large\nHistory: https://bots.example.org/#/bot/7/history"},
      {"one held back", FailureText(bot, kUploadFailed, 1, ""),
       "Sunrise Bot could not post sunset.jpg, and 1 more failure since.\nStep: upload failed\n"
       "Error: 413 Payload Too Large"},
      {"recovery", RecoveryText(bot, 0, "https://bots.example.org"),
       "Sunrise Bot is posting again.\nHistory: https://bots.example.org/#/bot/7/history"},
      {"recovery after held-back failures", RecoveryText(bot, 2, ""), "Sunrise Bot is posting again, and 2 more failures since."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
}

struct Fixture {
  explicit Fixture(std::string publicURL = "")
      : relays(nostr::relay::NewManager(logs.logger())),
        publisher(*relays, logs.logger()),
        notifier(
            publisher,
            [](const std::string& pubkey) -> Result<std::string> {
              if (pubkey == nostr::PublicKeyFromPrivate(kBotSecret).value()) return std::string(kBotSecret);
              return Fail(kNoKey);
            },
            logs.logger(), {.publicURL = std::move(publicURL), .clock = &clock}) {}

  // The texts the owner reads from everything the relay received so far.
  std::vector<std::string> ownerReads() const {
    std::vector<std::string> texts;
    for (const auto& ev : relay.Events()) {
      // Unwrapping needs the owner's secret, so a message wrapped for another key fails the test
      // here. The error is read only when the check fails, since gtest evaluates the streamed text
      // only then.
      auto rumor = nostr::gift_wrap::UnwrapDirectMessage(kOwnerSecret, ev);
      EXPECT_TRUE(rumor.has_value()) << rumor.error().text();
      if (rumor) texts.push_back(rumor->content);
    }
    return texts;
  }

  // Members are built in this order whatever the initializer list says: the logs must exist before
  // the manager and publisher that take their logger, and the publisher before the notifier.
  // Destruction runs in reverse, so the notifier goes before the clock it points to.
  TestRelay relay;
  LogCapture logs;
  // Tests move time with Advance, so an hour passes without waiting.
  ManualClock clock{ManualClock::TimePoint{} + 20000 * 24h};
  std::unique_ptr<nostr::relay::Manager> relays;
  posting::Publisher publisher;
  Notifier notifier;
};

// Sending is done when RunFailed returns: what the relay holds then is all
// there will be, so counting its events shows what was held back.
TEST(Notifier, OnePerHourWithTheRestCountedAndOneOnRecovery) {
  Fixture f;
  models::Bot bot = sampleBot(f.relay.URL());
  const std::string fail = FailureText(bot, kUploadFailed, 0, "");

  f.notifier.RunSucceeded(bot);  // nothing failed: nothing to tell
  f.notifier.RunFailed(bot, kUploadFailed);
  ASSERT_EQ(f.ownerReads(), std::vector<std::string>{fail});

  f.clock.Advance(20min);
  f.notifier.RunFailed(bot, kUploadFailed);
  // 20 + 39 = 59 minutes after the first message, still inside the hour.
  f.clock.Advance(39min);
  f.notifier.RunFailed(bot, kUploadFailed);
  EXPECT_EQ(f.relay.Events().size(), 1u) << "failures within the hour are held back";

  // Exactly 60 minutes after the first message is late enough to send again. The text counts the 2
  // failures held back at 20 and 59 minutes, not the one being reported.
  f.clock.Advance(1min);
  f.notifier.RunFailed(bot, kUploadFailed);
  EXPECT_EQ(f.ownerReads(), (std::vector<std::string>{fail, FailureText(bot, kUploadFailed, 2, "")}));

  // The message at 60 minutes already told of the held-back failures, so the recovery counts 0.
  f.notifier.RunSucceeded(bot);
  f.notifier.RunSucceeded(bot);  // told once
  EXPECT_EQ(f.ownerReads(),
            (std::vector<std::string>{fail, FailureText(bot, kUploadFailed, 2, ""), RecoveryText(bot, 0, "")}));
  EXPECT_EQ(f.logs.Count("Notified owner"), 3u);
}

TEST(Notifier, FailuresHeldBackAreToldOnRecovery) {
  Fixture f("https://bots.example.org");
  models::Bot bot = sampleBot(f.relay.URL());
  f.notifier.RunFailed(bot, kUploadFailed);
  // The clock has not moved, so this failure is held back. The recovery does not wait for the hour
  // to end and carries the count of 1.
  f.notifier.RunFailed(bot, kUploadFailed);
  f.notifier.RunSucceeded(bot);
  EXPECT_EQ(f.ownerReads(), (std::vector<std::string>{FailureText(bot, kUploadFailed, 0, "https://bots.example.org"),
                                                      RecoveryText(bot, 1, "https://bots.example.org")}));
}

// Each bot has an hour of its own; a bot without an owner key is skipped.
TEST(Notifier, BotsAreCountedApart) {
  Fixture f;
  models::Bot a = sampleBot(f.relay.URL());
  // The copy shares a's keys, owner and relay, so only the ID can keep their hours apart; counted
  // by owner, b's failure would be held back and one event would arrive.
  models::Bot b = a;
  b.ID = 8;
  models::Bot ownerless = a;
  ownerless.ID = 9;
  ownerless.OwnerPubkey.clear();
  f.notifier.RunFailed(a, kUploadFailed);
  f.notifier.RunFailed(b, kUploadFailed);
  f.notifier.RunFailed(ownerless, kUploadFailed);
  // With no owner key, neither the failure nor the recovery adds an event to the two from a and b.
  f.notifier.RunSucceeded(ownerless);
  EXPECT_EQ(f.relay.Events().size(), 2u);
}

TEST(Notifier, SendFailuresAreWarnings) {
  Fixture f;
  models::Bot bot = sampleBot(f.relay.URL());
  f.relay.SetMode(RelayMode::kRefuse, "blocked: no DMs");
  f.notifier.RunFailed(bot, kUploadFailed);
  models::Bot keyless = bot;
  // An ID of its own keeps bot 7's earlier failure from holding this one back.
  keyless.ID = 10;
  // The lookup does not know this public key and fails with kNoKey, whose text is the second
  // warning's error.
  keyless.Pubkey = std::string(64, 'a');
  f.notifier.RunFailed(keyless, kUploadFailed);
  auto warnings = f.logs.With("Failed to notify owner");
  // Stops the test on a wrong count, as the lines below index both entries.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["error"], "no relay accepted the message");
  EXPECT_EQ(warnings[1]["error"], "key not found");
  EXPECT_EQ(f.logs.Text().find(kBotSecret), std::string::npos);
}

}  // namespace
}  // namespace orvanta::notify
