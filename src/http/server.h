// The HTTP/1.1 engine: a listener and keep-alive sessions on a pool of Asio
// I/O threads, the route table (router.h), handler chains run on an elastic
// pool of worker threads (inline routes on the I/O thread), and two layers
// around every request — fallback, redirects and static files included —
// outermost first: the request log (one line per request on the log fd) and
// the crash guard (an exception escaping a handler becomes 500 with an empty
// body, its text and the throw's stack go to the error fd). Bounded input:
// header blocks over max_header_bytes get 431, buffered bodies over
// max_body_bytes get 413. Plain HTTP, no TLS. Knows nothing of the API built
// on it. Register routes before Listen; afterwards the server is thread-safe.
//
// Usage:
//
//   http::Server server;                                  // or Server(ServerOptions{...})
//   http::Router& r = server.Routes();
//   r.GET("/health", [](http::RequestContext& c) {
//     c.JSON(200, {{"status", "ok"}});
//   }).Name("healthCheck").Inline();                      // cheap: runs on the I/O thread
//
//   auto requireAuth = [&](http::RequestContext& c) {
//     if (c.Header("Authorization").empty()) {
//       c.AbortWithStatusJSON(401, {{"error", "Authentication required"}});
//       return;                                           // the chain stops here
//     }
//     c.Set("pubkey", std::string("..."));               // for later links
//   };
//   auto bots = r.Group("/api/bots", requireAuth);
//   bots.GET("/:id", [](http::RequestContext& c) {
//     std::string owner = c.GetString("pubkey");
//     c.JSON(200, {{"id", c.Param("id")}, {"owner", owner}});
//   }).Name("getBot");                                    // may block: runs on a worker
//   r.POST("/api/content/:botId/upload", requireAuth, uploadHandler)
//       .StreamBody();                                    // reads with c.ReadMultipart(...)
//
//   r.StaticFile("/", "./web/index.html");                // GET and HEAD
//   r.Static("/assets", "./web/assets");                  // misses fall to NoRoute
//   r.NoRoute([](http::RequestContext& c) { c.File("./web/index.html"); });
//
//   if (auto st = server.Run(":8765"); !st) { ... st.error().text() ... }  // blocks
//
// Tests: `auto port = server.Listen("127.0.0.1:0"); server.Start(); ...;
// server.Shutdown();`.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "http/context.h"
#include "http/router.h"

namespace orvanta::http {

struct ServerOptions {
  size_t io_threads = 0;                            // 0: the machine's threads, at most 4
  size_t min_workers = 4;                           // kept even when idle
  size_t max_workers = 4096;                        // beyond: handlers wait in order
  std::chrono::milliseconds worker_idle_timeout{60000};
  size_t max_header_bytes = 1 << 20;                // request line and headers; 431 beyond
  size_t max_body_bytes = 8 << 20;                  // buffered bodies; 413 beyond
  std::chrono::milliseconds idle_timeout{120000};   // keep-alive wait for a request's first byte; 0: none
  std::chrono::milliseconds header_timeout{60000};  // a request's header block, from its first byte; 0: none
  std::chrono::milliseconds body_timeout{60000};    // the longest wait for more of a body; 0: none
  size_t max_connections = 10000;                   // beyond: new connections are closed at once
  int log_fd = STDOUT_FILENO;                       // request log and start-up lines; -1: off
  int error_fd = STDERR_FILENO;                     // the guard's crash reports; -1: off
  std::string log_prefix = "[ORVANTA]";
};

class Engine;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down; waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& Routes() { return router_; }

  // Binds "host:port" (":8765" and "[::]:8765" all interfaces, "127.0.0.1:0"
  // a free port) and prints the route table and the listen address. Fails
  // with the router's registration error, or "listen tcp <address>: <cause>"
  // (for instance a port in use). Returns the bound port.
  Result<uint16_t> Listen(std::string_view address);
  // Serves on the I/O threads and this one until Shutdown.
  void Serve();
  // Serves on background threads and returns.
  void Start();
  // Listen, then Serve: returns only when binding fails (or after Shutdown).
  Status Run(std::string_view address);
  // Stops accepting and serving; connections are dropped. Idempotent.
  void Shutdown();

  uint16_t Port() const { return port_; }

 private:
  // Constant after construction.
  const ServerOptions options_;
  Router router_;

  std::unique_ptr<Engine> engine_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace orvanta::http
