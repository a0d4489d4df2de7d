// Manager: the process-wide pool of relay connections. Callers register relay
// URLs with read and write flags; a publish sends one signed event to every
// write relay at once and reports which accepted it. Made once by the wiring
// and shared by reference; thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "nostr/event.h"
#include "nostr/relay/connection.h"

namespace orvanta::nostr::relay {

inline constexpr ErrorCode kNoWriteRelays{"no write relays configured"};
inline constexpr ErrorCode kPublishFailed{"failed to publish event to any relay"};
// A relay answered OK with accepted false; the text is "msg: " and its message.
inline constexpr ErrorCode kRelayRefused{"relay refused the event"};

// One relay's outcome of a publish: the receipt kept in the post history.
struct RelayResult {
  std::string url;
  bool accepted = false;
  // Accepted: the relay's own message (often empty). Otherwise the failure's
  // text: "msg: <refusal>", "connection closed", "context deadline exceeded",
  // "connection closed: <dial error>", ...
  std::string message;
  std::optional<Error> error;  // set exactly when not accepted
};

struct ManagerOptions {
  DialOptions dial;
  // Per relay, under the caller's deadline.
  std::chrono::milliseconds publishTimeout{15000};
};

class Manager {
 public:
  // Borrows `logger`, which must outlive it.
  Manager(Logger& logger, ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers `url` (exactly as given) for reading and/or writing. A new URL
  // is dialled (10 s for TCP, TLS and WebSocket set-up) and joins the read
  // and write lists once connected; a known URL whose connection has dropped
  // is re-dialled. Dials run outside the pool's lock: only callers of
  // AddRelay for that URL wait for its dial (concurrent ones for the same
  // dial), and publishes to it wait for the re-dial under way. Both flags
  // clear closes and forgets a known URL. Fails "failed to connect to relay
  // <url>: <cause>"; a new URL that fails is not kept.
  Status AddRelay(const std::string& url, bool read, bool write);

  // Sends the event to every write relay at once, each bounded by 15 s under
  // the caller's context, and waits for all. Reports the outcome of every
  // write relay the event was sent to, in the order the outcomes arrived
  // (AcceptedURLs reads the accepting ones from it). Fails only with
  // kNoWriteRelays; "no relay accepted" is a list without an accepted entry.
  Result<std::vector<RelayResult>> PublishEventDetailed(const Context& ctx, const Event& ev);

  std::vector<std::string> ReadURLs() const;
  std::vector<std::string> WriteURLs() const;

 private:
  // Constant after construction.
  Logger& logger_;
  const ManagerOptions opts_;
  Runtime runtime_;  // declared before the pool: connections are dropped before the I/O threads stop

  struct Entry {
    std::shared_ptr<Connection> conn;
    bool read = false;    // the flags AddRelay was last given
    bool write = false;
    bool joined = false;  // connected once: in readURLs_ and writeURLs_ as the flags say
  };

  // A URL whose first dial is under way is in relays_ but in neither list.
  mutable SharedMutex mu_;
  std::map<std::string, Entry> relays_ GUARDED_BY(mu_);
  std::vector<std::string> readURLs_ GUARDED_BY(mu_);
  std::vector<std::string> writeURLs_ GUARDED_BY(mu_);
};

// The accepting URLs of a detailed publish, in order; kPublishFailed when none.
Result<std::vector<std::string>> AcceptedURLs(const std::vector<RelayResult>& results);

std::unique_ptr<Manager> NewManager(Logger& logger, ManagerOptions opts = {});

}  // namespace orvanta::nostr::relay
