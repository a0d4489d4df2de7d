#include "api/bot_service.h"

#include "crypto/keys.h"
#include "db/db.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"

namespace orvanta::api {
namespace {

using models::Bot;
using models::MediaConfig;
using models::PostConfig;
using models::Relay;

constexpr std::string_view kInsertRelay = "INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)";

// Begins a write transaction: "failed to start transaction: %w".
Result<db::Tx> beginWrite(db::DB& db) { return TRY_WRAP(db.Begin(), "failed to start transaction"); }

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
                       const posting::Publisher& publisher, Logger& logger)
    : db_(db), keyStore_(keyStore), eventMgr_(eventMgr), publisher_(publisher), logger_(logger) {}

Status BotService::loadBotRelatedData(db::Executor& db, Bot& bot) {
  auto post = db.QueryOne<PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {bot.ID});
  if (!post) return Fail(post.error().wrap("failed to load post config"));
  bot.PostConfig = std::move(*post);
  auto media = db.QueryOne<MediaConfig>("SELECT * FROM media_config WHERE bot_id = ?", {bot.ID});
  if (!media) return Fail(media.error().wrap("failed to load media config"));
  bot.MediaConfig = std::move(*media);
  auto relays = db.QueryAll<Relay>("SELECT * FROM relays WHERE bot_id = ? ORDER BY id", {bot.ID});
  if (!relays) return Fail(relays.error().wrap("failed to load relays"));
  bot.Relays = std::move(*relays);
  return {};
}

Result<Bot> BotService::GetBotByID(int64_t id, std::string_view owner) {
  // One read transaction for the four reads: one consistent view, and one
  // connection taken from the pool instead of four.
  auto tx = TRY_WRAP(db_.BeginRead(), "failed to get bot");
  Bot bot = TRY_WRAP(tx.QueryOne<Bot>("SELECT b.* FROM bots b WHERE b.id = ? AND b.owner_pubkey = ?", {id, owner}),
                     "failed to get bot");
  TRY_WRAP(loadBotRelatedData(tx, bot), "failed to load related data");
  return bot;
}

Result<Bot> BotService::ownedBot(int64_t id, std::string_view owner) {
  return TRY_WRAP(GetBotByID(id, owner), "bot not found or not owned by user");
}

Result<std::vector<Bot>> BotService::ListUserBots(std::string_view owner) {
  // One read transaction for the whole list, as for one bot: one connection
  // for all the reads, and one consistent view.
  auto tx = TRY_WRAP(db_.BeginRead(), "failed to list bots");
  auto bots = TRY_WRAP(
      tx.QueryAll<Bot>("SELECT b.* FROM bots b WHERE b.owner_pubkey = ? ORDER BY b.created_at DESC", {owner}),
      "failed to list bots");
  for (Bot& bot : bots) {
    if (auto st = loadBotRelatedData(tx, bot); !st) {
      logger_.Warn("Failed to load related data for bot", {{"botID", bot.ID}, ErrorField(st.error())});
    }
  }
  return bots;
}

Result<Bot> BotService::CreateBot(Bot bot) {
  // Logs an error entry and returns the wrapped error: every failure of
  // CreateBot is logged where it happens.
  auto fail = [this](std::string_view msg, std::string_view context, const Error& cause) {
    logger_.Error(msg, {ErrorField(cause)});
    return Fail(cause.wrap(context));
  };

  auto began = db_.Begin();
  if (!began) return fail("Failed to start transaction", "failed to start transaction", began.error());
  db::Tx tx = std::move(*began);  // rolls back on every way out unless committed

  const std::string key = bot.EncryptedPrivkey;
  const std::string keyType = PrivkeyType(key);
  logger_.Info("Creating new bot", {{"name", bot.Name}, {"privkey_type", keyType}});

  if (bot.Pubkey.empty() && key.empty()) {
    logger_.Info("Generating new keypair");
    auto pair = keyStore_.GenerateKey();
    if (!pair) return fail("Failed to generate keypair", "failed to generate keypair", pair.error());
    bot.Pubkey = pair->first;
    logger_.Info("Generated keypair successfully", {{"pubkey", bot.Pubkey}});
  } else if (key.empty()) {
    logger_.Error("Missing key information", {{"has_pubkey", true}, {"has_privkey", false}});
    return Fail("either provide both pubkey and privkey or none for auto-generation");
  } else {
    if (bot.Pubkey.empty()) {
      logger_.Info("Deriving pubkey from provided privkey", {{"key_type", keyType}});
      std::string hex = key;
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
    logger_.Debug("Importing keypair to keystore");
    if (auto st = keyStore_.AddKey(bot.Pubkey, key); !st) {
      return fail("Failed to import keypair", "failed to import keypair", st.error());
    }
    logger_.Debug("Successfully imported keypair to keystore");
  }

  // The row keeps the key store's sealed text, never the key itself.
  bot.CreatedAt = models::Timestamp::Now();
  auto sealed = keyStore_.GetEncryptedKey(bot.Pubkey);
  if (!sealed) return fail("Failed to get encrypted key", "failed to get encrypted key", sealed.error());
  bot.EncryptedPrivkey = std::move(*sealed);

  auto inserted = tx.Exec(
      "INSERT INTO bots ( pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
      "profile_picture, banner, created_at, owner_pubkey ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {bot.Pubkey, bot.EncryptedPrivkey, bot.Name, bot.DisplayName, bot.Bio, bot.Nip05, bot.ZapAddress,
       bot.ProfilePicture, bot.Banner, bot.CreatedAt, bot.OwnerPubkey});
  if (!inserted) {
    // The one constraint a new bot row can break is the unique public key.
    if (inserted.error().is(db::kConstraint)) {
      logger_.Error("Failed to insert bot", {ErrorField(inserted.error())});
      return Fail(Error(kBotKeyExists).wrap("failed to insert bot"));
    }
    return fail("Failed to insert bot", "failed to insert bot", inserted.error());
  }
  bot.ID = inserted->LastInsertID;

  PostConfig post;
  post.BotID = bot.ID;
  post.Hashtags = "[]";
  post.IntervalMinutes = 60;
  if (auto st = tx.Exec("INSERT INTO post_config ( bot_id, hashtags, interval_minutes, post_template, enabled ) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {post.BotID, post.Hashtags, post.IntervalMinutes, post.PostTemplate, post.Enabled});
      !st) {
    return fail("Failed to insert post config", "failed to insert post config", st.error());
  }

  MediaConfig media;
  media.BotID = bot.ID;
  media.PrimaryService = "nip94";
  media.FallbackService = "blossom";
  if (auto st = tx.Exec("INSERT INTO media_config ( bot_id, primary_service, fallback_service, nip94_server_url, "
                        "blossom_server_url ) VALUES (?, ?, ?, ?, ?)",
                        {media.BotID, media.PrimaryService, media.FallbackService, media.Nip94ServerURL,
                         media.BlossomServerURL});
      !st) {
    return fail("Failed to insert media config", "failed to insert media config", st.error());
  }

  std::vector<Relay> relays;
  for (std::string_view url : kDefaultRelays) {
    if (auto st = tx.Exec(kInsertRelay, {bot.ID, url, true, true}); !st) {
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

  bot.PostConfig = std::move(post);
  bot.MediaConfig = std::move(media);
  bot.Relays = std::move(relays);
  logger_.Info("Bot created successfully", {{"id", bot.ID}, {"name", bot.Name}, {"pubkey", bot.Pubkey}});
  return bot;
}

Result<Bot> BotService::UpdateBot(const Bot& bot) {
  TRY(ownedBot(bot.ID, bot.OwnerPubkey));
  TRY_WRAP(db_.Exec("UPDATE bots SET name = ?, display_name = ?, bio = ?, nip05 = ?, zap_address = ?, "
                    "profile_picture = ?, banner = ? WHERE id = ? AND owner_pubkey = ?",
                    {bot.Name, bot.DisplayName, bot.Bio, bot.Nip05, bot.ZapAddress, bot.ProfilePicture, bot.Banner,
                     bot.ID, bot.OwnerPubkey}),
           "failed to update bot");
  return TRY_WRAP(GetBotByID(bot.ID, bot.OwnerPubkey), "failed to retrieve updated bot");
}

Status BotService::DeleteBot(int64_t id, std::string_view owner) {
  TRY(ownedBot(id, owner));
  db::Tx tx = TRY(beginWrite(db_));
  TRY_WRAP(tx.Exec("DELETE FROM bots WHERE id = ? AND owner_pubkey = ?", {id, owner}), "failed to delete bot");
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return {};
}

Status BotService::UpdateBotConfig(int64_t id, std::string_view owner, const std::optional<PostConfig>& post,
                                   const std::optional<MediaConfig>& media) {
  TRY(ownedBot(id, owner));
  db::Tx tx = TRY(beginWrite(db_));
  if (post) {
    TRY_WRAP(tx.Exec("UPDATE post_config SET hashtags = ?, interval_minutes = ?, post_template = ?, enabled = ? "
                     "WHERE bot_id = ?",
                     {post->Hashtags, post->IntervalMinutes, post->PostTemplate, post->Enabled, id}),
             "failed to update post config");
  }
  if (media) {
    TRY_WRAP(tx.Exec("UPDATE media_config SET primary_service = ?, fallback_service = ?, nip94_server_url = ?, "
                     "blossom_server_url = ? WHERE bot_id = ?",
                     {media->PrimaryService, media->FallbackService, media->Nip94ServerURL, media->BlossomServerURL,
                      id}),
             "failed to update media config");
  }
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return {};
}

Result<std::vector<Relay>> BotService::GetBotRelays(int64_t id, std::string_view owner) {
  TRY(ownedBot(id, owner));
  return TRY_WRAP(db_.QueryAll<Relay>("SELECT id, bot_id, url, read, write FROM relays WHERE bot_id = ? ORDER BY id",
                                      {id}),
                  "failed to get relays");
}

Status BotService::UpdateBotRelays(int64_t id, std::string_view owner, const std::vector<Relay>& relays) {
  TRY(ownedBot(id, owner));
  db::Tx tx = TRY(beginWrite(db_));
  TRY_WRAP(tx.Exec("DELETE FROM relays WHERE bot_id = ?", {id}), "failed to delete existing relays");
  for (const Relay& r : relays) {
    TRY_WRAP(tx.Exec(kInsertRelay, {id, r.URL, r.Read, r.Write}), "failed to insert relay");
  }
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return {};
}

Status BotService::PublishBotProfile(int64_t id, std::string_view owner) {
  Bot bot = TRY(ownedBot(id, owner));
  nostr::Event ev = TRY_WRAP(eventMgr_.CreateAndSignMetadataEvent(bot), "failed to create metadata event");
  auto outcomes = TRY_WRAP(publisher_.Publish(bot.Relays, ev), "failed to publish profile");
  auto accepted = TRY_WRAP(nostr::relay::AcceptedURLs(outcomes), "failed to publish profile");
  logger_.Info("Published profile to relays", {{"botID", id}, {"relays", accepted}});
  return {};
}

Result<std::string> BotService::GetPrivateKey(std::string_view pubkey) const {
  return keyStore_.GetPrivateKey(pubkey);
}

}  // namespace orvanta::api
