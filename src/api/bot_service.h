// BotService: the persistence and profile layer behind the bot routes. It
// creates bots (importing or generating their key pair), reads, lists,
// updates and deletes them, replaces their settings and relay lists and
// publishes their profiles. Every operation on an existing bot is addressed by
// id and owner together, so another owner's bot looks missing. Built once by
// the wiring; keeps no state of its own and is safe to call from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "posting/publisher.h"

namespace orvanta::db {
class DB;
class Executor;
}
namespace orvanta::crypto {
class KeyStore;
}
namespace orvanta::nostr::events {
class EventManager;
}

namespace orvanta::api {

// The relays every new bot starts with, read and write.
inline constexpr std::string_view kDefaultRelays[] = {
    "wss://relay.damus.io",
    "wss://nos.lol",
    "wss://relay.nostr.band",
};

// CreateBot for a public key that another bot already has.
inline constexpr ErrorCode kBotKeyExists{"a bot with this key already exists"};

// The label of a supplied private key for the logs ("empty", "nsec", "npub",
// "hex" or "unknown"); it decides nothing.
std::string PrivkeyType(std::string_view key);

class BotService {
 public:
  // All five are borrowed and must outlive the service.
  BotService(db::DB& db, crypto::KeyStore& keyStore, nostr::events::EventManager& eventMgr,
             const posting::Publisher& publisher, Logger& logger);
  BotService(const BotService&) = delete;
  BotService& operator=(const BotService&) = delete;

  // The owner's bots with their related data, newest first. A bot whose
  // related data cannot be read stays in the list with what was read, and a
  // warning is logged. Fails "failed to list bots: %w".
  Result<std::vector<models::Bot>> ListUserBots(std::string_view owner);

  // The owned lookup: the bot with its settings and relays (ordered by id).
  // Fails "failed to get bot: %w" (no row: db::kNoRows inside) or
  // "failed to load related data: %w".
  Result<models::Bot> GetBotByID(int64_t id, std::string_view owner);

  // Creates a bot from the profile fields, OwnerPubkey, an optional Pubkey
  // and an optional private key (nsec or hex) in EncryptedPrivkey; generates
  // a key pair when neither key is given. Writes the bot, its default
  // settings and the default relays in one transaction. The result carries
  // the key store's encrypted text in EncryptedPrivkey: callers must empty it
  // before showing the record. A key that another bot has fails "failed to
  // insert bot: %w" around kBotKeyExists.
  Result<models::Bot> CreateBot(models::Bot bot);

  // Rewrites the seven profile fields of the bot (ID, OwnerPubkey) and
  // returns it as re-read.
  Result<models::Bot> UpdateBot(const models::Bot& bot);

  // Deletes the bot; its settings, relays and posts go with it. The key store
  // entry and the folders stay.
  Status DeleteBot(int64_t id, std::string_view owner);

  // Replaces all posting and/or all media columns with the given records.
  Status UpdateBotConfig(int64_t id, std::string_view owner, const std::optional<models::PostConfig>& post,
                         const std::optional<models::MediaConfig>& media);

  // The bot's relays ordered by id.
  Result<std::vector<models::Relay>> GetBotRelays(int64_t id, std::string_view owner);

  // Replaces the whole relay list; on failure the old list stays.
  Status UpdateBotRelays(int64_t id, std::string_view owner, const std::vector<models::Relay>& relays);

  // Signs the bot's kind-0 profile and publishes it through the bot's write
  // relays (posting::Publisher). Errors come wrapped: `failed to create
  // metadata event: <cause>`, `failed to publish profile: <cause>`.
  Status PublishBotProfile(int64_t id, std::string_view owner);

  // The bot's private key (hex), straight from the key store.
  Result<std::string> GetPrivateKey(std::string_view pubkey) const;

  // The event builder, for handlers that sign posts in a bot's name.
  const nostr::events::EventManager& Events() const { return eventMgr_; }

  // The publish step, for handlers that publish posts in a bot's name.
  const posting::Publisher& Publisher() const { return publisher_; }

 private:
  Status loadBotRelatedData(db::Executor& db, models::Bot& bot);
  // The owned lookup that starts every operation on an existing bot:
  // "bot not found or not owned by user: %w".
  Result<models::Bot> ownedBot(int64_t id, std::string_view owner);

  // Constant after construction.
  db::DB& db_;
  crypto::KeyStore& keyStore_;
  nostr::events::EventManager& eventMgr_;
  const posting::Publisher& publisher_;
  Logger& logger_;
};

inline std::unique_ptr<BotService> NewBotService(db::DB& db, crypto::KeyStore& keyStore,
                                                 nostr::events::EventManager& eventMgr,
                                                 const posting::Publisher& publisher, Logger& logger) {
  return std::make_unique<BotService>(db, keyStore, eventMgr, publisher, logger);
}

}  // namespace orvanta::api
