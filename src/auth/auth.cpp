#include "auth/auth.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/strings.h"
#include "models/timestamp.h"
#include "nostr/event.h"
#include "nostr/nip19.h"

namespace orvanta::auth {
namespace {

using std::chrono::system_clock;

constexpr int kLoginEventKind = 27235;  // NIP-98 HTTP auth
constexpr int64_t kMaxClockSkewSeconds = 300;
constexpr size_t kRandomSecretBytes = 32;
constexpr size_t kNonceBytes = 8;

// Splits "host[:port]" (IPv6 literals in brackets) into a lower-case host and a port.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {AsciiLower(hostport), ""};
  }
  return {AsciiLower(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

const nostr::Tag* firstTag(const nostr::Event& ev, std::string_view name) {
  for (const auto& tag : ev.tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag;
  }
  return nullptr;
}

// NIP-98: the event must be an HTTP-auth event for a POST to this very login
// route, so that a note the owner published elsewhere cannot be replayed to
// sign in. The scheme is not compared, since TLS may end at a proxy.
bool namesLoginRequest(const nostr::Event& ev, const LoginTarget& target) {
  if (ev.kind != kLoginEventKind) return false;
  const nostr::Tag* method = firstTag(ev, "method");
  const nostr::Tag* u = firstTag(ev, "u");
  if (method == nullptr || (*method)[1] != "POST" || u == nullptr) return false;

  auto url = boost::urls::parse_absolute_uri((*u)[1]);
  if (!url || !url->has_authority()) return false;
  if (url->path() != target.path) return false;

  std::string scheme = AsciiLower(url->scheme());
  std::string defaultPort = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string urlHost = AsciiLower(url->encoded_host_and_port().substr(0, url->encoded_host().size()));
  std::string urlPort(url->port());
  auto [reqHost, reqPort] = splitHostPort(target.host);
  // A URL without a host names no server, not even a request sent without Host.
  if (urlHost.empty() || urlHost != reqHost) return false;
  if (urlPort.empty()) urlPort = defaultPort;
  if (reqPort.empty()) reqPort = defaultPort;
  return urlPort == reqPort;
}

// The bytes the token MAC covers: the compact JSON of the four members in order.
std::string tokenPayload(const std::string& pubkey, const std::string& issuedAt, const std::string& expiresAt,
                         const std::string& nonce) {
  nlohmann::ordered_json j;
  j["pubkey"] = pubkey;
  j["issued_at"] = issuedAt;
  j["expires_at"] = expiresAt;
  j["nonce"] = nonce;
  return j.dump();
}

}  // namespace

std::unique_ptr<Service> Service::NewService(db::DB* db, Logger& logger, std::string_view secret,
                                             std::chrono::nanoseconds tokenDuration, std::string_view allowedNpub,
                                             Clock clock) {
  std::string key(secret);
  if (key.empty()) {
    auto random = RandomBytes(kRandomSecretBytes);
    if (!random) logger.Fatal("Failed to generate random key for auth service", {ErrorField(random.error())});
    key = *random;
  }
  std::string allowed;
  if (!allowedNpub.empty()) {
    auto decoded = nostr::DecodeNpub(allowedNpub);
    if (!decoded) {
      logger.Fatal("Invalid allowed_npub", {ErrorField(decoded.error().wrap("failed to decode allowed_npub"))});
    }
    allowed = *decoded;
  }
  if (!clock) clock = [] { return system_clock::now(); };
  return std::unique_ptr<Service>(
      new Service(db, logger, std::move(key), tokenDuration, std::move(allowed), std::move(clock)));
}

Service::Service(db::DB* db, Logger& logger, std::string secret, std::chrono::nanoseconds tokenDuration,
                 std::string allowedPubkey, Clock clock)
    : db_(db),
      logger_(logger),
      secretKey_(std::move(secret)),
      tokenDuration_(tokenDuration),
      allowedPubkey_(std::move(allowedPubkey)),
      clock_(std::move(clock)) {
  (void)db_;
  (void)logger_;
}

Result<std::string> Service::Login(std::string_view pubkey, std::string_view /*signature*/, std::string_view event,
                                   const LoginTarget& target) const {
  nostr::Event ev = TRY_WRAP(nostr::ParseEvent(event), "failed to parse event");
  if (ev.pubkey != pubkey) return Fail("pubkey mismatch in event");

  bool valid = TRY_WRAP(nostr::CheckSignature(ev), "failed to check signature");
  if (!valid) return Fail(kInvalidSignature);

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  // Bounds around now rather than now - created_at, which overflows for the
  // extreme times a signed event may carry.
  if (ev.created_at < now - kMaxClockSkewSeconds || ev.created_at > now + kMaxClockSkewSeconds) {
    return Fail("event timestamp is too far from current time");
  }
  if (!namesLoginRequest(ev, target)) return Fail(kInvalidLoginEvent);
  if (!allowedPubkey_.empty() && pubkey != allowedPubkey_) return Fail(kPubkeyNotAllowed);

  return TRY_WRAP(createToken(ev.pubkey), "failed to create token");
}

Result<std::string> Service::createToken(const std::string& pubkey) const {
  std::string nonce = HexEncode(TRY_WRAP(RandomBytes(kNonceBytes), "failed to generate nonce"));
  auto issued = clock_();
  auto expires = issued + std::chrono::duration_cast<system_clock::duration>(tokenDuration_);
  std::string issuedAt = models::Timestamp::FromSysTime(issued).Local().FormatRFC3339();
  std::string expiresAt = models::Timestamp::FromSysTime(expires).Local().FormatRFC3339();

  nlohmann::ordered_json token;
  token["pubkey"] = pubkey;
  token["issued_at"] = issuedAt;
  token["expires_at"] = expiresAt;
  token["nonce"] = nonce;
  token["mac"] = mac(tokenPayload(pubkey, issuedAt, expiresAt, nonce));
  return Base64Encode(token.dump());
}

Result<std::string> Service::VerifyToken(std::string_view token) const {
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  auto raw = Base64Decode(token);
  if (!raw) return Fail(kInvalidToken);

  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return Fail(kInvalidToken);
  std::string fields[5];
  const char* names[5] = {"pubkey", "issued_at", "expires_at", "nonce", "mac"};
  for (int i = 0; i < 5; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end() || !it->is_string()) return Fail(kInvalidToken);
    fields[i] = it->get<std::string>();
  }
  const auto& [pubkey, issuedAt, expiresAt, nonce, tag] = fields;
  if (!ConstantTimeEqual(mac(tokenPayload(pubkey, issuedAt, expiresAt, nonce)), tag)) {
    return Fail(kInvalidToken);
  }
  auto expiry = models::Timestamp::ParseRFC3339(expiresAt);
  if (!expiry) return Fail(kInvalidToken);
  if (clock_() > expiry->SysTime()) return Fail(kTokenExpired);
  return pubkey;
}

std::string Service::mac(std::string_view payload) const {
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secretKey_.data()), secretKey_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&state, out);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace orvanta::auth
