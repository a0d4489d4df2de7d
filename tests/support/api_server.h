// An in-process API server for tests of the bot, content, post and
// media-server routes: a real SQLite file, key store, relay pool and its
// publish step, bot service, authentication service, post history, scheduler (its timer not started; runs go to a
// function the test gives), the media uploaders as the wiring builds them
// (no configured server URL) and the HTTP engine on 127.0.0.1 port 0, all in a
// temp folder. The log goes to a file that Log() reads back. Requests from
// one test thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/bot_service.h"
#include "api/routes.h"
#include "auth/auth.h"
#include "common/log.h"
#include "crypto/keys.h"
#include "db/db.h"
#include "history/history.h"
#include "media/upload/media_uploader.h"
#include "media/upload/uploaders.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "posting/publisher.h"
#include "scheduler/scheduler.h"
#include "support/http_client.h"
#include "support/process.h"

namespace orvanta::testing {

struct ApiServerOptions {
  uint64_t maxUploadBytes = api::kDefaultMaxUploadBytes;
  // What a run of a bot's job does (run-now); by default nothing.
  std::function<void(const scheduler::BotJob&)> run;
  // The post history's clock; empty: the system clock.
  history::NowFunc now;
  // media.allow_private_addresses: whether media-server URLs chosen by
  // owners may be loopback ones, as the test media servers' are.
  bool allowPrivateMediaAddresses = false;
  // What each owner may take; the engine's limits.
  api::OwnerLimits limits;
  http::ServerOptions serverOptions;
  // The scheduler's clock (borrowed); nullptr: the system clock.
  timer::Clock* clock = nullptr;
  // server.metrics: requests counted and GET /metrics served.
  bool metrics = false;
};

class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  uint16_t Port() const { return port_; }
  // Signs in the owner of the private key (hex) and returns the bearer token.
  std::string Token(std::string_view ownerPrivkey);
  // A request with "Authorization: Bearer <token>" (none when empty).
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view token,
                       std::string_view body = {}, HeaderList headers = {});
  // Creates a bot for the token's owner over HTTP; returns its id.
  int64_t CreateBot(std::string_view token, std::string_view name = "bot");

  // Everything logged so far.
  std::string Log();
  // The server's logger, for parts a test adds (Log() reads their lines too).
  Logger& ServerLogger() { return *logger_; }

  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path ContentDir(int64_t botID) const;
  db::DB& Database() { return *db_; }
  crypto::KeyStore& Keys() { return *keys_; }
  scheduler::Scheduler& Scheduler() { return *scheduler_; }
  api::BotService& Bots() { return *bots_; }
  nostr::relay::Manager& RelayPool() { return *relays_; }
  history::History& History() { return *history_; }
  const media::upload::Uploaders& Uploaders() const { return *uploaders_; }

 private:
  TempDir dir_;
  std::ofstream logFile_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<crypto::KeyStore> keys_;
  std::unique_ptr<nostr::events::EventManager> events_;
  std::unique_ptr<nostr::relay::Manager> relays_;
  std::unique_ptr<posting::Publisher> publisher_;
  std::unique_ptr<api::BotService> bots_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<media::upload::MediaUploader> nip94_, blossom_;  // bound to no configured URL
  std::unique_ptr<media::upload::Uploaders> uploaders_;
  std::unique_ptr<api::API> api_;
  uint16_t port_ = 0;
};

}  // namespace orvanta::testing
