// POST /api/bots/:id/check: whether the bot's relays and media servers
// answer now, so that an owner can tell a wrong URL from a failing post.
// Every relay is opened and closed on a connection of its own; each media
// server is asked the way it would be before an upload (the NIP-96 server
// document, Blossom's HEAD /upload), with the bot's own URL or the
// configured server, exactly as an upload would choose. Everything runs at
// once and the whole is bounded by media::upload::kProbeTimeout.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/bot_service.h"
#include "api/handler_util.h"
#include "api/routes.h"
#include "media/upload/uploaders.h"

namespace orvanta::api {
namespace {

using OJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

struct MediaTarget {
  std::string role;  // "primary" or "fallback"
  std::string service;
  std::string botURL;
};

// The servers an upload of the bot would try, in order, each service once.
std::vector<MediaTarget> mediaTargets(const models::MediaConfig& media) {
  std::vector<MediaTarget> out;
  auto add = [&](std::string role, const std::string& service) {
    if (service.empty()) return;
    for (const MediaTarget& t : out) {
      if (t.service == service) return;
    }
    out.push_back({std::move(role), service, service == "blossom" ? media.BlossomServerURL : media.Nip94ServerURL});
  };
  add("primary", media.PrimaryService);
  add("fallback", media.FallbackService);
  return out;
}

}  // namespace

void API::checkBot(http::RequestContext& c) const {
  auto id = botIDParam(c, "id");
  if (!id) return;
  auto bot = ownedBotOr404(c, *id);
  if (!bot) return;
  auto relays = botService_.GetBotRelays(*id, ownerOf(c));
  if (!relays) {
    failInternal(c, logger_, "Failed to get bot relays", *id, relays.error(), "Failed to get relays");
    return;
  }

  const Context ctx = Context::Background().WithTimeout(media::upload::kProbeTimeout);
  const auto start = SteadyClock::now();
  std::vector<MediaTarget> targets = bot->MediaConfig ? mediaTargets(*bot->MediaConfig) : std::vector<MediaTarget>{};
  struct Probed {
    Result<media::upload::ProbeAnswer> answer;
    int64_t ms;
  };
  std::vector<std::future<Probed>> media;
  for (const MediaTarget& t : targets) {
    media.push_back(std::async(std::launch::async, [&, t] {
      auto uploader = uploaders_.ForBot(t.service, t.botURL);
      auto answer = uploader->Probe(bot->Pubkey, ctx);
      return Probed{std::move(answer), millisSince(start)};
    }));
  }
  const std::vector<Status> reached = botService_.ProbeRelays(*relays, ctx);

  OJson out = {{"relays", OJson::array()}, {"media_servers", OJson::array()}};
  for (size_t i = 0; i < relays->size(); ++i) {
    const models::Relay& r = (*relays)[i];
    OJson item = {{"url", r.URL}, {"read", r.Read}, {"write", r.Write}, {"ok", reached[i].has_value()}};
    if (!reached[i]) item["error"] = answerText(reached[i].error());
    out["relays"].push_back(std::move(item));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    Probed p = media[i].get();
    OJson item = {{"role", targets[i].role}, {"service", targets[i].service}};
    if (p.answer) {
      item["url"] = p.answer->url;
      item["ok"] = p.answer->ready;
      item["status"] = p.answer->status;
      if (!p.answer->ready) {
        item["error"] = p.answer->reason.empty() ? "answered " + std::to_string(p.answer->status) : p.answer->reason;
      }
    } else {
      item["ok"] = false;
      item["error"] = answerText(p.answer.error());
    }
    item["ms"] = p.ms;
    out["media_servers"].push_back(std::move(item));
  }
  c.JSON(200, out);
}

}  // namespace orvanta::api
