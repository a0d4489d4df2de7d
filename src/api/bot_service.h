// BotService: the persistence and profile layer behind the bot routes. It
// creates bots (importing or generating their key pair), reads, lists,
// updates and deletes them, replaces their settings and relay lists and
// publishes their profiles. Every operation on an existing bot is addressed by
// id and owner together, so another owner's bot looks missing. Built once by
// the wiring; keeps no state of its own and is safe to call from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/bot_leftovers.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "db/bots.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "nostr/relay/manager.h"
#include "posting/publisher.h"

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

// A relay list that cannot be stored as given: a URL that is not a relay's,
// or more relays than one bot may have. The text says which.
inline constexpr ErrorCode kInvalidRelays{"invalid relay list"};

// The relays one bot may list unless the settings say otherwise.
inline constexpr size_t kDefaultMaxRelaysPerBot = 32;

struct BotServiceOptions {
  size_t maxRelaysPerBot = kDefaultMaxRelaysPerBot;
  // media.blossom.server_url: where the uploads of a bot that uses Blossom
  // without a server of its own go, and so the server its list names.
  std::string configuredBlossomURL;
};

// CreateBot for a public key that another bot already has.
inline constexpr ErrorCode kBotKeyExists{"a bot with this key already exists"};

// CreateBot for an owner who has as many bots as the limit allows.
inline constexpr ErrorCode kBotLimitReached{"bot limit reached"};

// The label of a supplied private key for the logs ("empty", "nsec", "npub",
// "hex" or "unknown"); it decides nothing.
std::string PrivkeyType(std::string_view key);

class BotService {
 public:
  // All five are borrowed and must outlive the service; `roots` hold the
  // bots' folders, which a deletion removes.
  BotService(db::DB& db, crypto::KeyStore& keyStore, nostr::events::EventManager& eventMgr,
             const posting::Publisher& publisher, Logger& logger, FolderRoots roots,
             BotServiceOptions opts = {});
  // Stops the relay-list sender once the list it is sending is out; lists
  // still queued are not sent.
  ~BotService();
  BotService(const BotService&) = delete;
  BotService& operator=(const BotService&) = delete;

  // The owner's bots with their related data, newest first. A bot whose
  // related data cannot be read stays in the list with what was read, and a
  // warning is logged. Fails wrapped: "failed to list bots: <cause>".
  Result<std::vector<models::Bot>> ListUserBots(std::string_view owner);

  // The owned lookup: the bot with its settings and relays (ordered by id).
  // All read in one read transaction. Fails wrapped: "failed to get bot:
  // <cause>" (no row: db::kNoRows inside) or "failed to load related data:
  // <cause>".
  Result<models::Bot> GetBotByID(int64_t id, std::string_view owner);

  // Creates a bot from the request's profile fields, owner, optional public
  // key and optional private key (nsec or hex); generates a key pair when
  // neither key is given. Writes the bot, its default settings and the
  // default relays in one transaction. A key this call saves in the key store
  // is removed again when any later step fails. The result is the stored
  // record (EncryptedPrivkey: the key store's sealed text); answers show it
  // as a models::BotView. A key that another bot has fails wrapped: "failed
  // to insert bot: <cause>" around kBotKeyExists. With `maxBots` above 0, an
  // owner who has that many bots already gets kBotLimitReached, before any
  // key is made or stored.
  Result<models::Bot> CreateBot(const models::NewBot& req, int64_t maxBots = 0);

  // Rewrites the profile fields (the seven and website) of the bot (ID, OwnerPubkey) and
  // returns it as re-read.
  // `notifyFailures`, when given, sets whether the owner hears of failed runs.
  Result<models::Bot> UpdateBot(const models::Bot& bot, std::optional<bool> notifyFailures = std::nullopt);

  // Deletes the bot; its settings, relays and posts go with its row. Then its
  // key leaves the key store and its content and archive folders go
  // (BotLeftovers::Remove); a step that fails there is logged as a warning,
  // the bot stays deleted and the next start finishes the removal.
  Status DeleteBot(int64_t id, std::string_view owner);

  // Replaces all posting and/or all media columns with the given records.
  Status UpdateBotConfig(int64_t id, std::string_view owner, const std::optional<models::PostConfig>& post,
                         const std::optional<models::MediaConfig>& media);

  // The bot's relays ordered by id.
  Result<std::vector<models::Relay>> GetBotRelays(int64_t id, std::string_view owner);

  // A relay list as it is stored: each URL normalised
  // (nostr::relay::NormalizeRelayURL). Fails with kInvalidRelays for a URL
  // that is not a relay's or a list longer than the bound per bot.
  Result<std::vector<models::Relay>> PrepareRelays(std::vector<models::Relay> relays) const;

  // Replaces the whole relay list, prepared as PrepareRelays does (its
  // error unwrapped); on failure the old list stays. Once stored, the pool
  // closes connections that no bot lists any more, and the bot's relay list
  // (kind 10002) is queued for its background sender, which publishes the
  // list as stored when it gets to it to the bot's write relays, if it has
  // any: the answer does not wait on the relays, and several changes in a
  // row send one list. A publish that fails is a warning; the change stands.
  Status UpdateBotRelays(int64_t id, std::string_view owner, const std::vector<models::Relay>& relays);

  // Returns once every relay list queued so far has been sent (or has
  // failed).
  void WaitForRelayLists() EXCLUDES(listsMu_);

  // Closes the relay pool's connections to relays that no stored bot writes
  // to (a failure to read them is a warning). Runs after every relay change
  // and deletion, and every minute on the scheduler for whatever else left
  // a connection behind.
  void CloseUnlistedRelays();

  // Signs the bot's kind-0 profile and publishes it through the bot's write
  // relays (posting::Publisher). Errors come wrapped: `failed to create
  // metadata event: <cause>`, `failed to publish profile: <cause>`. Once the
  // profile is out, its relay list (kind 10002) and, when it has a Blossom
  // server or mirror servers, its media server list (kind 10063: the Blossom
  // server first, then the mirrors) follow to the same relays;
  // either failing is a warning, not a failure of the call. Returns each
  // write relay's receipt of the profile.
  Result<std::vector<nostr::relay::RelayResult>> PublishBotProfile(int64_t id, std::string_view owner);

  // Whether each relay of the list takes a WebSocket now (opened and closed
  // again, outside the pool), within `ctx`; one status per relay, in order.
  std::vector<Status> ProbeRelays(const std::vector<models::Relay>& relays, const Context& ctx) const;

  // The bot's private key (hex), straight from the key store.
  Result<std::string> GetPrivateKey(std::string_view pubkey) const;

  // The event builder, for handlers that sign posts in a bot's name.
  const nostr::events::EventManager& Events() const { return eventMgr_; }

  // The publish step, for handlers that publish posts in a bot's name.
  const posting::Publisher& Publisher() const { return publisher_; }

  // The database, for the queue's rows (captions, the pinned file).
  db::DB& Database() const { return db_; }

 private:
  // The owned lookup that starts every operation on an existing bot,
  // wrapped: "bot not found or not owned by user: <cause>".
  Result<models::Bot> ownedBot(int64_t id, std::string_view owner);

  // What publishing one of the bot's lists logs: at info level with the
  // accepting relays, or as a warning with the error.
  struct ListMessages {
    std::string_view published;
    std::string_view failed;
  };
  // Publishes the bot's relay list built from `relays` to their write
  // relays; publishList publishes a list event (or logs why it has none)
  // and fails nothing.
  void publishRelayList(int64_t id, const std::string& pubkey, const std::vector<models::Relay>& relays);
  void publishList(int64_t id, ListMessages messages, const std::vector<models::Relay>& relays,
                   const Result<nostr::Event>& ev);

  // Constant after construction.
  db::DB& db_;
  db::Bots bots_;
  crypto::KeyStore& keyStore_;
  nostr::events::EventManager& eventMgr_;
  const posting::Publisher& publisher_;
  Logger& logger_;
  const BotServiceOptions opts_;
  BotLeftovers leftovers_;

  // The relay-list sender: bots whose list changed, each once, oldest first.
  struct QueuedList {
    int64_t id;
    std::string owner;
    bool operator==(const QueuedList&) const = default;
  };
  void sendRelayLists() EXCLUDES(listsMu_);
  Mutex listsMu_;
  CondVar listsCv_;
  std::deque<QueuedList> queuedLists_ GUARDED_BY(listsMu_);
  bool sending_ GUARDED_BY(listsMu_) = false;
  bool stopping_ GUARDED_BY(listsMu_) = false;
  std::thread listSender_;  // last: starts after the members it uses
};

inline std::unique_ptr<BotService> NewBotService(db::DB& db, crypto::KeyStore& keyStore,
                                                 nostr::events::EventManager& eventMgr,
                                                 const posting::Publisher& publisher, Logger& logger,
                                                 FolderRoots roots, BotServiceOptions opts = {}) {
  return std::make_unique<BotService>(db, keyStore, eventMgr, publisher, logger, std::move(roots), opts);
}

}  // namespace orvanta::api
