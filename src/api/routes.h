// The HTTP API: the route table, the authentication middleware and the
// login, token-check, health, statistics, front-end and fallback routes.
// Created once by the wiring; the route table is read-only while serving and
// the services it calls guard themselves, so requests run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/owner_limits.h"
#include "api/recent_uploads.h"
#include "api/request_metrics.h"
#include "common/error.h"
#include "common/log.h"
#include "http/server.h"
#include "media/prepare/manager.h"
#include "models/bot.h"
#include "scheduler/content_queue.h"

namespace orvanta::auth {
class Service;
}
namespace orvanta::scheduler {
class Scheduler;
}
namespace orvanta::history {
class History;
struct PostRecord;
}
namespace orvanta::media::upload {
class Uploaders;
}

namespace orvanta::api {

class BotService;

// The request value under which requireAuth leaves the owner's public key.
inline constexpr std::string_view kPubkeyKey = "pubkey";

// The largest file POST /api/content/:botId/upload accepts: 4 GiB.
inline constexpr uint64_t kDefaultMaxUploadBytes = uint64_t{4} << 30;

// What one owner's requests may take of the server.
struct OwnerLimits {
  // Requests that wait on a media server or relays in an owner's name
  // (uploads to media servers, run-now, manual posts, profile publishing):
  // at most this many of one owner's at once, and of everyone's, which the
  // API keeps to three quarters of the server's workers at most so that
  // reads always find one. Past either: 429.
  size_t OutboundPerOwner = 8;
  size_t OutboundTotal = 128;
  int64_t BotsPerOwner = 100;         // bots of one owner; 0: no limit. Past it: 403
  uint64_t ContentBytesPerOwner = 0;  // bytes of one owner's content folders; 0: no limit. Past it: 403
};

class API {
 public:
  // Registers every route. The services are borrowed and outlive the API:
  // the bot service serves the bot, post and content routes, the scheduler
  // the bots' folders and timers, the history the history and statistics
  // routes, the uploaders the media-server route. `webRoot` is the folder
  // of the front end's files; `maxUploadBytes` bounds one uploaded content
  // file; `serverOptions` are the engine's limits, `limits` those of each
  // owner. With `serveMetrics` (server.metrics) every request is counted
  // and GET /metrics, open to anyone who reaches the port, answers the
  // process's metrics in the Prometheus text format; without it that path
  // is the front end's like any other unknown one.
  static std::unique_ptr<API> NewAPI(Logger& logger, BotService& botService, auth::Service& authService,
                                     scheduler::Scheduler& scheduler, history::History& history,
                                     const media::upload::Uploaders& uploaders, std::string webRoot = "./web",
                                     uint64_t maxUploadBytes = kDefaultMaxUploadBytes,
                                     http::ServerOptions serverOptions = {}, OwnerLimits limits = {},
                                     bool serveMetrics = false);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Serves HTTP on the address (":8765" for every interface) until the
  // process ends; returns an error only when serving fails.
  // Listens (the engine prints the routes and "Listening and serving HTTP
  // on <address>"), prints the address to open in a browser (`openURL`, or
  // http://localhost:<port>/ when empty) and serves until Drain.
  Status Run(std::string_view address, std::string_view openURL = {});
  // The orderly end of Run (from another thread): stops accepting, answers
  // the requests in flight for up to `bound`, then stops; Run returns.
  // Returns how many requests were cut short.
  size_t Drain(std::chrono::milliseconds bound) { return server_.Drain(bound); }

  // The engine, for tests that listen on a port of their own.
  http::Server& Server() { return server_; }

 private:
  API(Logger& logger, BotService& botService, auth::Service& authService, scheduler::Scheduler& scheduler,
      history::History& history, const media::upload::Uploaders& uploaders, std::string webRoot,
      uint64_t maxUploadBytes, http::ServerOptions serverOptions, OwnerLimits limits, bool serveMetrics);
  void setupRoutes();

  void requireAuth(http::RequestContext& c) const;
  // The admission of a request that waits on a remote peer in the owner's
  // name: runs the rest of the chain holding one of the owner's places, or
  // answers 429 {"error":"Too many requests in progress"}.
  void admitOutbound(http::RequestContext& c) const;
  void login(http::RequestContext& c) const;
  void verifyAuth(http::RequestContext& c) const;
  void healthCheck(http::RequestContext& c) const;
  void serveMetrics(http::RequestContext& c) const;
  // History and statistics (history_handlers.cpp).
  void getStats(http::RequestContext& c) const;
  void getBotStats(http::RequestContext& c) const;
  void listBotPosts(http::RequestContext& c) const;

  // Bot routes (bot_handlers.cpp).
  void listBots(http::RequestContext& c) const;
  void createBot(http::RequestContext& c) const;
  void getBot(http::RequestContext& c) const;
  void updateBot(http::RequestContext& c) const;
  void deleteBot(http::RequestContext& c) const;
  void getBotConfig(http::RequestContext& c) const;
  void updateBotConfig(http::RequestContext& c) const;
  void getBotRelays(http::RequestContext& c) const;
  void updateBotRelays(http::RequestContext& c) const;
  void publishBotProfile(http::RequestContext& c) const;
  void runBotNow(http::RequestContext& c) const;
  void enableBot(http::RequestContext& c) const;
  void disableBot(http::RequestContext& c) const;
  // Whether the bot's relays and media servers answer (check_handlers.cpp).
  void checkBot(http::RequestContext& c) const;
  // Manual posts (post_handlers.cpp).
  void createManualPost(http::RequestContext& c) const;
  // Writes a manual post's history row; a failure is a warning, never the answer.
  void recordManualPost(history::PostRecord post) const;
  // Content routes (content_handlers.cpp, media_handlers.cpp).
  void listBotContent(http::RequestContext& c) const;
  void uploadContent(http::RequestContext& c) const;
  void deleteContent(http::RequestContext& c) const;
  void uploadToMediaServer(http::RequestContext& c) const;
  // The queue's routes (queue_handlers.cpp).
  void listContentDetails(http::RequestContext& c) const;
  void serveContentFile(http::RequestContext& c) const;
  void listArchive(http::RequestContext& c) const;
  void serveArchiveFile(http::RequestContext& c) const;
  void requeueArchived(http::RequestContext& c) const;
  void setCaption(http::RequestContext& c) const;
  void getBotQueue(http::RequestContext& c) const;
  void pinNextFile(http::RequestContext& c) const;
  // Sends the bot's waiting (or archived) file named by the route.
  void serveFileOf(http::RequestContext& c, bool archived) const;
  // The file a run-now body names: "" without one; nullopt when the answer
  // is given already (400 for a name that is no text, 404 when the file is
  // not waiting).
  std::optional<std::string> runFileOf(http::RequestContext& c, int64_t botID) const;
  // A sidecar "<base>.txt" and the media file of that base, whichever came
  // second: the text becomes the file's caption and the sidecar goes.
  void applySidecar(int64_t botID, const std::string& dir, const std::string& stored) const;

  // Loads the bot and stores its posting switch; answers the failure
  // (invalid id, 404, 500) and returns nullopt when any step fails.
  std::optional<models::Bot> storeEnabled(http::RequestContext& c, bool enabled) const;
  // The bot's content folder: the scheduler's content folder and "bot_<id>".
  std::string botContentDir(int64_t botID) const;
  std::string botArchiveDir(int64_t botID) const;
  // The bytes of the content folders of all the owner's bots.
  Result<uint64_t> ownerContentBytes(const std::string& owner) const;
  // The owned lookup of the content and post routes; answers 404
  // {"error":"Bot not found"} and returns nullopt when it fails.
  std::optional<models::Bot> ownedBotOr404(http::RequestContext& c, int64_t id) const;

  // Constant after construction.
  Logger& logger_;
  BotService& botService_;
  auth::Service& authService_;
  scheduler::Scheduler& scheduler_;
  history::History& history_;
  const media::upload::Uploaders& uploaders_;
  std::string webRoot_;
  uint64_t maxUploadBytes_;
  int64_t maxBotsPerOwner_;
  const bool serveMetrics_;
  // Thread-safe; mutable because every handler is const.
  mutable OutboundLimiter outbound_;
  mutable ContentQuota contentQuota_;
  mutable scheduler::QueueListings listings_;  // the queue route's folder listings
  // What the media-server route stored for each bot, for the manual
  // picture posts that show it; the header reader that sizes those files
  // (and the queue's files).
  mutable RecentUploads recentUploads_;
  media::prepare::Manager mediaPrep_;
  RequestMetrics requestMetrics_;  // the engine's observer with serveMetrics_: outlives it
  http::Server server_;
};

}  // namespace orvanta::api
