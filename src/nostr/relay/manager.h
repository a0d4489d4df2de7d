// Manager: the process-wide pool of relay connections, one per relay URL (in
// its normalised form, NormalizeRelayURL) and shared by every bot that lists
// it. A publish names the relays it goes to — one bot's write relays — and
// reaches those and no others. Connections no bot lists any more are closed
// by CloseUnlisted. Made once by the wiring and shared by reference;
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "metrics/metrics.h"
#include "nostr/event.h"
#include "nostr/relay/connection.h"
#include "nostr/relay/url.h"

namespace orvanta::nostr::relay {

inline constexpr ErrorCode kNoWriteRelays{"no write relays configured"};
inline constexpr ErrorCode kPublishFailed{"failed to publish event to any relay"};
// A relay answered OK with accepted false; the text is "msg: " and its message.
inline constexpr ErrorCode kRelayRefused{"relay refused the event"};
// The pool holds as many connections as it may: a new relay is not dialled.
// The text names the bound: "too many relay connections open (limit 1024)".
inline constexpr ErrorCode kTooManyConnections{"too many relay connections open"};

// One relay's outcome of a publish: the receipt kept in the post history.
struct RelayResult {
  std::string url;
  bool accepted = false;
  // Accepted: the relay's own message (often empty). Otherwise the failure's
  // text: "msg: <refusal>", "connection closed", "context deadline exceeded",
  // "connection closed: <dial error>", "failed to connect to relay <url>:
  // <cause>", ... A relay's own text is cut to ManagerOptions::maxMessageBytes.
  std::string message;
  std::optional<Error> error;  // set exactly when not accepted
};

struct ManagerOptions {
  DialOptions dial;
  // Per relay, under the caller's deadline.
  std::chrono::milliseconds publishTimeout{15000};
  // Connections open or being dialled at once, over all bots.
  size_t maxConnections = 1024;
  // The longest receipt message kept; a longer one is cut on a UTF-8
  // boundary and ends with "…", within this many bytes.
  size_t maxMessageBytes = 512;
};

class Manager {
 public:
  // Borrows `logger`, which must outlive it.
  Manager(Logger& logger, ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes sure each URL has an open connection: a new URL is dialled (10 s
  // for TCP, TLS and WebSocket set-up) and kept once connected; a known URL
  // whose connection has dropped is re-dialled; an open one returns at once.
  // All dials run at the same time, outside the pool's lock: only callers for
  // those URLs wait for them (concurrent ones for the same dial). One status
  // per URL, in order; each failure reads "failed to connect to relay <url>:
  // <cause>", kTooManyConnections among the causes. A new URL that fails is
  // not kept.
  std::vector<Status> Connect(const std::vector<std::string>& urls);
  Status Connect(const std::string& url) { return Connect(std::vector<std::string>{url}).front(); }

  // Sends the event to exactly the relays `urls` names (normalised; one that
  // names the same relay as an earlier one adds nothing), each bounded by
  // 15 s under the caller's context, and waits for all. Reports the outcome
  // of each, in the order the outcomes arrived (AcceptedURLs reads the
  // accepting ones from it). A URL without a connection in the pool (never
  // connected, or closed since) is the warning "Relay not found in connection
  // pool" and the outcome "connection closed". Fails only with
  // kNoWriteRelays, for an empty list.
  Result<std::vector<RelayResult>> Publish(const Context& ctx, const std::vector<std::string>& urls,
                                           const Event& ev);

  // Closes every connection whose URL `listed` does not return (normalised
  // here; those that do not normalise count for nothing), except those that
  // joined the pool after this call began: a relay stored and dialled while
  // the list was read stays. `listed` runs on the caller's thread, outside
  // the pool's lock. Returns how many connections it closed, or the error of
  // `listed`, in which case nothing is closed.
  using ListedURLs = std::function<Result<std::vector<std::string>>()>;
  Result<size_t> CloseUnlisted(const ListedURLs& listed);

  // Whether each relay takes a WebSocket now: a connection of its own per
  // URL (never the pool's, nor counted in it), dialled all at once within
  // the connect timeout and the context's deadline, then closed. One status
  // per URL, in order; failures read as Connect's.
  std::vector<Status> Probe(const std::vector<std::string>& urls, const Context& ctx);

  // The events that the relays `urls` hold for `filter` (a NIP-01 filter
  // object's JSON), each asked on a connection of its own that is closed
  // again, all at once, within `timeout` and the context's deadline. Only
  // events whose id and signature verify are kept, each once; a relay that
  // cannot be reached or does not answer in time adds none.
  std::vector<Event> Query(const std::vector<std::string>& urls, const std::string& filter,
                           std::chrono::milliseconds timeout, const Context& ctx);

  // The URLs the pool holds a connection for (open, dropped or being
  // dialled), in the order Connect last asked for them.
  std::vector<std::string> URLs() const;
  // How many of the pool's connections are open now (the metric
  // orvanta_relay_connections, read when scraped).
  size_t OpenConnections() const;

 private:
  // Connections of their own (never the pool's) to each of `urls`, dialled
  // all at once within `ctx`: one per URL, null where the URL is no relay's
  // or its dial failed, `statuses` saying why as Connect would.
  std::vector<std::shared_ptr<Connection>> dialUnpooled(const std::vector<std::string>& urls, const Context& ctx,
                                                        std::vector<Status>& statuses);

  // Constant after construction.
  Logger& logger_;
  const ManagerOptions opts_;
  Runtime runtime_;  // declared before the pool: connections are dropped before the I/O threads stop

  struct Entry {
    std::shared_ptr<Connection> conn;
    uint64_t seq = 0;     // when Connect last asked for it: later asks have larger numbers
    bool joined = false;  // its first dial has succeeded
  };

  mutable SharedMutex mu_;
  std::map<std::string, Entry> relays_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  // Last: gone before the pool it reads.
  metrics::GaugeFunc::Source openGauge_;
};

// The accepting URLs of a detailed publish, in order; kPublishFailed when none.
Result<std::vector<std::string>> AcceptedURLs(const std::vector<RelayResult>& results);

// `text` cut to at most `maxBytes` bytes: unchanged when it fits, otherwise
// its longest prefix that ends on a UTF-8 boundary and leaves room for "…",
// followed by "…".
std::string CutText(std::string text, size_t maxBytes);

std::unique_ptr<Manager> NewManager(Logger& logger, ManagerOptions opts = {});

}  // namespace orvanta::nostr::relay
