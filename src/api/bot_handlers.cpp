// The handlers under /api/bots: list, create, read, update and delete bots,
// their settings and relay lists, profile publishing, run-now and the
// enable/disable switches. No answer carries a private key: bots are written
// as models::BotView, which has no key field.
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "api/bot_service.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "media/upload/mirrors.h"
#include "models/bot.h"
#include "scheduler/post_rule.h"
#include "scheduler/scheduler.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;
using models::Bot;

OJson botJSON(Bot bot) { return models::ToJSON(models::BotView::Of(std::move(bot))); }

// A list of records, or null when it is empty.
template <class T>
OJson listJSON(const std::vector<T>& items) {
  OJson out = nullptr;
  for (const T& item : items) out.push_back(models::ToJSON(item));
  return out;
}

OJson botListJSON(const std::vector<Bot>& bots) {
  OJson out = nullptr;
  for (const Bot& bot : bots) out.push_back(botJSON(bot));
  return out;
}

// {"media_config": …, "post_config": …}: keys in ascending order, each
// record in field order; a record that is absent is null.
OJson configJSON(const Bot& bot) {
  OJson out = OJson::object();
  out["media_config"] = bot.MediaConfig ? models::ToJSON(*bot.MediaConfig) : OJson(nullptr);
  out["post_config"] = bot.PostConfig ? models::ToJSON(*bot.PostConfig) : OJson(nullptr);
  return out;
}

// The decoder's message without the piece of input the JSON parser quotes
// ("; last read: '...'"): in a malformed creation body that piece can be the
// private key, which must reach neither the log nor an answer.
std::string withoutQuotedInput(std::string text) {
  if (auto at = text.find("; last read: "); at != std::string::npos) text.erase(at);
  return text;
}

struct ConfigRequest {
  std::optional<models::PostConfig> post;
  std::optional<models::MediaConfig> media;
};

// The settings request: an object whose "post_config" and "media_config"
// count as not given when absent or null. Mirror servers are stored in
// their normal form; a list that cannot be is refused like any bad data.
Status decodeConfigRequest(const std::string& body, ConfigRequest* out) {
  OJson j = TRY(ParseJSON(body));
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail("settings request is not an object");
  if (const OJson* post = models::FindMember(j, "post_config"); post != nullptr && !post->is_null()) {
    models::PostConfig pc;
    TRY(models::FromJSON(*post, &pc));
    out->post = std::move(pc);
  }
  if (const OJson* media = models::FindMember(j, "media_config"); media != nullptr && !media->is_null()) {
    models::MediaConfig mc;
    TRY(models::FromJSON(*media, &mc));
    mc.BlossomMirrors = TRY(media::upload::PrepareMirrorURLs(mc.BlossomMirrors));
    out->media = std::move(mc);
  }
  return {};
}

// A JSON array of relays; a null element is refused rather than read as an
// empty relay, so a malformed list never stores a row with no URL.
Status decodeRelays(const std::string& body, std::vector<models::Relay>* out) {
  OJson j = TRY(ParseJSON(body));
  if (!j.is_array()) return Fail("relay list is not an array");
  for (const OJson& e : j) {
    if (e.is_null()) return Fail("relay list holds null");
  }
  return models::FromJSON(j, out);
}

}  // namespace

std::optional<models::Bot> API::ownedBotOr404(http::RequestContext& c, int64_t id) const {
  auto bot = botService_.GetBotByID(id, ownerOf(c));
  if (!bot) {
    c.JSON(404, errorBody("Bot not found"));
    return std::nullopt;
  }
  return std::move(*bot);
}

void API::listBots(http::RequestContext& c) const {
  auto bots = botService_.ListUserBots(ownerOf(c));
  if (!bots) {
    failInternal(c, logger_, "Failed to list bots", bots.error(), "Failed to list bots");
    return;
  }
  c.JSON(200, botListJSON(*bots));
}

void API::createBot(http::RequestContext& c) const {
  const std::string owner = ownerOf(c);
  logger_.Info("Bot creation request received", {{"owner_pubkey", owner}});
  Bot bot;
  auto parsed = ParseJSON(c.Body());
  Status decoded = parsed ? models::FromJSON(*parsed, &bot) : Status(Fail(parsed.error()));
  if (!decoded) {
    const std::string reason = withoutQuotedInput(decoded.error().text());
    logger_.Error("Invalid bot data", {{"error", reason}});
    c.JSON(400, errorBody("Invalid bot data: " + reason));
    return;
  }
  logger_.Info("Received bot creation data", {{"name", bot.Name},
                                              {"display_name", bot.DisplayName},
                                              {"has_privkey", !bot.EncryptedPrivkey.empty()},
                                              {"has_pubkey", !bot.Pubkey.empty()}});
  // Only the profile fields and the two keys come from the body; the body
  // names the private key "encrypted_privkey".
  models::NewBot request;
  request.Pubkey = std::move(bot.Pubkey);
  if (!bot.EncryptedPrivkey.empty()) request.PrivateKey = std::move(bot.EncryptedPrivkey);
  request.Name = std::move(bot.Name);
  request.DisplayName = std::move(bot.DisplayName);
  request.Bio = std::move(bot.Bio);
  request.Nip05 = std::move(bot.Nip05);
  request.ZapAddress = std::move(bot.ZapAddress);
  request.ProfilePicture = std::move(bot.ProfilePicture);
  request.Banner = std::move(bot.Banner);
  request.Website = std::move(bot.Website);
  request.OwnerPubkey = owner;
  auto created = botService_.CreateBot(request, maxBotsPerOwner_);
  if (!created && created.error().is(kBotLimitReached)) {
    logger_.Warn("Bot limit reached", {{"owner_pubkey", owner}, {"limit", maxBotsPerOwner_}});
    c.JSON(403, errorBody(fmt::format("Bot limit reached: an owner may have at most {} bots", maxBotsPerOwner_)));
    return;
  }
  if (!created) {
    failInternal(c, logger_, "Failed to create bot", created.error(), answerText(created.error()));
    return;
  }
  logger_.Info("Bot created successfully", {{"bot_id", created->ID}, {"name", created->Name}});
  c.JSON(201, botJSON(std::move(*created)));
}

void API::getBot(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  c.Data(200, http::kJSONContentType, models::MarshalBotJSON(models::BotView::Of(std::move(*bot))));
}

void API::updateBot(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  Bot bot;
  auto parsed = ParseJSON(c.Body());
  if (!parsed || !models::FromJSON(*parsed, &bot)) {
    c.JSON(400, errorBody("Invalid bot data"));
    return;
  }
  bot.ID = *id;
  bot.OwnerPubkey = ownerOf(c);
  // Left as it is unless the body names it.
  std::optional<bool> notify;
  if (const OJson* m = models::FindMember(*parsed, "notify_failures"); m != nullptr && !m->is_null()) {
    notify = bot.NotifyFailures;
  }
  auto updated = botService_.UpdateBot(bot, notify);
  if (!updated) {
    failInternal(c, logger_, "Failed to update bot", updated.error(), "Failed to update bot");
    return;
  }
  c.JSON(200, botJSON(std::move(*updated)));
}

void API::deleteBot(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  if (auto st = botService_.DeleteBot(*id, ownerOf(c)); !st) {
    failInternal(c, logger_, "Failed to delete bot", st.error(), "Failed to delete bot");
    return;
  }
  // A deleted bot must never post again: its job would keep the old row's data.
  scheduler_.UnscheduleBot(*id);
  recentUploads_.Forget(*id);
  c.Empty(204);
}

void API::getBotConfig(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  c.JSON(200, configJSON(*bot));
}

void API::updateBotConfig(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  ConfigRequest req;
  Status decoded = decodeConfigRequest(c.Body(), &req);
  if (decoded && req.post) decoded = scheduler::CheckSchedule(*req.post);
  if (!decoded) {
    // A posting setting out of its range names its reason; any other fault
    // of the body answers as it always has.
    const bool reasoned = decoded.error().is(models::kInvalidPostSetting);
    c.JSON(400, errorBody(reasoned ? "Invalid config data: " + decoded.error().text() : "Invalid config data"));
    return;
  }
  const std::string owner = ownerOf(c);
  if (auto st = botService_.UpdateBotConfig(*id, owner, req.post, req.media); !st) {
    failInternal(c, logger_, "Failed to update bot config", st.error(), "Failed to update config");
    return;
  }
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  if (req.post) {
    if (req.post->Enabled) {
      if (auto st = scheduler_.UpdateBotSchedule(*bot); !st) {
        logger_.Error("Failed to update bot schedule", {{"botID", *id}, ErrorField(st.error())});
      }
    } else {
      scheduler_.UnscheduleBot(*id);
    }
  }
  c.JSON(200, configJSON(*bot));
}

void API::getBotRelays(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto relays = botService_.GetBotRelays(*id, ownerOf(c));
  if (!relays) {
    failInternal(c, logger_, "Failed to get bot relays", relays.error(), "Failed to get relays");
    return;
  }
  c.JSON(200, listJSON(*relays));
}

void API::updateBotRelays(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  std::vector<models::Relay> decoded;
  if (!decodeRelays(c.Body(), &decoded)) {
    c.JSON(400, errorBody("Invalid relay data"));
    return;
  }
  // Stored normalised, so that one relay is one connection of the pool.
  auto relays = botService_.PrepareRelays(std::move(decoded));
  if (!relays) {
    c.JSON(400, errorBody("Invalid relay data"));
    return;
  }
  const std::string owner = ownerOf(c);
  if (auto st = botService_.UpdateBotRelays(*id, owner, *relays); !st) {
    failInternal(c, logger_, "Failed to update bot relays", st.error(), "Failed to update relays");
    return;
  }
  auto stored = botService_.GetBotRelays(*id, owner);
  if (!stored) {
    failInternal(c, logger_, "Failed to get updated bot relays", stored.error(), "Failed to get updated relays");
    return;
  }
  c.JSON(200, listJSON(*stored));
}

void API::publishBotProfile(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto receipts = botService_.PublishBotProfile(*id, ownerOf(c));
  if (!receipts) {
    failInternal(c, logger_, "Failed to publish bot profile", receipts.error(), "Failed to publish profile");
    return;
  }
  if (c.Query("receipts") != "true") {
    c.JSON(200, messageBody("Profile published successfully"));
    return;
  }
  // Asked for: each write relay's receipt, as the history keeps a post's, so
  // that the owner sees a refusal beside the relays that took the profile.
  OJson relays = OJson::array();
  for (const auto& r : *receipts) relays.push_back({{"url", r.url}, {"accepted", r.accepted}, {"message", r.message}});
  OJson answer = {{"message", "Profile published successfully"}, {"relays", std::move(relays)}};
  c.JSON(200, answer);
}

void API::runBotNow(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  if (!ownedBotOr404(c, *id)) return;
  auto file = runFileOf(c, *id);
  if (!file) return;
  // A run that throws fails RunNow like any other failure (the scheduler's
  // guard turns the exception into its error).
  if (auto ran = scheduler_.RunNow(*id, std::move(*file)); !ran) {
    failInternal(c, logger_, "Failed to run bot now", ran.error(), "Failed to run bot");
    return;
  }
  c.JSON(200, messageBody("Bot is running"));
}

std::optional<Bot> API::storeEnabled(http::RequestContext& c, bool enabled) const {
  auto id = botIDParam(c, "id");
  if (!id) return std::nullopt;
  const std::string owner = ownerOf(c);
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return std::nullopt;
  // The other posting columns are written back as loaded.
  bot->PostConfig->Enabled = enabled;
  if (auto st = botService_.UpdateBotConfig(*id, owner, bot->PostConfig, std::nullopt); !st) {
    const char* what = enabled ? "Failed to enable bot" : "Failed to disable bot";
    failInternal(c, logger_, what, st.error(), what);
    return std::nullopt;
  }
  return std::move(*bot);
}

// In both switches the stored setting is written first and the schedule
// changed second.
void API::enableBot(http::RequestContext& c) const {
  auto bot = storeEnabled(c, true);
  if (!bot) return;
  if (auto st = scheduler_.ScheduleBot(*bot); !st) {
    logger_.Error("Failed to schedule bot", {{"botID", bot->ID}, ErrorField(st.error())});
  }
  c.JSON(200, messageBody("Bot enabled"));
}

void API::disableBot(http::RequestContext& c) const {
  auto bot = storeEnabled(c, false);
  if (!bot) return;
  scheduler_.UnscheduleBot(bot->ID);
  c.JSON(200, messageBody("Bot disabled"));
}

}  // namespace orvanta::api
