// One WebSocket connection to a Nostr relay (ws:// over TCP, wss:// over TLS
// with the system's CA store, host-name verification and SNI), and the I/O
// runtime that every relay connection shares. A Connection is owned by the
// relay Manager through a shared_ptr; its pending operations keep it alive.
// Thread-safe: any thread may publish on a connection at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "nostr/ok_message.h"

namespace orvanta::nostr::relay {

// The connection was closed before the relay answered; also the cause of a
// failed re-dial ("connection closed: <dial error>").
inline constexpr ErrorCode kConnectionClosed{"connection closed"};

struct DialOptions {
  // TCP connect, TLS handshake and WebSocket opening handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // A ping goes out after half of this without traffic; the connection is
  // dropped when nothing at all arrives for this long.
  std::chrono::milliseconds idleTimeout{60000};
  // PEM file of trusted certificate authorities used in place of the
  // system store (for tests and private relays). Verification always stays on.
  std::string caFile;
  // I/O threads running the shared context; 0 picks a small number by core count.
  unsigned ioThreads = 0;
};

struct RelayURL {
  bool tls = false;
  std::string host;    // without IPv6 brackets
  std::string port;
  std::string target;  // path and query, "/" when empty
  std::string hostHeader;
};

// Reads ws:// and wss:// URLs; any other form fails "invalid relay URL %s: %s".
Result<RelayURL> ParseRelayURL(const std::string& url);

class Runtime;

// The most events one query gathers; more are dropped.
inline constexpr size_t kMaxQueryEvents = 100;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void(Result<Answer>)>;

  // Opens a connection within opts.connectTimeout (and the context's deadline).
  // Fails with the reason: "resolve <host>: ...", "connect <host>:<port>: ...",
  // "tls handshake: ...", "websocket handshake: ...", "connect timed out",
  // or the context's error.
  static Result<std::shared_ptr<Connection>> Dial(Runtime& rt, const std::string& url, const Context& ctx);

  // A connection that is not dialled yet: its first Reopen or Publish dials
  // it. Fails only for a URL that ParseRelayURL refuses.
  static Result<std::shared_ptr<Connection>> New(Runtime& rt, const std::string& url);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the frame (["EVENT", ...] of the event `eventID`) and calls `done`
  // once, on an I/O thread, with the relay's answer for that id; or with
  // kConnectionClosed when the connection closes before the answer (also after
  // the frame went out), or kDeadlineExceeded at `deadline`. A connection
  // found closed when the frame is to be written is re-dialled once first; a
  // failed re-dial gives "connection closed: <dial error>".
  void Publish(std::string eventID, std::shared_ptr<const std::string> frame,
               std::chrono::steady_clock::time_point deadline, Done done);

  // Events the relay holds, as their JSON texts: sends `frame` (["REQ",
  // <subID>, <filter>]) and gathers that subscription's EVENT frames (at
  // most kMaxQueryEvents) until its EOSE, then calls `done` once on an I/O
  // thread; a CLOSED answer fails with "subscription closed: <message>",
  // else failures as Publish's. The subscription lives as long as the
  // connection: for one-off queries on connections of their own.
  using QueryDone = std::function<void(Result<std::vector<std::string>>)>;
  void Query(const std::string& subID, std::shared_ptr<const std::string> frame,
             std::chrono::steady_clock::time_point deadline, QueryDone done);

  // Dials a connection that has dropped or was never dialled (no-op while
  // open), waiting up to the connect timeout and the context's deadline;
  // callers that come while a dial is under way wait for that one.
  Status Reopen(const Context& ctx);

  // Reopen for many connections at once: every dial starts before the first
  // wait, so the whole takes one connect timeout, not one per connection.
  // One status per connection, in order; null entries are left alone (ok).
  static std::vector<Status> ReopenAll(const std::vector<std::shared_ptr<Connection>>& conns, const Context& ctx);

  // WebSocket close with status 1000; pending publishes fail with
  // kConnectionClosed and the connection is never re-dialled again.
  void Close();

  bool IsOpen() const { return open_.load(); }
  // Close has been called: the connection will never carry a frame again.
  bool IsClosed() const { return closed_.load(); }
  const std::string& url() const { return url_; }

 private:
  class Link;
  template <class Stream>
  class LinkImpl;
  struct Pending;

  Connection(Runtime& rt, std::string url, RelayURL parsed);

  // Everything below runs on the connection's strand.
  void startDial();
  void onDialed(std::shared_ptr<Link> link, Status st);
  void enqueue(std::shared_ptr<Pending> p);
  void doWrite();
  void onMessage(const std::string& text);
  void onSubscriptionMessage(const std::string& text);
  void onLinkClosed(const std::shared_ptr<Link>& link);
  void finish(const std::shared_ptr<Pending>& p, Result<Answer> r);
  Status waitForDial(const Context& ctx, uint64_t generation);

  struct State;

  // Constant after construction.
  Runtime& rt_;
  const std::string url_;
  const RelayURL parsed_;
  std::unique_ptr<State> st_;  // used on the connection's strand, except its dial latch

  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
};

// The one I/O context of all relay connections, the threads that run it and
// the TLS client context. Outlives every Connection dialled through it; its
// destructor stops and joins the threads. Thread-safe.
class Runtime {
 public:
  explicit Runtime(DialOptions opts = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const DialOptions& options() const { return opts_; }

 private:
  friend class Connection;
  struct Impl;
  DialOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::nostr::relay
