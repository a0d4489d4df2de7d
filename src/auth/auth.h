// The authentication service: signs owners in with a signed Nostr event and
// recognises them afterwards by self-contained bearer tokens (HMAC-SHA256
// under the token secret). Created once by the wiring; read-only after
// construction, so Login and VerifyToken may run from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::auth {

inline constexpr ErrorCode kInvalidSignature{"invalid signature"};
inline constexpr ErrorCode kTokenExpired{"token expired"};
inline constexpr ErrorCode kInvalidToken{"invalid token"};
inline constexpr ErrorCode kInvalidLoginEvent{"invalid login event"};
inline constexpr ErrorCode kPubkeyNotAllowed{"public key not allowed"};

// The request a login event must name (NIP-98): the Host header it was sent
// to and its path.
struct LoginTarget {
  std::string host;
  std::string path;
};

// The path of the login route, which login events must name in their "u" tag.
inline constexpr std::string_view kLoginPath = "/api/auth/login";

class Service {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `secret` keys the token MAC; when empty, 32 random bytes do (tokens then
  // die with the process). `allowedNpub`, when not empty, is the one NIP-19
  // npub that may log in. A random source that fails or an allowedNpub that is
  // not a valid npub ends the process with a fatal entry.
  static std::unique_ptr<Service> NewService(db::DB* db, Logger& logger, std::string_view secret,
                                             std::chrono::nanoseconds tokenDuration,
                                             std::string_view allowedNpub, Clock clock = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks a signed NIP-98 login event (JSON text) by `pubkey` and returns a
  // token. `signature` is not used: the event's own "sig" counts. Errors:
  // "failed to parse event: %w", "pubkey mismatch in event",
  // "failed to check signature: %w", kInvalidSignature,
  // "event timestamp is too far from current time", kInvalidLoginEvent,
  // kPubkeyNotAllowed, "failed to create token: %w".
  Result<std::string> Login(std::string_view pubkey, std::string_view signature, std::string_view event,
                            const LoginTarget& target) const;

  // The owner's public key for a token, with or without "Bearer ".
  // kInvalidToken or kTokenExpired.
  Result<std::string> VerifyToken(std::string_view token) const;

 private:
  Service(db::DB* db, Logger& logger, std::string secret, std::chrono::nanoseconds tokenDuration,
          std::string allowedPubkey, Clock clock);
  Result<std::string> createToken(const std::string& pubkey) const;
  std::string mac(std::string_view payload) const;

  // Constant after construction.
  db::DB* db_;  // held for the service's owner; no operation uses it
  Logger& logger_;
  std::string secretKey_;
  std::chrono::nanoseconds tokenDuration_;
  std::string allowedPubkey_;  // 64 hex, or empty for anyone
  Clock clock_;
};

}  // namespace orvanta::auth
