/*
 * Exercises login and token checking of the auth service with freshly signed events and a clock
 * the tests set by hand. A test builds a Fixture, gets a Service from it, signs an event with
 * loginEvent and passes its JSON to Login; a returned token then goes to VerifyToken. An accepted
 * event is spent, so tests that need another login change its time, content or key. Most services
 * run without a database and remember used events themselves, while SharedFixture puts two
 * services on one database to check that the memory is shared.
 */
#include "auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "db/db.h"
#include "models/timestamp.h"
#include "nostr/event.h"
#include "nostr/nip19.h"
#include "support/process.h"
#include "support/test_database.h"

namespace orvanta::auth {
namespace {

using namespace std::chrono;

// Private key as hex text. Sign takes it in this form and respelled decodes it to bytes first.
// Tests never write a public key out; they read it from the event after signing.
constexpr std::string_view kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr std::string_view kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9";
// The request the login events must name: the Host value, port included, and then the request
// target. The default url of loginEvent is built from the same two parts, so changing one means
// changing the other.
const LoginTarget kTarget{"orvanta.example:8765", "/api/auth/login"};

// The services made here keep a clock that reads `now` through `this`, so a Fixture must stay in
// place and outlive them. Setting `now` moves the time of every service made from the same
// Fixture. `logs` stands before `logger` because members are built in order of declaration and the
// logger is given the stream.
struct Fixture {
  std::ostringstream logs;
  Logger logger{logs};
  system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
  // Makes a service with no database, a fixed password and tokens that last 24 hours. Two calls
  // give two services that accept each other's tokens, since the password is the same, but each
  // has its own memory of used events. A clock set in `options` is overwritten.
  std::unique_ptr<Service> service(std::string_view allowedNpub = "", LoginOptions options = {}) {
    options.clock = [this] { return now; };
    return Service::NewService(nullptr, logger, "key password", hours(24), allowedNpub, std::move(options));
  }
  int64_t nowSeconds() const { return duration_cast<seconds>(now.time_since_epoch()).count(); }
};

// Signs an event with the given key and fills in its pubkey, id and signature. The id is a hash
// over the event's fields, so the same key, time and url give the same event again, which counts
// as used; callers shift `createdAt` by a second to get a fresh one. EXPECT is used because ASSERT
// macros cannot stand in a function that returns a value.
nostr::Event loginEvent(std::string_view key, int64_t createdAt, std::string url = "http://orvanta.example:8765/api/auth/login") {
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = createdAt;
  ev.tags = {{"u", std::move(url)}, {"method", "POST"}};
  EXPECT_TRUE(nostr::Sign(ev, key).has_value());
  return ev;
}

// Both edges of the window are inclusive: with now at 1800000000, the times 1799999700 and
// 1800000300 pass, and one second beyond either is refused. The two INT64 limits make sure that
// the distance is judged without a wrapped subtraction, which could look like a small age. Each
// row has its own time, so no row is refused as a repeat.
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

// One row per shape of login event: what it names and where it was sent.
struct EventCase {
  const char* name;
  int kind;
  nostr::Tags tags;
  LoginTarget target;
  bool ok;
};

// Signs one event per row with the owner's key and the current time, so that kind, tags and target
// alone decide the outcome. A failed ASSERT leaves just this helper: the remaining rows are
// skipped, but the calling test goes on.
void checkEvents(Fixture& f, Service& svc, std::span<const EventCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nostr::Event ev;
    ev.kind = c.kind;
    ev.created_at = f.nowSeconds();
    ev.tags = c.tags;
    ev.content = c.name;  // one event per row: each is accepted once
    ASSERT_TRUE(nostr::Sign(ev, kOwnerKey).has_value());
    // The signature argument is empty here, while TimeWindow passes the event's own. The accepted
    // rows thus show that the signature inside the JSON is enough.
    auto token = svc.Login(ev.pubkey, "", nostr::ToJSON(ev), c.target);
    EXPECT_EQ(token.has_value(), c.ok) << (token ? "" : token.error().text());
    // The token is tested as well as the row, because a row that was wrongly accepted has no error
    // to read. The EXPECT above has already reported that case.
    if (!c.ok && !token) {
      EXPECT_EQ(token.error().text(), "invalid login event");
    }
  }
}

// The tags of a well-formed login, with the url left to the row. Rows that need a missing,
// reordered or different method write their tags out instead.
nostr::Tags loginTags(std::string url) { return {{"u", std::move(url)}, {"method", "POST"}}; }

TEST(Login, AcceptsOnlyLoginEventsForThisRequest) {
  Fixture f;
  auto svc = f.service();
  const std::string url = "http://orvanta.example:8765/api/auth/login";
  // The query stays percent-encoded in the target. The signed url must carry the same text after
  // the question mark: `?next=%2Fbots` passes, `?next=%2Fother` does not, and neither does leaving
  // the query out.
  const LoginTarget withQuery{"orvanta.example:8765", "/api/auth/login?next=%2Fbots"};
  const EventCase kCases[] = {
      {"login event", 27235, loginTags(url), kTarget, true},
      {"scheme not compared", 27235, loginTags("https://orvanta.example:8765/api/auth/login"), kTarget, true},
      {"host case", 27235, loginTags("http://ORVANTA.example:8765/api/auth/login"), kTarget, true},
      {"tags in any order", 27235, {{"method", "POST"}, {"u", url}}, kTarget, true},
      {"default port, Host without port", 27235, loginTags("https://orvanta.example/api/auth/login"),
       {"orvanta.example", "/api/auth/login"}, true},
      {"default port, Host with port", 27235, loginTags("https://orvanta.example/api/auth/login"),
       {"orvanta.example:443", "/api/auth/login"}, true},
      {"the request's own query", 27235, loginTags(url + "?next=%2Fbots"), withQuery, true},
      {"IPv6 host", 27235, loginTags("http://[::1]:8765/api/auth/login"), {"[::1]:8765", "/api/auth/login"}, true},
      {"a public note", 1, loginTags(url), kTarget, false},
      {"no tags", 27235, {}, kTarget, false},
      {"no method", 27235, {{"u", url}}, kTarget, false},
      {"method GET", 27235, {{"u", url}, {"method", "GET"}}, kTarget, false},
      {"other host", 27235, loginTags("http://evil.example:8765/api/auth/login"), kTarget, false},
      {"other port", 27235, loginTags("http://orvanta.example:9999/api/auth/login"), kTarget, false},
      {"other path", 27235, loginTags("http://orvanta.example:8765/api/bots"), kTarget, false},
      {"path with a trailing slash", 27235, loginTags(url + "/"), kTarget, false},
      {"relative url", 27235, loginTags("/api/auth/login"), kTarget, false},
      {"query the request lacks", 27235, loginTags(url + "?x=1"), kTarget, false},
      {"empty query the request lacks", 27235, loginTags(url + "?"), kTarget, false},
      {"another query", 27235, loginTags(url + "?next=%2Fother"), withQuery, false},
      {"no query though the request has one", 27235, loginTags(url), withQuery, false},
      {"fragment", 27235, loginTags(url + "#top"), kTarget, false},
      {"ws scheme", 27235, loginTags("ws://orvanta.example:8765/api/auth/login"), kTarget, false},
      {"ftp scheme", 27235, loginTags("ftp://orvanta.example:8765/api/auth/login"), kTarget, false},
      {"user info", 27235, loginTags("http://owner@orvanta.example:8765/api/auth/login"), kTarget, false},
      {"no host, no Host header", 27235, loginTags("http:///api/auth/login"), {"", "/api/auth/login"}, false},
  };
  checkEvents(f, *svc, kCases);
}

// With public_url set, the configured origins decide and the Host header,
// which the client chooses, plays no part: an event signed for another site
// cannot be replayed here by sending that site's name as Host.
TEST(Login, PublicURLBindsEventsToTheConfiguredOrigins) {
  Fixture f;
  auto svc = f.service("", {.publicURLs = {"https://bots.example.org", "http://10.0.0.5:8080/"}});
  // A Host that is not among the configured origins. The first row is accepted in spite of it, and
  // the replay row is refused although its url agrees with it.
  const LoginTarget other{"other-site.example", "/api/auth/login"};
  const EventCase kCases[] = {
      {"configured origin, any Host", 27235, loginTags("https://bots.example.org/api/auth/login"), other, true},
      {"explicit default port", 27235, loginTags("https://bots.example.org:443/api/auth/login"), kTarget, true},
      {"host case", 27235, loginTags("https://BOTS.example.org/api/auth/login"), kTarget, true},
      {"second origin", 27235, loginTags("http://10.0.0.5:8080/api/auth/login"), kTarget, true},
      {"replay of another site's event", 27235, loginTags("https://other-site.example/api/auth/login"), other,
       false},
      {"other scheme", 27235, loginTags("http://bots.example.org/api/auth/login"), kTarget, false},
      {"other port", 27235, loginTags("https://bots.example.org:8443/api/auth/login"), kTarget, false},
      {"other path", 27235, loginTags("https://bots.example.org/login"), kTarget, false},
      {"query", 27235, loginTags("https://bots.example.org/api/auth/login?a=b"), kTarget, false},
  };
  checkEvents(f, *svc, kCases);
}

TEST(Login, EachEventIsAcceptedOnce) {
  Fixture f;
  // Three places are exactly what the accepted logins below take up: `ev`, then `shared`, then
  // `third`. Any further accepted login before `fourth` would bring the refusal too early.
  auto svc = f.service("", {.maxUsedEvents = 3});
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  ASSERT_TRUE(svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget).has_value());

  auto otherID = ev;  // the "id" member is not signed: the computed id counts
  otherID.id = std::string(64, 'a');
  for (const auto& repeat : {ev, otherID}) {
    auto again = svc->Login(ev.pubkey, "", nostr::ToJSON(repeat), kTarget);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "invalid login event");
  }

  // Concurrent logins with one fresh event: exactly one token.
  auto shared = loginEvent(kOwnerKey, f.nowSeconds() - 1);
  // Threads must not use ASSERT to leave the test, so they only count their tokens, and the total
  // is checked once they are done.
  std::atomic<int> tokens = 0;
  {
    // The inner block ends the life of this vector, and a jthread joins when it is destroyed.
    // Without the block the count below would be read while logins are still running.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (svc->Login(shared.pubkey, "", nostr::ToJSON(shared), kTarget)) ++tokens;
      });
    }
  }
  EXPECT_EQ(tokens.load(), 1);

  // The memory is bounded: with three events remembered, a fourth login is
  // refused rather than a used event forgotten...
  auto third = loginEvent(kOwnerKey, f.nowSeconds() - 2);
  ASSERT_TRUE(svc->Login(third.pubkey, "", nostr::ToJSON(third), kTarget).has_value());
  // Three seconds old and never used, so it would be accepted if there were room. The full memory
  // is the only reason left for the refusal.
  auto fourth = loginEvent(kOwnerKey, f.nowSeconds() - 3);
  auto full = svc->Login(fourth.pubkey, "", nostr::ToJSON(fourth), kTarget);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is(kTooManyLogins)) << full.error().text();
  EXPECT_NE(f.logs.str().find("\"msg\":\"Login refused: too many recent logins\""), std::string::npos);

  // ...until their time window and the margin have passed.
  f.now += seconds(300 + kUsedEventMarginSeconds + 1);
  // The newest remembered event was made at the starting time T, so its place is held until T +
  // 300 + margin. The clock now stands one second after that, the two older ones ran out earlier
  // still, and a new event finds room.
  auto later = loginEvent(kOwnerKey, f.nowSeconds());
  EXPECT_TRUE(svc->Login(later.pubkey, "", nostr::ToJSON(later), kTarget).has_value());
}

TEST(Login, Refusals) {
  Fixture f;
  auto svc = f.service();
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  // Made with the other key, and needed only for its pubkey, which is sent beside an event that
  // the owner signed.
  auto other = loginEvent(kOtherKey, f.nowSeconds());

  auto tampered = ev;
  // Changed without signing again: the hash over the fields is now another one, and the old
  // signature does not fit it.
  tampered.content = "changed after signing";
  auto badKey = ev;
  // The two letters replace two digits, so the key keeps its length and fails for its characters
  // alone.
  badKey.pubkey = "zz" + ev.pubkey.substr(2);
  auto wrongId = ev;
  wrongId.id = std::string(64, '0');

  struct Case {
    const char* name;
    std::string pubkey, event;
    std::string error;  // empty: accepted
  };
  // The order matters. The mismatch row sends a perfectly good `ev` and is refused, and the last
  // row sends the same event with another id member and is accepted. This shows that a refused
  // attempt does not use an event up, and it works only as long as no earlier row is accepted.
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
      // Only the beginning is compared, because two of the messages end in a colon and go on with
      // the detail of the parser or decoder.
      EXPECT_EQ(token.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

// `ev` signed by `key` with its pubkey spelled as `spelling` (the same key
// in other letters): the signature covers that spelling, so the event is
// valid, as a client could make it.
nostr::Event respelled(nostr::Event ev, std::string_view key, std::string spelling) {
  // The new spelling has to be in place before the hash is taken, since the serialized text that
  // gets signed contains the pubkey. Signing with nostr::Sign would not do, as it fills in the
  // pubkey itself.
  ev.pubkey = std::move(spelling);
  const Sha256Digest hash = Sha256(nostr::Serialize(ev));
  // The digest is handed over as its raw bytes, not as hex. The last argument is a fixed string of
  // 32 bytes, so this helper adds no randomness of its own.
  auto sig = nostr::detail::SchnorrSign({reinterpret_cast<const char*>(hash.data()), hash.size()},
                                        HexDecode(key).value(), std::string(32, '\x07'));
  ev.id = HexEncode(hash);
  ev.sig = HexEncode(sig.value());
  return ev;
}

std::string upperCase(std::string s) {
  for (char& c : s) c = AsciiUpper(c);
  return s;
}

// The event text with the pubkey's first digit as a \u escape, which the
// quick reader leaves to the full JSON parser.
std::string withEscapedPubkey(const nostr::Event& ev) {
  std::string json = nostr::ToJSON(ev);
  const std::string plain = "\"pubkey\":\"" + ev.pubkey.substr(0, 1);
  json.replace(json.find(plain), plain.size(), fmt::format("\"pubkey\":\"\\u{:04x}", ev.pubkey[0]));
  return json;
}

TEST(Login, PublicKeyOnlyInLowerCaseHex) {
  Fixture f;
  auto svc = f.service();
  const auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  std::string oneLetter = ev.pubkey;
  // Both searches see the string before it is changed, so they find the same place: the first
  // letter from a to f. That one letter is raised and the rest of the key stays as it was.
  oneLetter[oneLetter.find_first_of("abcdef")] = AsciiUpper(oneLetter[oneLetter.find_first_of("abcdef")]);

  struct Case {
    const char* name;
    nostr::Event event;
  };
  const Case kCases[] = {
      {"upper case", respelled(ev, kOwnerKey, upperCase(ev.pubkey))},
      {"one letter in upper case", respelled(ev, kOwnerKey, oneLetter)},
  };
  for (const auto& c : kCases) {
    // A well-signed event: only its spelling of the key is refused.
    ASSERT_TRUE(nostr::CheckSignature(c.event).value());
    // Each event is sent twice, once as plain text and once with the escape, so that neither way
    // of reading lets the spelling through.
    for (const std::string& text : {nostr::ToJSON(c.event), withEscapedPubkey(c.event)}) {
      SCOPED_TRACE(std::string(c.name) + ": " + text.substr(0, 40));
      // Both readings of the text give the same event.
      EXPECT_EQ(nostr::ParseEvent(text).value(), nostr::detail::ParseEventDocument(text).value());
      // The pubkey argument has the same spelling as the event, which rules out the mismatch error
      // and leaves the spelling itself as the cause.
      auto token = svc->Login(c.event.pubkey, "", text, kTarget);
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().text(), "invalid login event");
      EXPECT_TRUE(token.error().is(kInvalidLoginEvent));
    }
  }
  // The key in its own spelling signs in, by either reading.
  EXPECT_TRUE(svc->Login(ev.pubkey, "", withEscapedPubkey(ev), kTarget).has_value());
  // One second later than `ev`, which the login above has just used up.
  const auto again = loginEvent(kOwnerKey, f.nowSeconds() + 1);
  EXPECT_TRUE(svc->Login(again.pubkey, "", nostr::ToJSON(again), kTarget).has_value());
}

TEST(Login, AllowedNpub) {
  Fixture f;
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  auto other = loginEvent(kOtherKey, f.nowSeconds());
  // The setting takes the npub form, while events and tokens carry the key as hex, so the service
  // has to bring the two together.
  auto svc = f.service(*nostr::EncodeNpub(ev.pubkey));
  EXPECT_TRUE(svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget).has_value());
  auto refused = svc->Login(other.pubkey, "", nostr::ToJSON(other), kTarget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kPubkeyNotAllowed));
  EXPECT_EQ(refused.error().text(), "public key not allowed");

  // Anyone may log in without the setting; each token names its own key.
  auto open = f.service();
  // The same event was accepted by `svc` a moment ago. It passes here too, because without a
  // database each service remembers only the events it has seen itself.
  auto t1 = open->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
  auto t2 = open->Login(other.pubkey, "", nostr::ToJSON(other), kTarget);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*open->VerifyToken(*t1), ev.pubkey);
  EXPECT_EQ(*open->VerifyToken(*t2), other.pubkey);
  EXPECT_NE(*t1, *t2);

  // Tokens issued while anyone could log in follow the setting once it is
  // made (same secret, as after a restart): only the allowed key's still works.
  EXPECT_EQ(*svc->VerifyToken(*t1), ev.pubkey);
  // The signature of this token is good and its time has not run out. It fails on the allowed key
  // alone, so that check belongs to every verification and not just to the login.
  auto stale = svc->VerifyToken(*t2);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is(kInvalidToken));
}

// The MAC is HMAC-SHA256 under the token secret over the token's text up to
// its "mac" member, closed with a brace: checked against libsodium's HMAC for
// secrets shorter than, as long as and longer than the hash's block.
// Two servers on one database (a SQLite file, or PostgreSQL in the pg. run):
// their services share the login_events table and the password that keys
// the tokens.
struct SharedFixture : Fixture {
  // Declared before the database because the database file lies in it. Destruction runs the other
  // way round, so the database is closed before the folder goes.
  testing::TempDir dir;
  std::unique_ptr<db::DB> database = [this] {
    auto opened = testing::OpenTestDatabase(dir / "orvanta.db");
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr) {
      EXPECT_TRUE(opened->Initialize());
    }
    return opened;
  }();
  // Each call stands for one more server: a separate Service with the same database, password and
  // clock. The shared memory has to be asked for in the options; Fixture::service leaves it off.
  std::unique_ptr<Service> server() {
    return Service::NewService(database.get(), logger, "key password", hours(24), "",
                               {.sharedUsedEvents = true, .clock = [this] { return now; }});
  }
  // The recorded ids (hex) with their expiry.
  std::map<std::string, int64_t> recorded() {
    std::map<std::string, int64_t> out;
    db::Rows rows = database->Query("SELECT event_id, expires_at FROM login_events").value();
    for (const db::Row& row : rows) {
      std::string id;
      int64_t expires = 0;
      EXPECT_TRUE(row.Scan(&id, &expires));
      out[id] = expires;
    }
    return out;
  }
};

TEST(SharedLogin, AnEventUsedOnOneServerIsRefusedOnAnother) {
  SharedFixture f;
  auto a = f.server();
  auto b = f.server();
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  auto token = a->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
  ASSERT_TRUE(token) << token.error().text();
  // The record holds the event's own time plus the window and the margin, not the time of the
  // login. Here the two are equal because the event was made at the current time.
  EXPECT_EQ(f.recorded(), (std::map<std::string, int64_t>{
                              {ev.id, f.nowSeconds() + 300 + kUsedEventMarginSeconds}}));
  // The first server is asked as well, so the test also covers a repeat sent to the place that
  // accepted the event.
  for (Service* svc : {b.get(), a.get()}) {
    auto again = svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "invalid login event");
  }
  // The session goes with the token: B accepts what A issued.
  EXPECT_EQ(b->VerifyToken(*token).value_or("<refused>"), ev.pubkey);

  // One fresh event sent to both at once: exactly one token.
  auto shared = loginEvent(kOwnerKey, f.nowSeconds() - 1);
  std::atomic<int> tokens = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The server is picked while the thread is being created and copied into the lambda. Reading
      // `i` inside the thread would race with the loop. Even numbers go to the first server and
      // odd ones to the second, four threads each.
      threads.emplace_back([&, svc = (i % 2 == 0 ? a.get() : b.get())] {
        if (svc->Login(shared.pubkey, "", nostr::ToJSON(shared), kTarget)) ++tokens;
      });
    }
  }
  EXPECT_EQ(tokens.load(), 1);
}

TEST(SharedLogin, ExpiredRecordsArePruned) {
  SharedFixture f;
  auto svc = f.server();
  // As old as the window allows. With T as the starting time it was made at T - 300, so its record
  // expires at T - 300 + 300 + margin, which is T + margin.
  auto old = loginEvent(kOwnerKey, f.nowSeconds() - 300);
  ASSERT_TRUE(svc->Login(old.pubkey, "", nostr::ToJSON(old), kTarget));
  // A prune a minute later, when `old` is in its last second.
  f.now += seconds(kUsedEventMarginSeconds);
  auto recent = loginEvent(kOwnerKey, f.nowSeconds());
  ASSERT_TRUE(svc->Login(recent.pubkey, "", nostr::ToJSON(recent), kTarget));
  // The clock stands exactly at T + margin, the expiry of `old`, and the record is still there: a
  // record is dropped only after its expiry, not at it.
  EXPECT_EQ(f.recorded().size(), 2u);

  // The next, a minute after that.
  f.now += seconds(60);
  auto later = loginEvent(kOwnerKey, f.nowSeconds());
  ASSERT_TRUE(svc->Login(later.pubkey, "", nostr::ToJSON(later), kTarget));
  // `old` is now 60 seconds past its expiry and gone. `recent` was made a minute ago and has its
  // whole window still ahead, so pruning must look at the expiry of each record.
  auto left = f.recorded();
  EXPECT_FALSE(left.contains(old.id));
  EXPECT_TRUE(left.contains(recent.id));
  EXPECT_TRUE(left.contains(later.id));
}

TEST(SharedLogin, NoTokenWithoutTheRecord) {
  SharedFixture f;
  auto svc = f.server();
  // Makes the write of the record fail while everything else about the login is in order. Handing
  // out a token anyway would let the same event be used again, so the login has to fail with it.
  ASSERT_TRUE(f.database->Exec("DROP TABLE login_events"));
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  auto refused = svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(db::kDatabaseError)) << refused.error().text();
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("failed to record login event: "));
  EXPECT_NE(f.logs.str().find("\"msg\":\"Failed to record login event\""), std::string::npos);
}

TEST(Token, MACIsHMACSHA256OfTheMembersBeforeIt) {
  // SHA-256 works on blocks of 64 bytes. HMAC fills a shorter secret up with zeros and replaces a
  // longer one by its hash, so 63, 64 and 65 lie on either side of that change.
  for (size_t size : {1, 32, 63, 64, 65, 200}) {
    SCOPED_TRACE(size);
    const std::string secret(size, static_cast<char>('a' + size % 26));
    Fixture f;
    // Built directly, because Fixture::service always uses its own password and the secret is what
    // varies here.
    auto svc = Service::NewService(nullptr, f.logger, secret, hours(1), "", {.clock = [&f] { return f.now; }});
    auto ev = loginEvent(kOwnerKey, f.nowSeconds());
    auto token = svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    std::string text = *Base64Decode(*token);
    size_t macAt = text.find(R"(,"mac":")");
    ASSERT_NE(macAt, std::string::npos) << text;
    // Rebuilds the text that was signed: from {"pubkey":"…","nonce":"…","mac":"…"} everything from
    // the comma before the mac is cut off, and a brace closes the object again.
    std::string payload = text.substr(0, macAt) + "}";

    crypto_auth_hmacsha256_state state;
    unsigned char expected[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    crypto_auth_hmacsha256_final(&state, expected);
    // Compares everything from the comma to the end of the token, so it also proves that the mac
    // is the last member and that nothing follows the closing brace.
    EXPECT_EQ(text.substr(macAt), R"(,"mac":")" + HexEncode(std::string_view(reinterpret_cast<char*>(expected), sizeof expected)) + R"("})");
    EXPECT_EQ(svc->VerifyToken(*token).value_or(""), ev.pubkey);
  }
}

TEST(Token, Verification) {
  Fixture f;
  auto svc = f.service();
  auto ev = loginEvent(kOwnerKey, f.nowSeconds());
  std::string token = *svc->Login(ev.pubkey, "", nostr::ToJSON(ev), kTarget);

  // The token is the Base64 of one JSON object: the four members in this
  // order, then the MAC; times in RFC 3339 at the local offset.
  auto decoded = nlohmann::ordered_json::parse(*Base64Decode(token));
  std::vector<std::string> keys;
  for (const auto& [key, value] : decoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pubkey", "issued_at", "expires_at", "nonce", "mac"}));
  EXPECT_EQ(decoded["pubkey"], ev.pubkey);
  EXPECT_TRUE(std::regex_match(decoded["nonce"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  for (const char* key : {"issued_at", "expires_at"}) {
    SCOPED_TRACE(key);
    std::string text = decoded[key].get<std::string>();
    EXPECT_TRUE(std::regex_match(text, rfc3339)) << text;
    auto t = models::Timestamp::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value());
    // Local() gives the same instant at the offset of this machine, so the check holds in any time
    // zone in which the test runs.
    EXPECT_EQ(t->OffsetSeconds(), t->Local().OffsetSeconds());
  }
  EXPECT_EQ(models::Timestamp::ParseRFC3339(decoded["issued_at"].get<std::string>())->SysTime(), f.now);
  EXPECT_EQ(models::Timestamp::ParseRFC3339(decoded["expires_at"].get<std::string>())->SysTime(), f.now + hours(24));

  // Changes one member and keeps the old mac, so the result is well-formed JSON that no longer
  // agrees with its mac.
  auto reencode = [&](const char* key, const std::string& value) {
    auto copy = decoded;
    copy[key] = value;
    return Base64Encode(copy.dump());
  };

  struct Case {
    const char* name;
    std::string token;
    // Points to the expected code, so that one field says both whether the row is accepted and
    // which error it gives.
    const ErrorCode* error;  // nullptr: accepted
  };
  // The plain json type sorts its keys, so in the "other order" row the mac is no longer last, and
  // the token must still verify. The row with the backslash puts it 9 characters after the start
  // of `"nonce":"`, right before the first digit of the nonce: most digits then form an invalid
  // escape, while b and f turn into a control character that breaks the mac, so the token is
  // refused either way.
  const Case kCases[] = {
      {"plain", token, nullptr},
      {"bearer prefix", "Bearer " + token, nullptr},
      {"lower-case prefix", "bearer " + token, &kInvalidToken},
      {"not base64", "!!!", &kInvalidToken},
      {"not an object", Base64Encode("[1,2]"), &kInvalidToken},
      {"other pubkey", reencode("pubkey", std::string(kOtherKey)), &kInvalidToken},
      {"later expiry", reencode("expires_at", "2999-01-01T00:00:00Z"), &kInvalidToken},
      {"empty", "", &kInvalidToken},
      // The same members in another JSON layout are read the general way.
      {"spaced out", Base64Encode(decoded.dump(1)), nullptr},
      {"other order", Base64Encode(nlohmann::json(decoded).dump()), nullptr},
      {"escaped slash in the nonce", Base64Encode(decoded.dump().insert(decoded.dump().find(R"("nonce":")") + 9, "\\")),
       &kInvalidToken},
      {"mac of another token", reencode("mac", std::string(64, '0')), &kInvalidToken},
      {"trailing bytes", Base64Encode(decoded.dump() + " "), nullptr},
      {"cut short", Base64Encode(decoded.dump().substr(0, decoded.dump().size() - 2)), &kInvalidToken},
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
  auto otherSecret = Service::NewService(nullptr, f.logger, "another password", hours(24), "", {.clock = [&] { return f.now; }});
  EXPECT_TRUE(otherSecret->VerifyToken(token).error().is(kInvalidToken));

  // Valid up to its expiry, expired one second after.
  f.now += hours(24);
  // The clock equals expires_at here, and that last instant still counts as valid.
  EXPECT_TRUE(svc->VerifyToken(token).has_value());
  f.now += seconds(1);
  auto expired = svc->VerifyToken(token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().text(), "token expired");
}

}  // namespace
}  // namespace orvanta::auth
