#include "api/routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/bot_service.h"
#include "api/content_files.h"
#include "api/handler_util.h"
#include "auth/auth.h"
#include "common/json.h"
#include "common/strings.h"
#include "db/db.h"
#include "metrics/families.h"
#include "models/bot.h"
#include "scheduler/scheduler.h"

namespace orvanta::api {
namespace {

using Json = nlohmann::json;

// A login body is a few hundred bytes of JSON; the engine refuses more
// than this (413) before the handler runs.
constexpr size_t kMaxLoginBodyBytes = 64 << 10;

// A required string member of a JSON request body: present (keys match
// without regard to case), a string, and not empty.
bool requiredString(const nlohmann::ordered_json& body, std::string_view key, std::string* out) {
  const auto* member = models::FindMember(body, key);
  if (member == nullptr || !member->is_string()) return false;
  *out = member->get<std::string>();
  return !out->empty();
}

// The plain form of a login body: an object of string members, each name
// once, in which pubkey, signature and event appear with exactly those names
// and are not empty. false wherever the full parse might read the body
// otherwise (names that match only without regard to case, a member twice,
// other types, escapes JSONScanner declines); login then takes that path.
bool scanLoginBody(std::string_view text, std::string* pubkey, std::string* signature, std::string* event) {
  JSONScanner in(text);
  if (!in.Consume('{')) return false;
  std::string key, other;
  unsigned seen = 0;
  for (bool first = true; !in.Consume('}'); first = false) {
    if ((!first && !in.Consume(',')) || !in.ReadString(key) || !in.Consume(':')) return false;
    std::string* out = &other;
    unsigned bit = 0;
    if (key == "pubkey") {
      out = pubkey, bit = 1;
    } else if (key == "signature") {
      out = signature, bit = 2;
    } else if (key == "event") {
      out = event, bit = 4;
    } else if (EqualFold(key, "pubkey") || EqualFold(key, "signature") || EqualFold(key, "event")) {
      return false;
    }
    if ((seen & bit) != 0 || !in.ReadString(*out)) return false;
    seen |= bit;
  }
  return in.AtEnd() && seen == 7 && !pubkey->empty() && !signature->empty() && !event->empty();
}

// The most workers that requests waiting on remote peers may hold: a quarter
// of them stay for everything else, so that one owner's stalled media
// server, or many owners', can not keep another owner's reads waiting.
size_t outboundCeiling(size_t maxWorkers) { return std::max<size_t>(1, maxWorkers - maxWorkers / 4); }

http::ServerOptions observedBy(http::ServerOptions options, http::RequestObserver* observer) {
  options.observer = observer;
  return options;
}

constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::unique_ptr<API> API::NewAPI(Logger& logger, BotService& botService, auth::Service& authService,
                                 scheduler::Scheduler& scheduler, history::History& history,
                                 const media::upload::Uploaders& uploaders, std::string webRoot,
                                 uint64_t maxUploadBytes, http::ServerOptions serverOptions, OwnerLimits limits,
                                 bool serveMetrics) {
  std::unique_ptr<API> api(new API(logger, botService, authService, scheduler, history, uploaders,
                                   std::move(webRoot), maxUploadBytes, std::move(serverOptions), limits,
                                   serveMetrics));
  api->setupRoutes();
  return api;
}

API::API(Logger& logger, BotService& botService, auth::Service& authService, scheduler::Scheduler& scheduler,
         history::History& history, const media::upload::Uploaders& uploaders, std::string webRoot,
         uint64_t maxUploadBytes, http::ServerOptions serverOptions, OwnerLimits limits, bool serveMetrics)
    : logger_(logger),
      botService_(botService),
      authService_(authService),
      scheduler_(scheduler),
      history_(history),
      uploaders_(uploaders),
      webRoot_(std::move(webRoot)),
      maxUploadBytes_(maxUploadBytes),
      maxBotsPerOwner_(limits.BotsPerOwner),
      serveMetrics_(serveMetrics),
      outbound_(limits.OutboundPerOwner, std::min(limits.OutboundTotal, outboundCeiling(serverOptions.max_workers))),
      contentQuota_(limits.ContentBytesPerOwner),
      mediaPrep_(logger),
      server_(observedBy(std::move(serverOptions), serveMetrics ? &requestMetrics_ : nullptr)) {
}

Status API::Run(std::string_view address, std::string_view openURL) {
  if (size_t n = RemoveUploadLeftovers(scheduler_.GetContentDir()); n > 0) {
    logger_.Info("Removed unfinished uploads", {{"files", n}});
  }
  const uint16_t port = TRY(server_.Listen(address));
  const std::string url = openURL.empty() ? "http://localhost:" + std::to_string(port) + "/" : std::string(openURL);
  server_.Announce("Open " + url + " in a browser with a Nostr signer extension (NIP-07) to sign in");
  server_.Serve();
  return {};
}

void API::setupRoutes() {
  http::Router& r = server_.Routes();
  auto bind = [this](void (API::*handler)(http::RequestContext&) const) {
    return [this, handler](http::RequestContext& c) { (this->*handler)(c); };
  };
  auto auth = bind(&API::requireAuth);
  // Routes that wait on a media server or relays in the owner's name.
  auto outbound = bind(&API::admitOutbound);

  // Reads (and, on a shared store, the record of a used login event) run on
  // the I/O thread only when the store never makes them wait (SQLite: a read
  // in WAL mode never waits for a writer, and the pool opens a connection
  // rather than wait for one; docs/http.md, "Inline database reads").
  // PostgreSQL's cross the network and may wait for a connection, so they go
  // to the workers.
  const bool inlineReads = botService_.Database().ReadsNeverWait();
  r.GET("/health", bind(&API::healthCheck)).Name("healthCheck").Inline();
  // Unauthenticated: it may not make the server hold more than a login needs.
  r.POST("/api/auth/login", bind(&API::login)).Name("login").MaxBody(kMaxLoginBodyBytes).Inline(inlineReads);
  r.GET("/api/auth/verify", auth, bind(&API::verifyAuth)).Name("verifyAuth").Inline();

  auto bots = r.Group("/api/bots", auth);
  bots.GET("", bind(&API::listBots)).Name("listBots");
  bots.POST("", bind(&API::createBot)).Name("createBot");
  // The owned reads of one bot (see inlineReads above).
  bots.GET("/:id", bind(&API::getBot)).Name("getBot").Inline(inlineReads);
  bots.PUT("/:id", bind(&API::updateBot)).Name("updateBot");
  bots.DELETE("/:id", bind(&API::deleteBot)).Name("deleteBot");
  bots.GET("/:id/config", bind(&API::getBotConfig)).Name("getBotConfig").Inline(inlineReads);
  bots.PUT("/:id/config", bind(&API::updateBotConfig)).Name("updateBotConfig");
  bots.GET("/:id/relays", bind(&API::getBotRelays)).Name("getBotRelays").Inline(inlineReads);
  bots.PUT("/:id/relays", bind(&API::updateBotRelays)).Name("updateBotRelays");
  bots.POST("/:id/profile/publish", outbound, bind(&API::publishBotProfile)).Name("publishBotProfile");
  bots.POST("/:id/run", outbound, bind(&API::runBotNow)).Name("runBotNow");
  bots.POST("/:id/enable", bind(&API::enableBot)).Name("enableBot");
  bots.POST("/:id/disable", bind(&API::disableBot)).Name("disableBot");
  bots.GET("/:id/posts", bind(&API::listBotPosts)).Name("listBotPosts");
  bots.POST("/:id/post", outbound, bind(&API::createManualPost)).Name("createManualPost");
  bots.POST("/:id/check", outbound, bind(&API::checkBot)).Name("checkBot");
  bots.GET("/:id/queue", bind(&API::getBotQueue)).Name("getBotQueue");
  bots.POST("/:id/queue/next", bind(&API::pinNextFile)).Name("pinNextFile");

  auto content = r.Group("/api/content", auth);
  content.GET("/:botId", bind(&API::listBotContent)).Name("listBotContent");
  // Uploads stream to disk under their own size limit.
  content.POST("/:botId/upload", bind(&API::uploadContent)).Name("uploadContent").StreamBody();
  content.DELETE("/:botId/:filename", bind(&API::deleteContent)).Name("deleteContent");
  content.POST("/:botId/uploadToMediaServer", outbound, bind(&API::uploadToMediaServer)).Name("uploadToMediaServer");
  content.GET("/:botId/details", bind(&API::listContentDetails)).Name("listContentDetails");
  content.GET("/:botId/file/:filename", bind(&API::serveContentFile)).Name("serveContentFile");
  content.PUT("/:botId/:filename/caption", bind(&API::setCaption)).Name("setCaption");
  content.GET("/:botId/archive", bind(&API::listArchive)).Name("listArchive");
  content.GET("/:botId/archive/file/:filename", bind(&API::serveArchiveFile)).Name("serveArchiveFile");
  content.POST("/:botId/archive/:filename/requeue", bind(&API::requeueArchived)).Name("requeueArchived");

  auto stats = r.Group("/api/stats", auth);
  stats.GET("", bind(&API::getStats)).Name("getStats");
  stats.GET("/:botId", bind(&API::getBotStats)).Name("getBotStats");

  r.StaticFile("/", webRoot_ + "/index.html");
  r.StaticFile("/content.html", webRoot_ + "/content.html");
  r.Static("/assets", webRoot_ + "/assets");
  // The front end's own paths load the front end.
  std::string index = webRoot_ + "/index.html";
  r.NoRoute([index](http::RequestContext& c) { c.File(index); }).Name("fallback");

  if (serveMetrics_) {
    // For the operator's scraper, without sign-in: whoever turns it on keeps
    // the port to loopback or the proxy's network.
    r.GET("/metrics", bind(&API::serveMetrics)).Name("metrics").Inline();
    metrics::RegisterFamilies();
    requestMetrics_.Index(r);
  }
}

void API::requireAuth(http::RequestContext& c) const {
  std::string_view header = c.Header("Authorization");
  if (header.empty()) {
    c.AbortWithStatusJSON(401, errorBody("Authentication required"));
    return;
  }
  auto pubkey = authService_.VerifyToken(header);
  if (!pubkey) {
    c.AbortWithStatusJSON(401, errorBody("Invalid authentication token"));
    return;
  }
  c.Set(std::string(kPubkeyKey), std::move(*pubkey));
}

void API::admitOutbound(http::RequestContext& c) const {
  auto slot = outbound_.TryAcquire(ownerOf(c));
  if (!slot) {
    c.AbortWithStatusJSON(429, errorBody("Too many requests in progress"));
    return;
  }
  c.Next();
}

void API::login(http::RequestContext& c) const {
  std::string pubkey, signature, event;
  if (!scanLoginBody(c.Body(), &pubkey, &signature, &event)) {
    auto body = ParseJSON(c.Body());
    if (!body || !body->is_object() || !requiredString(*body, "pubkey", &pubkey) ||
        !requiredString(*body, "signature", &signature) || !requiredString(*body, "event", &event)) {
      c.JSON(400, errorBody("Invalid request"));
      return;
    }
  }
  // The login event must name this very request (NIP-98): its URL as the
  // browser reached it.
  auth::LoginTarget target{std::string(c.Header("Host")), std::string(c.Target())};
  auto token = authService_.Login(pubkey, signature, event, target);
  if (!token) {
    c.JSON(401, errorBody(answerText(token.error())));
    return;
  }
  // A token is Base64, which JSON writes as it is.
  std::string answer = R"({"token":")";
  answer += *token;
  answer += R"("})";
  c.Data(200, http::kJSONContentType, std::move(answer));
}

void API::verifyAuth(http::RequestContext& c) const {
  c.JSON(200, Json{{"pubkey", c.GetString(kPubkeyKey)}});
}

void API::healthCheck(http::RequestContext& c) const { c.JSON(200, Json{{"status", "ok"}}); }

void API::serveMetrics(http::RequestContext& c) const {
  c.Data(200, kMetricsContentType, metrics::Default().Expose());
}

}  // namespace orvanta::api
