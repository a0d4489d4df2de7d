// The HTTP API: the route table, the authentication middleware and the
// login, token-check, health, statistics, front-end and fallback routes.
// Created once by the wiring; the route table is read-only while serving and
// the services it calls guard themselves, so requests run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "http/server.h"

namespace orvanta::auth {
class Service;
}
namespace orvanta::scheduler {
class Scheduler;
}

namespace orvanta::api {

class BotService;

// The request value under which requireAuth leaves the owner's public key.
inline constexpr std::string_view kPubkeyKey = "pubkey";

class API {
 public:
  // Registers every route. `webRoot` is the folder of the front end's files.
  // botService and scheduler serve the bot routes (not all built yet).
  static std::unique_ptr<API> NewAPI(Logger& logger, BotService* botService, auth::Service& authService,
                                     scheduler::Scheduler* scheduler, std::string webRoot = "./web");
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Serves HTTP on the address (":8765" for every interface) until the
  // process ends; returns an error only when serving fails.
  Status Run(std::string_view address);

  // The engine, for tests that listen on a port of their own.
  http::Server& Server() { return server_; }

 private:
  API(Logger& logger, BotService* botService, auth::Service& authService, scheduler::Scheduler* scheduler,
      std::string webRoot);
  void setupRoutes();

  void requireAuth(http::RequestContext& c) const;
  void login(http::RequestContext& c) const;
  void verifyAuth(http::RequestContext& c) const;
  void healthCheck(http::RequestContext& c) const;
  void getStats(http::RequestContext& c) const;
  void getBotStats(http::RequestContext& c) const;

  // Constant after construction.
  Logger& logger_;
  BotService* botService_;
  auth::Service& authService_;
  scheduler::Scheduler* scheduler_;
  std::string webRoot_;
  http::Server server_;
};

}  // namespace orvanta::api
