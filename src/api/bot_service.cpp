#include "api/bot_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "db/db.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/url.h"

namespace orvanta::api {
namespace {

using models::Bot;
using models::MediaConfig;
using models::PostConfig;
using models::Relay;


}  // namespace

std::string PrivkeyType(std::string_view key) {
  if (key.empty()) return "empty";
  if (key.size() <= 4) return "unknown";
  if (key.starts_with("nsec")) return "nsec";
  if (key.starts_with("npub")) return "npub";
  if (key.size() == 64) return "hex";
  return "unknown";
}

BotService::BotService(db::DB& db, crypto::KeyStore& keyStore, nostr::events::EventManager& eventMgr,
                       const posting::Publisher& publisher, Logger& logger, FolderRoots roots,
                       BotServiceOptions opts)
    : db_(db),
      bots_(db),
      keyStore_(keyStore),
      eventMgr_(eventMgr),
      publisher_(publisher),
      logger_(logger),
      opts_(opts),
      leftovers_(db, keyStore, std::move(roots), logger),
      listSender_([this] { sendRelayLists(); }) {}

BotService::~BotService() {
  {
    MutexLock lock(listsMu_);
    stopping_ = true;
  }
  listsCv_.notify_all();
  listSender_.join();
}

void BotService::WaitForRelayLists() {
  UniqueLock lock(listsMu_);
  listsCv_.wait(lock, [this]() REQUIRES(listsMu_) { return queuedLists_.empty() && !sending_; });
}

void BotService::sendRelayLists() {
  UniqueLock lock(listsMu_);
  for (;;) {
    listsCv_.wait(lock, [this]() REQUIRES(listsMu_) { return stopping_ || !queuedLists_.empty(); });
    if (stopping_) return;  // lists not sent yet go with the service
    QueuedList next = std::move(queuedLists_.front());
    queuedLists_.pop_front();
    sending_ = true;
    lock.unlock();
    // The list as stored now; a bot deleted meanwhile has none to send.
    if (auto bot = bots_.Owned(next.id, next.owner)) {
      const bool writes = std::any_of(bot->Relays.begin(), bot->Relays.end(), [](const Relay& r) { return r.Write; });
      if (writes) {
        publishRelayList(bot->ID, bot->Pubkey, bot->Relays);
        // The bot may have lost those relays (or been deleted) while its list
        // went out: connections opened for it that nobody lists close now.
        CloseUnlistedRelays();
      }
    }
    lock.lock();
    sending_ = false;
    listsCv_.notify_all();
  }
}

Result<Bot> BotService::GetBotByID(int64_t id, std::string_view owner) { return bots_.Owned(id, owner); }

Result<Bot> BotService::ownedBot(int64_t id, std::string_view owner) {
  return TRY_WRAP(GetBotByID(id, owner), "bot not found or not owned by user");
}

Result<std::vector<Bot>> BotService::ListUserBots(std::string_view owner) {
  return bots_.ListOwned(owner, [this](const Bot& bot, const Error& err) {
    logger_.Warn("Failed to load related data for bot", {{"botID", bot.ID}, ErrorField(err)});
  });
}

namespace {

// A key this creation saved in the key store, removed again unless the bot
// it was saved for is created: keys.json holds only the keys of bots that
// exist (and keys that were there before).
class SavedKey {
 public:
  SavedKey(crypto::KeyStore& keys, Logger& logger) : keys_(keys), logger_(logger) {}
  ~SavedKey() {
    if (pubkey_.empty()) return;
    if (auto st = keys_.RemoveKey(pubkey_); !st) {
      logger_.Warn("Failed to remove key of bot not created", {{"pubkey", pubkey_}, ErrorField(st.error())});
    }
  }
  SavedKey(const SavedKey&) = delete;
  SavedKey& operator=(const SavedKey&) = delete;

  void Saved(std::string pubkey) { pubkey_ = std::move(pubkey); }
  void Keep() { pubkey_.clear(); }

 private:
  crypto::KeyStore& keys_;
  Logger& logger_;
  std::string pubkey_;  // empty: nothing to remove
};

}  // namespace

Result<Bot> BotService::CreateBot(const models::NewBot& req, int64_t maxBots) {
  // Logs an error entry and returns the wrapped error: every failure of
  // CreateBot is logged where it happens.
  auto fail = [this](std::string_view msg, std::string_view context, const Error& cause) {
    logger_.Error(msg, {ErrorField(cause)});
    return Fail(cause.wrap(context));
  };

  auto began = bots_.BeginCreate();
  if (!began) return fail("Failed to start transaction", "failed to start transaction", began.error());
  db::CreateTx tx = std::move(*began);  // rolls back on every way out unless committed
  if (maxBots > 0) {
    auto owned = tx.CountOwned(req.OwnerPubkey);
    if (!owned) return fail("Failed to count bots", "failed to count bots", owned.error());
    if (*owned >= maxBots) return Fail(kBotLimitReached);
  }
  // Declared after the transaction, so it is removed before the rollback.
  SavedKey saved(keyStore_, logger_);

  Bot bot;
  bot.Pubkey = req.Pubkey;
  bot.Name = req.Name;
  bot.DisplayName = req.DisplayName;
  bot.Bio = req.Bio;
  bot.Nip05 = req.Nip05;
  bot.ZapAddress = req.ZapAddress;
  bot.ProfilePicture = req.ProfilePicture;
  bot.Banner = req.Banner;
  bot.Website = req.Website;
  bot.OwnerPubkey = req.OwnerPubkey;
  bot.NotifyFailures = true;  // bots made since the setting exists tell their owners of failures

  const std::string_view key = req.PrivateKey ? std::string_view(*req.PrivateKey) : std::string_view();
  const std::string keyType = PrivkeyType(key);
  logger_.Info("Creating new bot", {{"name", bot.Name}, {"privkey_type", keyType}});

  if (bot.Pubkey.empty() && key.empty()) {
    logger_.Info("Generating new keypair");
    auto pair = keyStore_.GenerateKey();
    if (!pair) return fail("Failed to generate keypair", "failed to generate keypair", pair.error());
    bot.Pubkey = pair->first;
    saved.Saved(bot.Pubkey);
    logger_.Info("Generated keypair successfully", {{"pubkey", bot.Pubkey}});
  } else if (key.empty()) {
    logger_.Error("Missing key information", {{"has_pubkey", true}, {"has_privkey", false}});
    return Fail("either provide both pubkey and privkey or none for auto-generation");
  } else {
    if (bot.Pubkey.empty()) {
      logger_.Info("Deriving pubkey from provided privkey", {{"key_type", keyType}});
      std::string hex(key);
      if (key.size() > 4 && key.starts_with("nsec")) {
        logger_.Debug("Decoding nsec key");
        auto decoded = crypto::KeyStore::DecodeNsecKey(key);
        if (!decoded) return fail("Failed to decode nsec key", "failed to decode nsec key", decoded.error());
        hex = std::move(*decoded);
        logger_.Debug("Successfully decoded nsec key to hex format");
      }
      auto pubkey = nostr::PublicKeyFromPrivate(hex);
      if (!pubkey) return fail("Invalid private key", "invalid private key", pubkey.error());
      bot.Pubkey = std::move(*pubkey);
      logger_.Info("Successfully derived pubkey", {{"pubkey", bot.Pubkey}});
    }
    // A key already stored belongs to another bot (or was there before):
    // this creation must not take it away when it fails.
    const bool storedBefore = keyStore_.GetEncryptedKey(bot.Pubkey).has_value();
    logger_.Debug("Importing keypair to keystore");
    if (auto st = keyStore_.AddKey(bot.Pubkey, key); !st) {
      if (!storedBefore) saved.Saved(bot.Pubkey);  // a failed file write keeps the entry in memory
      return fail("Failed to import keypair", "failed to import keypair", st.error());
    }
    if (!storedBefore) saved.Saved(bot.Pubkey);
    logger_.Debug("Successfully imported keypair to keystore");
  }

  // The row keeps the key store's sealed text, never the key itself.
  bot.CreatedAt = models::Timestamp::Now();
  auto sealed = keyStore_.GetEncryptedKey(bot.Pubkey);
  if (!sealed) return fail("Failed to get encrypted key", "failed to get encrypted key", sealed.error());
  bot.EncryptedPrivkey = std::move(*sealed);

  auto inserted = tx.InsertBot(bot);
  if (!inserted) {
    // The one constraint a new bot row can break is the unique public key.
    if (inserted.error().is(db::kConstraint)) {
      logger_.Error("Failed to insert bot", {ErrorField(inserted.error())});
      return Fail(Error(kBotKeyExists).wrap("failed to insert bot"));
    }
    return fail("Failed to insert bot", "failed to insert bot", inserted.error());
  }
  bot.ID = *inserted;

  PostConfig post;
  post.BotID = bot.ID;
  post.Hashtags = "[]";
  post.IntervalMinutes = 60;
  if (auto st = tx.InsertPostConfig(post); !st) {
    return fail("Failed to insert post config", "failed to insert post config", st.error());
  }

  MediaConfig media;
  media.BotID = bot.ID;
  media.PrimaryService = "nip94";
  media.FallbackService = "blossom";
  if (auto st = tx.InsertMediaConfig(media); !st) {
    return fail("Failed to insert media config", "failed to insert media config", st.error());
  }

  std::vector<Relay> relays;
  for (std::string_view url : kDefaultRelays) {
    if (auto st = tx.InsertRelay(bot.ID, url, true, true); !st) {
      logger_.Error("Failed to insert relay", {{"url", url}, ErrorField(st.error())});
      return Fail(st.error().wrap("failed to insert relay"));
    }
    Relay r;
    r.BotID = bot.ID;
    r.URL = url;
    r.Read = r.Write = true;
    relays.push_back(std::move(r));
  }

  if (auto st = tx.Commit(); !st) return fail("Failed to commit transaction", "failed to commit transaction", st.error());
  saved.Keep();

  bot.PostConfig = std::move(post);
  bot.MediaConfig = std::move(media);
  bot.Relays = std::move(relays);
  logger_.Info("Bot created successfully", {{"id", bot.ID}, {"name", bot.Name}, {"pubkey", bot.Pubkey}});
  return bot;
}

Result<Bot> BotService::UpdateBot(const Bot& bot, std::optional<bool> notifyFailures) {
  TRY(ownedBot(bot.ID, bot.OwnerPubkey));
  TRY_WRAP(bots_.UpdateProfile(bot), "failed to update bot");
  if (notifyFailures) {
    TRY_WRAP(bots_.SetNotifyFailures(bot.ID, bot.OwnerPubkey, *notifyFailures), "failed to update bot");
  }
  return TRY_WRAP(GetBotByID(bot.ID, bot.OwnerPubkey), "failed to retrieve updated bot");
}

Status BotService::DeleteBot(int64_t id, std::string_view owner) {
  Bot bot = TRY(ownedBot(id, owner));
  TRY(bots_.Delete(id, owner));
  CloseUnlistedRelays();
  // The row is gone, so nothing reaches the key or the folders any more: a
  // key left behind would be a secret nobody uses, files nobody can see.
  (void)leftovers_.Remove({bot.ID, bot.Pubkey});
  return {};
}

Status BotService::UpdateBotConfig(int64_t id, std::string_view owner, const std::optional<PostConfig>& post,
                                   const std::optional<MediaConfig>& media) {
  TRY(ownedBot(id, owner));
  return bots_.UpdateSettings(id, post, media);
}

Result<std::vector<Relay>> BotService::GetBotRelays(int64_t id, std::string_view owner) {
  TRY(ownedBot(id, owner));
  return TRY_WRAP(bots_.Relays(id), "failed to get relays");
}

Result<std::vector<Relay>> BotService::PrepareRelays(std::vector<Relay> relays) const {
  if (relays.size() > opts_.maxRelaysPerBot) {
    return Fail(Error(kInvalidRelays, fmt::format("{}: more than {} relays", kInvalidRelays.text,
                                                  opts_.maxRelaysPerBot)));
  }
  for (Relay& r : relays) {
    auto url = nostr::relay::NormalizeRelayURL(r.URL);
    if (!url) return Fail(Error(kInvalidRelays, std::string(kInvalidRelays.text) + ": " + url.error().text()));
    r.URL = std::move(*url);
  }
  return relays;
}

Status BotService::UpdateBotRelays(int64_t id, std::string_view owner, const std::vector<Relay>& relays) {
  TRY(ownedBot(id, owner));
  TRY(bots_.ReplaceRelays(id, TRY(PrepareRelays(relays))));
  CloseUnlistedRelays();
  // Clients look the bot's relays up in its relay list: the new list goes
  // out to the new write relays, without holding up the answer.
  {
    MutexLock lock(listsMu_);
    QueuedList queued{id, std::string(owner)};
    if (std::find(queuedLists_.begin(), queuedLists_.end(), queued) == queuedLists_.end()) {
      queuedLists_.push_back(std::move(queued));
    }
  }
  listsCv_.notify_all();
  return {};
}

void BotService::CloseUnlistedRelays() {
  publisher_.CloseUnlisted([this] { return bots_.WriteRelayURLs(); });
}

std::vector<Status> BotService::ProbeRelays(const std::vector<models::Relay>& relays, const Context& ctx) const {
  std::vector<std::string> urls;
  for (const models::Relay& r : relays) urls.push_back(r.URL);
  return publisher_.Probe(urls, ctx);
}

Result<std::vector<nostr::relay::RelayResult>> BotService::PublishBotProfile(int64_t id, std::string_view owner) {
  Bot bot = TRY(ownedBot(id, owner));
  nostr::Event ev = TRY_WRAP(eventMgr_.CreateAndSignMetadataEvent(bot), "failed to create metadata event");
  auto outcomes = TRY_WRAP(publisher_.Publish(bot.Relays, ev), "failed to publish profile");
  auto accepted = TRY_WRAP(nostr::relay::AcceptedURLs(outcomes), "failed to publish profile");
  logger_.Info("Published profile to relays", {{"botID", id}, {"relays", accepted}});
  // Where to find the bot goes with its profile; the profile is out, so a
  // list that fails is a warning only.
  publishRelayList(id, bot.Pubkey, bot.Relays);
  // The Blossom server uploads go to first, then the mirrors that keep
  // copies (BUD-03: the most trusted first), each named by its base URL,
  // under which clients fetch /<sha256> (a stored upload URL ends in /upload).
  std::vector<std::string> servers;
  if (bot.MediaConfig) {
    const models::MediaConfig& media = *bot.MediaConfig;
    const bool usesBlossom = media.PrimaryService == "blossom" || media.FallbackService == "blossom";
    std::string own = !media.BlossomServerURL.empty() ? media.BlossomServerURL
                      : usesBlossom                    ? opts_.configuredBlossomURL
                                                       : std::string();
    while (own.ends_with('/')) own.pop_back();
    if (own.ends_with("/upload")) own.resize(own.size() - std::string_view("/upload").size());
    if (!own.empty()) servers.push_back(own);
    servers.insert(servers.end(), media.BlossomMirrors.begin(), media.BlossomMirrors.end());
  }
  if (!servers.empty()) {
    publishList(id, {"Published media server list to relays", "Failed to publish media server list"}, bot.Relays,
                eventMgr_.CreateAndSignServerListEvent(bot.Pubkey, servers));
  }
  return outcomes;
}

void BotService::publishRelayList(int64_t id, const std::string& pubkey, const std::vector<Relay>& relays) {
  publishList(id, {"Published relay list to relays", "Failed to publish relay list"}, relays,
              eventMgr_.CreateAndSignRelayListEvent(pubkey, relays));
}

void BotService::publishList(int64_t id, ListMessages messages, const std::vector<Relay>& relays,
                             const Result<nostr::Event>& ev) {
  if (!ev) {
    logger_.Warn(messages.failed, {{"botID", id}, ErrorField(ev.error())});
    return;
  }
  auto accepted = [&]() -> Result<std::vector<std::string>> {
    return nostr::relay::AcceptedURLs(TRY(publisher_.Publish(relays, *ev)));
  }();
  if (!accepted) {
    logger_.Warn(messages.failed, {{"botID", id}, ErrorField(accepted.error())});
    return;
  }
  logger_.Info(messages.published, {{"botID", id}, {"relays", *accepted}});
}

Result<std::string> BotService::GetPrivateKey(std::string_view pubkey) const {
  return keyStore_.GetPrivateKey(pubkey);
}

}  // namespace orvanta::api
