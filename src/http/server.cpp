#include "http/server.h"

#include <fmt/format.h>

#include "http/session.h"

namespace orvanta::http {

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() { Shutdown(); }

Result<uint16_t> Server::Listen(std::string_view address) {
  if (router_.Err()) return Fail(*router_.Err());
  if (!engine_) engine_ = std::make_unique<Engine>(options_, router_);
  uint16_t port = TRY(engine_->Listen(address));
  port_ = port;
  // "[ORVANTA]" becomes "[ORVANTA-debug]" on the start-up lines.
  std::string prefix = options_.log_prefix;
  if (prefix.ends_with(']')) prefix.insert(prefix.size() - 1, "-debug");
  for (const Route* r : router_.Routes()) {
    engine_->log.Write(
        fmt::format("{} {:<6} {:<25} --> {} ({} handlers)", prefix, r->method, r->path, r->name, r->handlers.size()));
  }
  std::string shown(address);
  if (address.ends_with(":0")) shown += fmt::format(" (port {})", port);
  engine_->log.Write(fmt::format("{} Listening and serving HTTP on {}", prefix, shown));
  return port;
}

void Server::Start() {
  if (engine_) engine_->Start();
}

void Server::Serve() {
  if (!engine_) return;
  engine_->Start();
  engine_->Wait();
}

Status Server::Run(std::string_view address) {
  TRY(Listen(address));
  Serve();
  return {};
}

void Server::Shutdown() {
  if (engine_) engine_->Stop();
}

}  // namespace orvanta::http
