// The authentication service: signs owners in with a signed NIP-98 event and
// recognises them afterwards by self-contained bearer tokens (HMAC-SHA256
// under the token secret). Created once by the wiring and shared by the HTTP
// threads: Login and VerifyToken may run from many threads at once; the only
// mutable state, the record of used login events (UsedEvents), is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/used_events.h"
#include "common/error.h"
#include "common/log.h"
#include "common/sha256.h"
#include "nostr/event.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::auth {

inline constexpr ErrorCode kInvalidSignature{"invalid signature"};
inline constexpr ErrorCode kTokenExpired{"token expired"};
inline constexpr ErrorCode kInvalidToken{"invalid token"};
inline constexpr ErrorCode kInvalidLoginEvent{"invalid login event"};
inline constexpr ErrorCode kPubkeyNotAllowed{"public key not allowed"};
inline constexpr ErrorCode kTooManyLogins{"too many recent logins, try again later"};

// The request that carried a login event: its Host header and its target
// exactly as received (path and query), which the event's "u" tag must name.
struct LoginTarget {
  std::string host;
  std::string target;
};

// The path of the login route, which login events must name in their "u" tag.
inline constexpr std::string_view kLoginPath = "/api/auth/login";

// Login event ids are remembered this long past the end of their time window,
// so that a clock step back does not reopen them.
inline constexpr int64_t kUsedEventMarginSeconds = 60;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LoginOptions {
  // public_url: when not empty, the origins ("https://bots.example.org") under
  // which browsers reach the server; a login event must then name one of them
  // plus kLoginPath, whatever the Host header says.
  std::vector<std::string> publicURLs{};
  // At most this many used login events are remembered; beyond, logins are
  // refused (kTooManyLogins) until the oldest expire, rather than forgetting
  // an event that could then be replayed. An entry takes about 72 bytes (its
  // 32-byte id, its expiry, the node and the bucket), so a full table holds
  // about 14 MiB; two cores sign in well over 20,000 a second, which this
  // bound lets through for several seconds before it refuses.
  size_t maxUsedEvents = 200000;
  // When true, used login events are recorded in the database's login_events
  // table instead of in memory (maxUsedEvents then does not apply): servers
  // sharing the database then refuse an event that any of them accepted.
  bool sharedUsedEvents = false;
  Clock clock{};  // the system clock when empty
};

// An http(s) origin as the login check compares it: scheme and host in lower
// case (IPv6 literals in brackets), the port explicit or the scheme's default.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

class Service {
 public:
  // `secret` keys the token MAC; when empty, 32 random bytes do (tokens then
  // die with the process). `allowedNpub`, when not empty, is the one NIP-19
  // npub that may log in and hold a valid token. `db` keeps the used login
  // events when options.sharedUsedEvents is set (and must then be given and
  // outlive the service); otherwise it is not used. Tokens carry all they
  // need, so one verifies on every server that shares the secret. A random
  // source that fails, an allowedNpub that is not a valid npub or a public
  // URL that is not an http(s) origin ends the process with a fatal entry
  // ("Invalid allowed_npub", "Invalid public_url").
  static std::unique_ptr<Service> NewService(db::DB* db, Logger& logger, std::string_view secret,
                                             std::chrono::nanoseconds tokenDuration,
                                             std::string_view allowedNpub, LoginOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks a signed NIP-98 login event (JSON text) by `pubkey` and returns a
  // token. The event must be of kind 27235 with "method" POST and a "u" tag
  // naming the login URL exactly (see LoginOptions for which origins count),
  // its pubkey in 64 lower-case hex digits (an upper-case spelling of a valid
  // key is kInvalidLoginEvent), and each event is accepted once (by its
  // computed id). `signature` is not used: the event's own "sig" counts.
  // Errors: "failed to parse event: <cause>", "pubkey mismatch in event", "failed
  // to check signature: <cause>", kInvalidSignature, "event timestamp is too far
  // from current time", kInvalidLoginEvent (also for an event used before),
  // kPubkeyNotAllowed, kTooManyLogins, "failed to create token: <cause>", and
  // with sharedUsedEvents "failed to record login event: <cause>".
  Result<std::string> Login(std::string_view pubkey, std::string_view signature, std::string_view event,
                            const LoginTarget& target);

  // The owner's public key for a token, with or without "Bearer ".
  // kInvalidToken (also for a key that allowed_npub does not allow) or
  // kTokenExpired.
  Result<std::string> VerifyToken(std::string_view token) const;

 private:
  Service(Logger& logger, std::string secret, std::chrono::nanoseconds tokenDuration, std::string allowedPubkey,
          std::vector<Origin> publicOrigins, std::unique_ptr<UsedEvents> usedEvents, Clock clock);
  bool namesLoginRequest(std::string_view url, const LoginTarget& target) const;
  Status useOnce(const nostr::EventHash& eventID, int64_t createdAt, int64_t now);
  Result<std::string> createToken(const std::string& pubkey) const;
  std::string mac(std::string_view payload) const;

  // Constant after construction.
  Logger& logger_;
  const std::string secretKey_;
  const HmacSha256 mac_;  // keyed with secretKey_
  const std::chrono::nanoseconds tokenDuration_;
  const std::string allowedPubkey_;  // 64 hex, or empty for anyone
  const std::vector<Origin> publicOrigins_;
  const Clock clock_;
  const std::unique_ptr<UsedEvents> usedEvents_;
};

}  // namespace orvanta::auth
