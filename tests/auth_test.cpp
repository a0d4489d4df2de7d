#include "auth/auth.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/encoding.h"
#include "nostr/event.h"
#include "nostr/nip19.h"

namespace orvanta::auth {
namespace {

using namespace std::chrono;

constexpr std::string_view kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr std::string_view kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9";
const LoginTarget kTarget{"orvanta.example:8765", "/api/auth/login"};

struct Fixture {
  std::ostringstream logs;
  Logger logger{logs};
  system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
  std::unique_ptr<Service> service(std::string_view allowedNpub = "") {
    return Service::NewService(nullptr, logger, "key password", hours(24), allowedNpub, [this] { return now; });
  }
  int64_t nowSeconds() const { return duration_cast<seconds>(now.time_since_epoch()).count(); }
};

nostr::Event loginEvent(std::string_view key, int64_t createdAt, std::string url = "http://orvanta.example:8765/api/auth/login") {
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = createdAt;
  ev.tags = {{"u", std::move(url)}, {"method", "POST"}};
  EXPECT_TRUE(nostr::Sign(ev, key).has_value());
  return ev;
}

TEST(Login, TimeWindow) {
  Fixture f;
  auto svc = f.service();
  struct Case {
    const char* name;
    int64_t createdAt;
    bool ok;
  };
  const int64_t now = f.nowSeconds();
  const Case kCases[] = {{"300 s old", now - 300, true},     {"301 s old", now - 301, false},
                         {"300 s ahead", now + 300, true},   {"301 s ahead", now + 301, false},
                         {"earliest time", INT64_MIN, false}, {"latest time", INT64_MAX, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = loginEvent(kOwnerKey, c.createdAt);
    auto token = svc->Login(ev.pubkey, ev.sig, nostr::ToJSON(ev), kTarget);
    EXPECT_EQ(token.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(token.error().text(), "event timestamp is too far from current time");
    }
  }
}

TEST(Login, AcceptsOnlyLoginEventsForThisRoute) {
  Fixture f;
  auto svc = f.service();
  struct Case {
    const char* name;
    int kind;
    nostr::Tags tags;
    bool ok;
  };
  const std::string url = "http://orvanta.example:8765/api/auth/login";
  const Case kCases[] = {
      {"login event", 27235, {{"u", url}, {"method", "POST"}}, true},
      {"scheme not compared", 27235, {{"u", "https://orvanta.example:8765/api/auth/login"}, {"method", "POST"}}, true},
      {"host case", 27235, {{"u", "http://ORVANTA.example:8765/api/auth/login"}, {"method", "POST"}}, true},
      {"a public note", 1, {{"u", url}, {"method", "POST"}}, false},
      {"no tags", 27235, {}, false},
      {"method GET", 27235, {{"u", url}, {"method", "GET"}}, false},
      {"other host", 27235, {{"u", "http://evil.example:8765/api/auth/login"}, {"method", "POST"}}, false},
      {"other port", 27235, {{"u", "http://orvanta.example:9999/api/auth/login"}, {"method", "POST"}}, false},
      {"other path", 27235, {{"u", "http://orvanta.example:8765/api/bots"}, {"method", "POST"}}, false},
      {"relative url", 27235, {{"u", "/api/auth/login"}, {"method", "POST"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    nostr::Event ev;
    ev.kind = c.kind;
    ev.created_at = f.nowSeconds();
    ev.tags = c.tags;
    ev.content = "arbitrary";
    ASSERT_TRUE(nostr::Sign(ev, kOwnerKey).has_value());
    auto token = svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
    EXPECT_EQ(token.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(token.error().text(), "invalid login event");
    }
  }

  // A Host header without a port matches a URL on the scheme's default port.
  nostr::Event ev = loginEvent(kOwnerKey, f.nowSeconds(), "https://orvanta.example/api/auth/login");
  EXPECT_TRUE(svc->Login(ev.pubkey, "", nostr::ToJSON(ev), {"orvanta.example", "/api/auth/login"}).has_value());
  EXPECT_TRUE(svc->Login(ev.pubkey, "", nostr::ToJSON(ev), {"orvanta.example:443", "/api/auth/login"}).has_value());

  // A URL without a host does not match a request that came without a Host header.
  ev = loginEvent(kOwnerKey, f.nowSeconds(), "http:///api/auth/login");
  auto hostless = svc->Login(ev.pubkey, "", nostr::ToJSON(ev), {"", "/api/auth/login"});
  ASSERT_FALSE(hostless.has_value());
  EXPECT_EQ(hostless.error().text(), "invalid login event");
}

TEST(Login, Refusals) {
  Fixture f;
  auto svc = f.service();
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  auto other = loginEvent(kOtherKey, f.nowSeconds());

  auto tampered = ev;
  tampered.content = "changed after signing";
  auto badKey = ev;
  badKey.pubkey = "zz" + ev.pubkey.substr(2);
  auto wrongId = ev;
  wrongId.id = std::string(64, '0');

  struct Case {
    const char* name;
    std::string pubkey, event;
    std::string error;  // empty: accepted
  };
  const Case kCases[] = {
      {"not json", ev.pubkey, "{", "failed to parse event: "},
      {"pubkey mismatch", other.pubkey, nostr::ToJSON(ev), "pubkey mismatch in event"},
      {"tampered", ev.pubkey, nostr::ToJSON(tampered), "invalid signature"},
      {"pubkey not hex", badKey.pubkey, nostr::ToJSON(badKey), "failed to check signature: event pubkey '" + badKey.pubkey + "' is invalid hex: "},
      {"wrong id member is recomputed", ev.pubkey, nostr::ToJSON(wrongId), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto token = svc->Login(c.pubkey, "", c.event, kTarget);
    if (c.error.empty()) {
      EXPECT_TRUE(token.has_value()) << token.error().text();
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Login, AllowedNpub) {
  Fixture f;
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  auto other = loginEvent(kOtherKey, f.nowSeconds());
  auto svc = f.service(*nostr::EncodeNpub(ev.pubkey));
  EXPECT_TRUE(svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget).has_value());
  auto refused = svc->Login(other.pubkey, "", nostr::ToJSON(other), kTarget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kPubkeyNotAllowed));
  EXPECT_EQ(refused.error().text(), "public key not allowed");

  // Anyone may log in without the setting; each token names its own key.
  auto open = f.service();
  auto t1 = open->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
  auto t2 = open->Login(other.pubkey, "", nostr::ToJSON(other), kTarget);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*open->VerifyToken(*t1), ev.pubkey);
  EXPECT_EQ(*open->VerifyToken(*t2), other.pubkey);
  EXPECT_NE(*t1, *t2);
}

TEST(Token, Verification) {
  Fixture f;
  auto svc = f.service();
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  std::string token = *svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);

  auto decoded = nlohmann::ordered_json::parse(*Base64Decode(token));
  EXPECT_EQ(decoded.size(), 5u);
  for (const char* key : {"pubkey", "issued_at", "expires_at", "nonce"}) EXPECT_TRUE(decoded.contains(key)) << key;
  EXPECT_EQ(decoded["pubkey"], ev.pubkey);
  EXPECT_EQ(decoded["nonce"].get<std::string>().size(), 16u);

  auto reencode = [&](const char* key, const std::string& value) {
    auto copy = decoded;
    copy[key] = value;
    return Base64Encode(copy.dump());
  };

  struct Case {
    const char* name;
    std::string token;
    const ErrorCode* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"plain", token, nullptr},
      {"bearer prefix", "Bearer " + token, nullptr},
      {"lower-case prefix", "bearer " + token, &kInvalidToken},
      {"not base64", "!!!", &kInvalidToken},
      {"not an object", Base64Encode("[1,2]"), &kInvalidToken},
      {"other pubkey", reencode("pubkey", std::string(kOtherKey)), &kInvalidToken},
      {"later expiry", reencode("expires_at", "2999-01-01T00:00:00Z"), &kInvalidToken},
      {"empty", "", &kInvalidToken},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = svc->VerifyToken(c.token);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, ev.pubkey);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(*c.error)) << got.error().text();
    }
  }

  // Another secret does not accept the token.
  auto otherSecret = Service::NewService(nullptr, f.logger, "another password", hours(24), "", [&] { return f.now; });
  EXPECT_TRUE(otherSecret->VerifyToken(token).error().is(kInvalidToken));

  // Valid up to its expiry, expired one second after.
  f.now += hours(24);
  EXPECT_TRUE(svc->VerifyToken(token).has_value());
  f.now += seconds(1);
  auto expired = svc->VerifyToken(token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().text(), "token expired");
}

}  // namespace
}  // namespace orvanta::auth
