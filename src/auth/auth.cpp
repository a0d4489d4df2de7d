#include "auth/auth.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/encoding.h"
#include "common/json.h"
#include "common/sha256.h"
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

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

Origin originOf(const boost::urls::url_view& url) {
  std::string scheme = AsciiLower(url.scheme());
  std::string port(url.port());
  if (port.empty()) port = defaultPort(scheme);
  return {scheme, AsciiLower(url.encoded_host()), port};
}

// Splits "host[:port]" (IPv6 literals in brackets) into a lower-case host and a port.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {AsciiLower(hostport), ""};
  }
  return {AsciiLower(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

// An absolute http(s) URL with a host and no user info; its path, query and
// fragment are the caller's to check.
Result<boost::urls::url_view> parseHTTPURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Fail("not an absolute URL");
  std::string scheme = AsciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") return Fail("scheme is not http or https");
  if (!url->has_authority() || url->encoded_host().empty()) return Fail("no host");
  if (url->has_userinfo()) return Fail("user info is not allowed");
  return *url;
}

// The origin of public_url: scheme, host and port (explicit or the scheme's
// default) of an http(s) URL that names no path beyond "/", no query and no
// fragment.
Result<Origin> parseOrigin(std::string_view text) {
  auto url = TRY(parseHTTPURL(text));
  if ((!url.encoded_path().empty() && url.encoded_path() != "/") || url.has_query() || url.has_fragment()) {
    return Fail("an origin has no path, query or fragment");
  }
  return originOf(url);
}

// Whether `url` is "http://" or "https://", the request's Host header and
// its target, each of characters a URL holds as they are: a lower-case host
// name or IPv4 address with an optional port, a path of letters, digits and
// "/._~-" (no query). Such a URL names the request in every respect the full
// check compares, so it passes without a URL parse; any other text takes the
// full check.
bool isPlainSelfURL(std::string_view url, const LoginTarget& target) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  const std::string_view host = target.host, path = target.target;
  if (url.size() != host.size() + path.size() || !url.starts_with(host) || !url.ends_with(path)) return false;
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      })) {
    return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '~' || c == '-';
         });
}

// 64 lower-case hex digits: the one spelling of a public key. Hex decoding
// takes either case, so without this check "55F4…" would sign in as an
// owner of its own, apart from "55f4…" and its bots.
bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const nostr::Tag* firstTag(const nostr::Event& ev, std::string_view name) {
  for (const auto& tag : ev.tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag;
  }
  return nullptr;
}

// kNonceBytes unpredictable bytes for a token. They come from a ChaCha20
// stream per thread, keyed once from the system's random source, because a
// system call per login costs more than the rest of the token; the nonce
// only keeps tokens apart (the MAC is what makes them unforgeable).
Result<std::string> nonceBytes() {
  struct Stream {
    unsigned char key[crypto_stream_chacha20_ietf_KEYBYTES];
    uint64_t counter = 0;
    bool keyed = false;
    ~Stream() { sodium_memzero(key, sizeof key); }
  };
  thread_local Stream stream;
  if (!stream.keyed) {
    std::string seed = TRY(RandomBytes(sizeof stream.key));
    std::memcpy(stream.key, seed.data(), sizeof stream.key);
    sodium_memzero(seed.data(), seed.size());
    stream.keyed = true;
  }
  unsigned char iv[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::memcpy(iv, &stream.counter, sizeof stream.counter);
  ++stream.counter;
  std::string out(kNonceBytes, '\0');
  crypto_stream_chacha20_ietf(reinterpret_cast<unsigned char*>(out.data()), out.size(), iv, stream.key);
  return out;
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

// A token's members and the text its MAC covers.
struct TokenFields {
  std::string_view pubkey, issuedAt, expiresAt, nonce, tag;
  std::string payload;
};

// The members of a token laid out exactly as createToken writes them, each a
// plain printable text (no quote, backslash or control byte, so that JSON
// writes it unchanged): the payload is then the text before ,"mac" closed
// with a brace, and no JSON parse is needed. nullopt for any other layout.
std::optional<TokenFields> splitOwnLayout(std::string_view raw) {
  static constexpr std::string_view kKeys[] = {R"({"pubkey":")", R"(","issued_at":")", R"(","expires_at":")",
                                               R"(","nonce":")", R"(","mac":")"};
  std::string_view values[5];
  size_t at = 0, macAt = 0;
  for (int i = 0; i < 5; ++i) {
    if (raw.substr(at, kKeys[i].size()) != kKeys[i]) return std::nullopt;
    if (i == 4) macAt = at + 1;  // after the closing quote of the nonce
    at += kKeys[i].size();
    size_t end = at;
    while (end < raw.size() && raw[end] != '"') {
      const auto c = static_cast<unsigned char>(raw[end]);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      ++end;
    }
    values[i] = raw.substr(at, end - at);
    at = end;
  }
  if (raw.substr(at) != R"("})") return std::nullopt;
  TokenFields f{values[0], values[1], values[2], values[3], values[4], std::string(raw.substr(0, macAt))};
  f.payload += '}';
  return f;
}

}  // namespace

std::unique_ptr<Service> Service::NewService(db::DB* db, Logger& logger, std::string_view secret,
                                             std::chrono::nanoseconds tokenDuration, std::string_view allowedNpub,
                                             LoginOptions options) {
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
  std::vector<Origin> origins;
  for (const std::string& text : options.publicURLs) {
    auto origin = parseOrigin(text);
    if (!origin) {
      logger.Fatal("Invalid public_url", {ErrorField(origin.error().wrap("failed to parse public_url '" + text + "'"))});
    }
    origins.push_back(std::move(*origin));
  }
  if (!options.clock) options.clock = [] { return system_clock::now(); };
  std::unique_ptr<UsedEvents> used;
  if (options.sharedUsedEvents) {
    if (db == nullptr) logger.Fatal("No database for the used login events");
    used = std::make_unique<DatabaseUsedEvents>(*db, logger);
  } else {
    used = std::make_unique<MemoryUsedEvents>(logger, options.maxUsedEvents);
  }
  return std::unique_ptr<Service>(new Service(logger, std::move(key), tokenDuration, std::move(allowed),
                                              std::move(origins), std::move(used), std::move(options.clock)));
}

Service::Service(Logger& logger, std::string secret, std::chrono::nanoseconds tokenDuration,
                 std::string allowedPubkey, std::vector<Origin> publicOrigins, std::unique_ptr<UsedEvents> usedEvents,
                 Clock clock)
    : logger_(logger),
      secretKey_(std::move(secret)),
      mac_(secretKey_),
      tokenDuration_(tokenDuration),
      allowedPubkey_(std::move(allowedPubkey)),
      publicOrigins_(std::move(publicOrigins)),
      clock_(std::move(clock)),
      usedEvents_(std::move(usedEvents)) {
}

Result<std::string> Service::Login(std::string_view pubkey, std::string_view /*signature*/, std::string_view event,
                                   const LoginTarget& target) {
  nostr::Event ev = TRY_WRAP(nostr::ParseEvent(event), "failed to parse event");
  if (ev.pubkey != pubkey) return Fail("pubkey mismatch in event");

  nostr::EventHash id;
  bool valid = TRY_WRAP(nostr::CheckSignature(ev, id), "failed to check signature");
  if (!valid) return Fail(kInvalidSignature);

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  // Bounds around now rather than now - created_at, which overflows for the
  // extreme times a signed event may carry.
  if (ev.created_at < now - kMaxClockSkewSeconds || ev.created_at > now + kMaxClockSkewSeconds) {
    return Fail("event timestamp is too far from current time");
  }
  // NIP-98: an HTTP-auth event for a POST to this very login URL, so that a
  // note the owner published, or an event signed for another site, cannot be
  // replayed here to sign in.
  const nostr::Tag* method = firstTag(ev, "method");
  const nostr::Tag* u = firstTag(ev, "u");
  if (ev.kind != kLoginEventKind || method == nullptr || (*method)[1] != "POST" || u == nullptr ||
      !namesLoginRequest((*u)[1], target) || !isLowerHex64(ev.pubkey)) {
    return Fail(kInvalidLoginEvent);
  }
  if (!allowedPubkey_.empty() && pubkey != allowedPubkey_) return Fail(kPubkeyNotAllowed);
  // The id as computed, not the "id" member, which the signature does not cover.
  TRY(useOnce(id, ev.created_at, now));

  return TRY_WRAP(createToken(ev.pubkey), "failed to create token");
}

bool Service::namesLoginRequest(std::string_view text, const LoginTarget& target) const {
  if (publicOrigins_.empty() && isPlainSelfURL(text, target)) return true;
  auto url = parseHTTPURL(text);
  if (!url) return false;
  // The exact URL of the request: no fragment (a request never carries one)
  // and the request's own query, if any.
  std::string_view requestTarget = target.target;
  size_t q = requestTarget.find('?');
  std::string_view requestPath = requestTarget.substr(0, q);
  bool requestHasQuery = q != std::string_view::npos;
  if (url->has_fragment() || url->has_query() != requestHasQuery) return false;
  if (requestHasQuery && url->encoded_query() != requestTarget.substr(q + 1)) return false;

  Origin origin = originOf(*url);
  if (!publicOrigins_.empty()) {
    // The configured origins decide; the Host header, which the client
    // chooses, plays no part.
    return url->encoded_path() == kLoginPath &&
           std::find(publicOrigins_.begin(), publicOrigins_.end(), origin) != publicOrigins_.end();
  }
  // Without public_url the request's own Host header stands for the server.
  // The scheme is not compared, since TLS may end at a proxy.
  if (url->encoded_path() != requestPath) return false;
  auto [requestHost, requestPort] = splitHostPort(target.host);
  if (requestPort.empty()) requestPort = defaultPort(origin.scheme);
  return origin.host == requestHost && origin.port == requestPort;
}

Status Service::useOnce(const nostr::EventHash& eventID, int64_t createdAt, int64_t now) {
  // An event can pass the time check until created_at + 300 s.
  const int64_t forgetAfter = createdAt + kMaxClockSkewSeconds + kUsedEventMarginSeconds;
  return usedEvents_->Use(eventID, forgetAfter, now);
}

Result<std::string> Service::createToken(const std::string& pubkey) const {
  std::string nonce = HexEncode(TRY_WRAP(nonceBytes(), "failed to generate nonce"));
  auto issued = clock_();
  auto expires = issued + std::chrono::duration_cast<system_clock::duration>(tokenDuration_);
  std::string issuedAt = models::Timestamp::FromSysTime(issued).Local().FormatRFC3339();
  std::string expiresAt = models::Timestamp::FromSysTime(expires).Local().FormatRFC3339();

  // The members are hex digits and RFC 3339 times, which JSON writes as they
  // are, so the text is built directly in the layout splitOwnLayout reads.
  std::string token;
  token.reserve(200 + pubkey.size());
  token += R"({"pubkey":")";
  token += pubkey;
  token += R"(","issued_at":")";
  token += issuedAt;
  token += R"(","expires_at":")";
  token += expiresAt;
  token += R"(","nonce":")";
  token += nonce;
  token += R"("})";
  std::string tag = mac(token);
  token.pop_back();
  token += R"(,"mac":")";
  token += tag;
  token += R"("})";
  return Base64Encode(token);
}

Result<std::string> Service::VerifyToken(std::string_view token) const {
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  auto raw = Base64Decode(token);
  if (!raw) return Fail(kInvalidToken);

  std::optional<TokenFields> own = splitOwnLayout(*raw);
  std::string fields[5];
  if (!own) {
    // Any other JSON form of the same members (no token of ours has one).
    auto j = ParseJSON<nlohmann::json>(*raw);
    if (!j || !j->is_object()) return Fail(kInvalidToken);
    const char* names[5] = {"pubkey", "issued_at", "expires_at", "nonce", "mac"};
    for (int i = 0; i < 5; ++i) {
      auto it = j->find(names[i]);
      if (it == j->end() || !it->is_string()) return Fail(kInvalidToken);
      fields[i] = it->get<std::string>();
    }
    own = TokenFields{fields[0], fields[1], fields[2], fields[3], fields[4],
                      tokenPayload(fields[0], fields[1], fields[2], fields[3])};
  }
  const auto& [pubkey, issuedAt, expiresAt, nonce, tag, payload] = *own;
  if (!ConstantTimeEqual(mac(payload), tag)) return Fail(kInvalidToken);
  // A token outlives a change of allowed_npub; the setting holds for it too.
  if (!allowedPubkey_.empty() && pubkey != allowedPubkey_) return Fail(kInvalidToken);
  auto expiry = models::Timestamp::ParseRFC3339(expiresAt);
  if (!expiry) return Fail(kInvalidToken);
  if (clock_() > expiry->SysTime()) return Fail(kTokenExpired);
  return std::string(pubkey);
}

std::string Service::mac(std::string_view payload) const {
  return HexEncode(mac_.Mac(payload));
}

}  // namespace orvanta::auth
