// The HTTP/1.1 engine: the listener and keep-alive sessions on a few Asio I/O
// threads, the route table (router.h), handler chains run on a bounded pool
// of worker threads (inline routes on the I/O thread), and two layers around
// every request — fallback, redirects and static files included — outermost
// first: the request log (one line per request on the log fd) and the crash
// guard (an exception escaping a handler becomes 500 with an empty body, its
// text and the throw's stack go to the error fd). Bounded input: header
// blocks over max_header_bytes get 431, buffered bodies over max_body_bytes
// (or the route's MaxBody) get 413, slow clients are cut off by the header
// and body time-outs, connections beyond max_connections are closed at once.
// Plain HTTP, no TLS. Knows nothing of the API built on it. Register routes
// before Listen; afterwards the server is thread-safe.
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
//   r.POST("/api/auth/login", login).MaxBody(64 << 10);   // a smaller body limit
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "common/mutex.h"
#include "http/line_writer.h"
#include "http/request_context.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace orvanta::http {

// Told of every answered request (the fallback, redirects and the engine's
// own refusals included), on the thread that made the answer, once its
// status is known. Must be quick and thread-safe; borrowed, it outlives the
// server.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // `route`: the route the request matched, nullptr for anything else.
  virtual void Observe(const Route* route, std::string_view method, int status, std::chrono::nanoseconds latency) = 0;
};

struct ServerOptions {
  size_t io_threads = 0;                            // 0: the usable CPUs (affinity, cgroup quota), at most 4
  size_t min_workers = 4;                           // kept even when idle
  size_t max_workers = 256;                         // beyond: handlers wait in order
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
  RequestObserver* observer = nullptr;              // told of each answered request; nullptr: none
};

class Session;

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
  // Writes one more start-up line after the listen address, with the same
  // prefix ("[ORVANTA-debug] <text>").
  void Announce(std::string_view text);
  // Serves on the I/O threads until Shutdown; this thread waits.
  void Serve() EXCLUDES(mu_);
  // Serves on background threads and returns.
  void Start() EXCLUDES(mu_);
  // Listen, then Serve: returns only when binding fails (or after Shutdown).
  Status Run(std::string_view address);
  // Stops accepting and serving; connections are dropped. Idempotent.
  void Shutdown() EXCLUDES(mu_);
  // The orderly end: stops accepting at once, answers the requests in
  // flight (each with "Connection: close") for up to `bound`, then Shutdown.
  // Returns how many requests were still in flight when it gave up (0 when
  // every one was answered).
  size_t Drain(std::chrono::milliseconds bound) EXCLUDES(mu_);
  // Requests begun and not yet answered.
  size_t InFlight() const { return in_flight_.load(std::memory_order_acquire); }

  uint16_t Port() const { return port_; }
  // The handlers' worker pool, for its counts.
  const WorkerPool& Workers() const { return pool_; }

 private:
  friend class Session;
  using tcp = boost::asio::ip::tcp;

  Result<uint16_t> bind(std::string_view address);
  std::string startupPrefix() const;
  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  // Writes a whole report to the error fd in one call.
  void reportError(const std::string& text);

  // Constant after construction (the router: after Listen).
  const ServerOptions options_;
  Router router_;

  LineWriter log_;
  std::atomic<bool> stopping_{false};    // set once Shutdown has joined the I/O threads
  std::atomic<size_t> connections_{0};   // sessions alive
  std::atomic<size_t> in_flight_{0};     // exchanges alive: requests begun and not yet answered
  std::atomic<bool> draining_{false};    // Drain has begun: no keep-alive, no new connections
  std::atomic<uint16_t> port_{0};

  // One I/O context per I/O thread, each connection on one of them in turn:
  // no lock is shared between the threads on a connection's path, and a
  // session needs no strand (its context runs on one thread).
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  size_t next_ioc_ = 0;  // used by the acceptor's context only
  tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  WorkerPool pool_;  // after the I/O contexts: ends first, workers post to them until they end

  // State below is protected by mu_.
  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  CondVar stopped_cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;  // Shutdown has begun
  bool joined_ GUARDED_BY(mu_) = false;   // Shutdown has joined the I/O threads and closed the listener
};

}  // namespace orvanta::http
