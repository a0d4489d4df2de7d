/*
 * Drives the relay pool over loopback sockets, together with the helpers it relies on for parsing
 * and normalising relay URLs and cutting long text. A pool test starts TestRelay or DarkRelay
 * servers, builds a Pool with short limits, connects, and then publishes signed notes; Connect
 * comes first because a publish reaches a relay only if the pool already holds its URL. Results
 * are read from both ends: statuses, receipts and log text from the manager, and counts of events,
 * connections, pings and close frames from the relays. Threads appear where a dial or a publish
 * must be under way while something else happens.
 */
#include "nostr/relay/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "nostr/event.h"
#include "support/process.h"
#include "support/test_relay.h"

namespace orvanta::nostr::relay {
namespace {

using orvanta::testing::RelayMode;
using orvanta::testing::TestRelay;
using orvanta::testing::TestRelayOptions;
using std::chrono::milliseconds;

// Signs the notes made by signedNote, so they all carry the same public key.
constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

// Builds a kind 1 note ready to publish. The timestamp goes up by one per call (1700000000, then
// 1700000001), so two notes with the same content still get different ids.
Event signedNote(const std::string& content) {
  // Atomic because ManyPublishersShareOneConnection calls this from sixteen threads at once.
  static std::atomic<int64_t> n{1700000000};
  Event ev;
  ev.created_at = n++;
  ev.kind = 1;
  ev.content = content;
  ev.tags = {{"t", "test"}};
  // Signing comes last: the id and signature cover the time, kind, tags and content set above, and
  // a later change to one of them would make both wrong.
  EXPECT_TRUE(Sign(ev, kKey).has_value());
  return ev;
}

// A publish to `urls`, read as its accepting URLs (kPublishFailed when none).
Result<std::vector<std::string>> publishAccepted(Manager& m, const std::vector<std::string>& urls,
                                                 const Context& ctx, const Event& ev) {
  // TRY hands an error of Publish itself, such as an empty URL list, straight back to the caller.
  // Receipts without a single acceptance are not such an error; AcceptedURLs is what turns them
  // into kPublishFailed.
  return AcceptedURLs(TRY(m.Publish(ctx, urls, ev)));
}

// A list of URLs for CloseUnlisted.
Manager::ListedURLs listing(std::vector<std::string> urls) {
  // The closure owns the list and returns a copy on each call, so it stays valid after the
  // caller's temporary vector is gone.
  return [urls = std::move(urls)]() -> Result<std::vector<std::string>> { return urls; };
}

// Counts matches of needle, overlapping ones included, since the search resumes one character
// after the last match: "aa" is found twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A manager with short limits, logging into a string.
struct Pool {
  explicit Pool(ManagerOptions o = shortLimits()) : logger(log), mgr(NewManager(logger, std::move(o))) {}
  static ManagerOptions shortLimits() {
    ManagerOptions o;
    // A silent relay costs a test this long per publish, so the limit is small. Tests that need a
    // publish to outlast something else raise it.
    o.publishTimeout = milliseconds(400);
    o.dial.connectTimeout = milliseconds(1000);
    return o;
  }
  std::string logs() {
    // Flushed first, so that lines the logger still holds are in the string when it is read.
    logger.Flush();
    return log.str();
  }
  // The order of these three members matters. The logger writes to log and the manager is given
  // the logger, so they are built in this order and destroyed in reverse, the manager first.
  std::ostringstream log;
  Logger logger;
  std::unique_ptr<Manager> mgr;
};

// A URL without a port gets its scheme's default, 80 or 443, and the host header then leaves the
// port out. An IPv6 host loses its brackets for the connection but keeps them in the header. Rows
// with ok false leave the later fields blank, as they are not compared.
TEST(RelayURLTest, Forms) {
  struct Case {
    std::string_view name, url;
    bool ok, tls;
    std::string_view host, port, target, hostHeader;
  };
  const Case kCases[] = {
      {"ws default port", "ws://relay.example", true, false, "relay.example", "80", "/", "relay.example"},
      {"wss with path and query", "wss://relay.example:7443/nostr?x=1", true, true, "relay.example", "7443",
       "/nostr?x=1", "relay.example:7443"},
      {"scheme in capitals", "WSS://relay.example/", true, true, "relay.example", "443", "/", "relay.example"},
      {"ipv6 literal", "ws://[::1]:9000", true, false, "::1", "9000", "/", "[::1]:9000"},
      {"http scheme", "http://relay.example", false, false, "", "", "", ""},
      {"no scheme", "relay.example", false, false, "", "", "", ""},
      {"no host", "ws:///path", false, false, "", "", "", ""},
      {"empty", "", false, false, "", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto u = ParseRelayURL(std::string(c.url));
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(u.error().text().starts_with("invalid relay URL " + std::string(c.url) + ": "));
      // There is no parsed value to look at after a refusal, so the field checks below must be
      // skipped.
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
  }
}

TEST(RelayURLTest, Normalised) {
  struct Case {
    std::string_view name, url, want;  // want empty: refused
  };
  // A port is dropped only when it is the default of its own scheme: 443 goes from wss and 80 from
  // ws, while wss with port 80 keeps it. Scheme and host are lowered, but the case of path and
  // query is kept, as they may be case-sensitive.
  const Case kCases[] = {
      {"already normal", "wss://relay.example", "wss://relay.example"},
      {"trailing slash", "wss://relay.example/", "wss://relay.example"},
      {"slashes", "wss://relay.example//", "wss://relay.example"},
      {"capitals", "WSS://Relay.EXAMPLE", "wss://relay.example"},
      {"default wss port", "wss://relay.example:443/", "wss://relay.example"},
      {"default ws port", "ws://relay.example:80", "ws://relay.example"},
      {"empty port", "ws://relay.example:/", "ws://relay.example"},
      {"other port kept", "wss://relay.example:80", "wss://relay.example:80"},
      {"path kept, case and all", "wss://relay.example/Nostr/", "wss://relay.example/Nostr"},
      {"dot segments", "wss://relay.example/a/../b", "wss://relay.example/b"},
      {"percent-encoding", "wss://relay.example/%7euser", "wss://relay.example/~user"},
      {"query kept", "wss://relay.example/?key=A", "wss://relay.example?key=A"},
      {"fragment dropped", "wss://relay.example/#top", "wss://relay.example"},
      {"ipv6 literal", "ws://[::1]:9000/", "ws://[::1]:9000"},
      {"http scheme", "https://relay.example", ""},
      {"no scheme", "relay.example", ""},
      {"no host", "ws:///path", ""},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeRelayURL(c.url);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_THAT(got.error().text(), ::testing::StartsWith("invalid relay URL " + std::string(c.url) + ": "));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // Normalising must be idempotent; otherwise a URL that had been through it once could later
    // count as a different relay.
    EXPECT_EQ(*NormalizeRelayURL(*got), *got) << "normal already";
  }
}

// The limit is in bytes and includes the three bytes of the ellipsis. With a limit of 7, the eight
// letters "abcdefgh" leave room for 4, giving "abcd" and the ellipsis. Two emoji of four bytes
// each under a limit of 6 leave room for 3, so neither fits and the ellipsis stands alone.
TEST(CutTextTest, CutsOnACharacterBoundary) {
  struct Case {
    std::string_view name, text;
    size_t max;
    std::string_view want;
  };
  const Case kCases[] = {
      {"fits", "short", 5, "short"},
      {"empty", "", 4, ""},
      {"ascii", "abcdefgh", 7, "abcd\u2026"},
      {"before a two-byte letter", "ab\u00e9cd", 5, "ab\u2026"},
      {"after it", "ab\u00e9cdef", 7, "ab\u00e9\u2026"},
      {"four-byte emoji not split", "\U0001F600\U0001F600", 6, "\u2026"},
      {"emoji kept whole", "\U0001F600\U0001F600x", 8, "\U0001F600\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = CutText(std::string(c.text), c.max);
    EXPECT_EQ(got, c.want);
    // Checked apart from the wanted text, so that a wrong expectation in the table cannot hide a
    // result over the limit.
    EXPECT_LE(got.size(), c.max);
  }
}

// One relay is one connection whatever its spelling; a publish reaches the
// relays it names and no other connection of the pool; a relay no bot lists
// is closed with a close frame.
TEST(ManagerTest, OneConnectionPerRelayAndOnlyTheNamedRelays) {
  TestRelay a, b;
  Pool p;
  auto& m = *p.mgr;

  ASSERT_TRUE(m.Connect(a.URL()).has_value());
  ASSERT_TRUE(m.Connect(a.URL()).has_value());
  ASSERT_TRUE(m.Connect(a.URL() + "/").has_value());
  EXPECT_EQ(a.Connections(), 1u);
  // The list form of Connect gives one status per URL. The second spelling differs in the scheme's
  // case and in trailing slashes, yet must land on the same connection.
  for (const auto& st : m.Connect({b.URL(), "WS://127.0.0.1:" + std::to_string(b.port()) + "//"})) {
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  EXPECT_EQ(b.Connections(), 1u);

  auto urls = publishAccepted(m, {a.URL() + "/", a.URL()}, Context::Background(), signedNote("for a"));
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  // The receipt carries the normalised URL, not the spelling with a slash that the caller passed
  // first.
  EXPECT_EQ(*urls, std::vector<std::string>{a.URL()});
  EXPECT_EQ(a.Events().size(), 1u) << "the same relay named twice is sent to once";
  EXPECT_TRUE(b.Events().empty());

  // The list spells b with a trailing slash. It is spared all the same, so listed URLs are
  // compared in normalised form; a plain string comparison would close it.
  auto closed = m.CloseUnlisted(listing({b.URL() + "/"}));
  ASSERT_TRUE(closed.has_value());
  // The close frame reaches the relay on its own time, so the test waits for it instead of reading
  // the count at once.
  EXPECT_TRUE(a.WaitForCloseFrames(1));
  EXPECT_EQ(m.URLs(), std::vector<std::string>{b.URL()});
  EXPECT_EQ(b.CloseFrames(), 0u);

  // A closed relay is not in the pool: named anyway, it is not reached.
  auto d = m.Publish(Context::Background(), {a.URL()}, signedNote("after the close"));
  // Publish succeeds as a call even though nothing was delivered: a relay that cannot be reached
  // is reported in its receipt.
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(d->front().message, "connection closed");
  EXPECT_EQ(a.Events().size(), 1u);
  EXPECT_NE(p.logs().find("\"msg\":\"Relay not found in connection pool\""), std::string::npos);

  auto none = m.Publish(Context::Background(), {}, signedNote("nowhere"));
  ASSERT_FALSE(none.has_value());
  // An empty list is an error of the call itself, with its own code, so callers can tell a bot
  // without relays from relays that all failed.
  EXPECT_TRUE(none.error().is(kNoWriteRelays));
  EXPECT_EQ(none.error().text(), "no write relays configured");
}

// A sweep keeps what was asked for while it read the listed URLs (a relay
// stored and dialled meanwhile), and a failed read closes nothing.
TEST(ManagerTest, CloseUnlistedSparesWhatJoinedMeanwhile) {
  TestRelay old, fresh;
  Pool p;
  ASSERT_TRUE(p.mgr->Connect(old.URL()).has_value());
  // The callback calls Connect on the very thread that runs CloseUnlisted. This would hang if the
  // sweep held a lock that Connect needs while it reads the list.
  auto closed = p.mgr->CloseUnlisted([&]() -> Result<std::vector<std::string>> {
    EXPECT_TRUE(p.mgr->Connect(fresh.URL()).has_value());
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(closed.has_value());
  // The returned list is empty, so both relays are unlisted, but only the old one is closed and
  // counted; the fresh one joined after the sweep began.
  EXPECT_EQ(*closed, 1u);
  EXPECT_EQ(p.mgr->URLs(), std::vector<std::string>{fresh.URL()});

  // An error from the callback comes back unchanged. Taking it for an empty list would close every
  // relay whenever the database was busy.
  auto failed = p.mgr->CloseUnlisted([]() -> Result<std::vector<std::string>> { return Fail("database is locked"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "database is locked");
  EXPECT_EQ(p.mgr->URLs(), std::vector<std::string>{fresh.URL()});
}

// The pool's bound: past it a new relay is not dialled, with a clear error;
// a relay already in the pool still connects, and a closed one frees a place.
TEST(ManagerTest, ConnectionBound) {
  TestRelay a, b, c;
  auto o = Pool::shortLimits();
  o.maxConnections = 2;
  Pool p(o);
  ASSERT_TRUE(p.mgr->Connect(a.URL()).has_value());
  ASSERT_TRUE(p.mgr->Connect(b.URL()).has_value());
  auto st = p.mgr->Connect(c.URL());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kTooManyConnections));
  EXPECT_EQ(st.error().text(),
            "failed to connect to relay " + c.URL() + ": too many relay connections open (limit 2)");
  // The relay saw no connection, which shows the bound is checked before dialling.
  EXPECT_EQ(c.Connections(), 0u);
  EXPECT_TRUE(p.mgr->Connect(a.URL()).has_value());

  // Naming c here does not add it to the pool. The call only drops a, which is not listed, and so
  // frees the place that the next Connect takes.
  ASSERT_TRUE(p.mgr->CloseUnlisted(listing({b.URL(), c.URL()})).has_value());
  EXPECT_TRUE(p.mgr->Connect(c.URL()).has_value());
  EXPECT_EQ(p.mgr->URLs(), (std::vector<std::string>{b.URL(), c.URL()}));
}

// A relay's long answer is kept cut, on a character boundary.
TEST(ManagerTest, LongRelayMessagesAreCut) {
  // Each repeat is six bytes, as the accented letter takes two, so the text reaches 600 bytes
  // after a hundred repeats, far above the limit of 100 set below.
  std::string longText;
  while (longText.size() < 600) longText += "\u00e9t\u00e9 ";
  TestRelay no(RelayMode::kRefuse, longText);
  TestRelay yes(RelayMode::kAccept, longText);
  auto o = Pool::shortLimits();
  o.maxMessageBytes = 100;
  Pool p(o);
  const std::vector<std::string> urls{no.URL(), yes.URL()};
  for (const auto& st : p.mgr->Connect(urls)) ASSERT_TRUE(st.has_value());
  auto d = p.mgr->Publish(Context::Background(), urls, signedNote("long answers"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2u);
  for (const RelayResult& r : *d) {
    SCOPED_TRACE(r.url);
    EXPECT_LE(r.message.size(), 100u);
    // The ellipsis leaves 97 bytes for text, and a two-byte letter that does not fit can waste one
    // of them, so a cut message has 99 or 100 bytes. The check at 96 leaves a little slack.
    EXPECT_GE(r.message.size(), 96u);
    EXPECT_TRUE(r.message.ends_with("\u2026")) << r.message;
    EXPECT_TRUE(IsValidUTF8(r.message));
    if (!r.accepted) {
      EXPECT_TRUE(r.message.starts_with("msg: \u00e9t\u00e9 "));
      // The error is cut along with the message, so the long answer does not slip into logs or
      // callers by way of the error.
      EXPECT_EQ(r.error->text(), r.message);
    }
  }
}

TEST(ManagerTest, ConnectFailures) {
  Pool p;
  // A port that was free a moment ago has no listener, so the connection is refused at once and no
  // timeout is involved.
  int port = orvanta::testing::FreePort();
  std::string down = "ws://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string_view name;
    std::string url, error;
  };
  const Case kCases[] = {
      {"nobody listening", down,
       "failed to connect to relay " + down + ": connect 127.0.0.1:" + std::to_string(port) +
           ": connection refused"},
      {"not a relay URL", "https://relay.example",
       "failed to connect to relay https://relay.example: invalid relay URL https://relay.example: scheme must be "
       "ws or wss"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = p.mgr->Connect(c.url);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // A URL whose first dial fails leaves no entry behind, whether the network or the URL itself was
  // at fault.
  EXPECT_TRUE(p.mgr->URLs().empty());
}

TEST(ManagerTest, DialGivesUpAfterTheConnectTimeout) {
  // Accepts TCP and never answers the WebSocket handshake.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. Nothing ever calls accept: the kernel completes the
  // TCP connection from the listen backlog, so the dial gets as far as the handshake and waits
  // there.
  boost::asio::ip::tcp::acceptor quiet(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(quiet.local_endpoint().port());
  auto o = Pool::shortLimits();
  // The limit has to cover the WebSocket handshake as well as the TCP connect, since the TCP part
  // succeeds here.
  o.dial.connectTimeout = milliseconds(200);
  Pool p(o);
  auto st = p.mgr->Connect(url);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to connect to relay " + url + ": connect timed out");
}

// A relay gone dark: it accepts TCP and never answers the WebSocket
// handshake, so a dial to it stays under way until Release closes the
// connections it holds (and every later one at once).
class DarkRelay {
 public:
  // Port 0 takes any free port; a given port lets this relay take the place of a stopped
  // TestRelay. The first accept is queued before the thread starts, because run() returns at once
  // when the context has no work.
  explicit DarkRelay(uint16_t port = 0) : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    doAccept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The I/O thread must have ended before the members it uses are destroyed, and destroying a
  // thread that was not joined would end the process.
  ~DarkRelay() {
    ioc_.stop();
    thread_.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // True once `n` connections have come in.
  bool WaitForConnections(size_t n) {
    std::unique_lock lock(mu_);
    // Counts connections since the start, including those closed since, and gives up with false
    // after ten seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_ >= n; });
  }

  // Posted to the I/O thread, which alone touches released_ and held_, so neither needs the lock.
  // The call returns without waiting for the sockets to close; clearing the vector destroys them,
  // and that closes them.
  void Release() {
    boost::asio::post(ioc_, [this] {
      released_ = true;
      held_.clear();
    });
  }

 private:
  void doAccept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      // After the release the socket is not stored, so it closes when this handler returns. The
      // peer sees its connection end instead of waiting.
      if (!released_) held_.push_back(std::move(s));
      {
        // The lock covers only the counter and is let go before the notification, so a woken
        // waiter can take it straight away.
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      cv_.notify_all();
      // Queues the next accept. This also keeps run() supplied with work, so the thread lives
      // until the destructor stops it.
      doAccept();
    });
  }

  // Declared before the acceptor and the sockets, which refer to it and so have to be destroyed
  // first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;  // used on the I/O thread only
  bool released_ = false;                           // used on the I/O thread only
  std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;  // Guarded by mu_.
  std::thread thread_;
};

// A dial that never ends must not hold up anyone but the caller of Connect
// for that URL: a publish to the other relays goes out and completes while
// the dial is still under way (the dark relay has not let go yet).
TEST(ManagerTest, ADarkRelayHoldsUpOnlyItsOwnDial) {
  struct Case {
    std::string_view name;
    bool redial;  // the relay was connected and dropped; else a new URL
  };
  for (const Case& c : {Case{"first dial of a new relay", false}, Case{"re-dial of a dropped relay", true}}) {
    SCOPED_TRACE(c.name);
    TestRelay healthy;
    auto o = Pool::shortLimits();
    o.publishTimeout = std::chrono::seconds(10);
    o.dial.connectTimeout = std::chrono::seconds(30);  // far beyond the test: the dial ends when Release comes
    Pool p(o);
    ASSERT_TRUE(p.mgr->Connect(healthy.URL()).has_value());
    const std::vector<std::string> healthyOnly{healthy.URL()};

    std::optional<TestRelay> dropped;
    std::optional<DarkRelay> dark;
    if (c.redial) {
      dropped.emplace();
      ASSERT_TRUE(p.mgr->Connect(dropped->URL()).has_value());
      // Stopping frees the port as well, which the DarkRelay below needs in order to bind to it.
      dropped->Stop();
      // The pool sees the drop: the publish fails there, its one re-dial refused.
      auto down = publishAccepted(*p.mgr, {healthy.URL(), dropped->URL()}, Context::Background(),
                                  signedNote("drop"));
      ASSERT_TRUE(down.has_value()) << down.error().text();
      ASSERT_EQ(*down, std::vector<std::string>{healthy.URL()});
      // On the dropped relay's port, the URL the pool already knows now leads to a relay that
      // never answers, so Connect makes a re-dial and not a first dial.
      dark.emplace(dropped->port());
    } else {
      dark.emplace();
    }
    const std::string url = c.redial ? dropped->URL() : dark->URL();

    std::atomic<bool> dialReturned{false};
    std::optional<Status> dialed;
    std::thread dialer([&] {
      dialed = p.mgr->Connect(url);
      dialReturned = true;
    });
    // Without this wait the publish could finish before the dial had begun, and the test would
    // prove nothing.
    ASSERT_TRUE(dark->WaitForConnections(1));

    auto published = publishAccepted(*p.mgr, healthyOnly, Context::Background(), signedNote("meanwhile"));
    ASSERT_TRUE(published.has_value()) << published.error().text();
    EXPECT_EQ(*published, std::vector<std::string>{healthy.URL()});
    // The heart of the test: the publish is complete while Connect has still not returned.
    EXPECT_FALSE(dialReturned.load());

    dark->Release();
    // Joined before dialed is read, since the other thread writes it without a lock.
    dialer.join();
    ASSERT_FALSE(dialed->has_value());
    EXPECT_THAT(dialed->error().text(),
                ::testing::StartsWith("failed to connect to relay " + url + ": websocket handshake: "));
    // A new URL that never connected is forgotten; a dropped one stays.
    const std::vector<std::string> kept = c.redial ? std::vector<std::string>{healthy.URL(), url} : healthyOnly;
    EXPECT_EQ(p.mgr->URLs(), kept);
  }
}

// Unlisted while a new relay's first dial is under way: the URL is closed
// and forgotten at once, and the dial's caller hears of the close.
TEST(ManagerTest, ForgettingARelayEndsItsFirstDial) {
  DarkRelay dark;
  auto o = Pool::shortLimits();
  o.dial.connectTimeout = std::chrono::seconds(30);
  Pool p(o);
  std::optional<Status> dialed;
  std::thread dialer([&] { dialed = p.mgr->Connect(dark.URL()); });
  ASSERT_TRUE(dark.WaitForConnections(1));
  auto closed = p.mgr->CloseUnlisted(listing({}));
  ASSERT_TRUE(closed.has_value());
  // The URL counts as closed although its connection was never established.
  EXPECT_EQ(*closed, 1u);
  // Connect returns here although the dark relay has released nothing and the dial limit is 30
  // seconds, so the close is what ended the dial.
  dialer.join();
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().text(), "failed to connect to relay " + dark.URL() + ": connection closed");
  EXPECT_TRUE(p.mgr->URLs().empty());
  // Asked for again, the URL is dialled anew.
  dark.Release();
  // The relay now drops connections at once, so this dial fails too. The second connection counted
  // below shows that it was a real new dial and not a remembered failure.
  EXPECT_FALSE(p.mgr->Connect(dark.URL()).has_value());
  EXPECT_TRUE(dark.WaitForConnections(2));
}

TEST(ManagerTest, AcceptRefuseAndSilence) {
  TestRelay ok(RelayMode::kAccept);
  TestRelay no(RelayMode::kRefuse, "blocked: not on the list");
  TestRelay mute(RelayMode::kSilent);
  Pool p;
  const std::vector<std::string> all{ok.URL(), no.URL(), mute.URL()};
  for (const auto& st : p.mgr->Connect(all)) ASSERT_TRUE(st.has_value());
  Event ev = signedNote("three relays");

  auto urls = publishAccepted(*p.mgr, all, Context::Background(), ev);
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  // The event went out to all three relays, but only the one that accepted it is returned.
  EXPECT_EQ(*urls, std::vector<std::string>{ok.URL()});
  for (auto* r : {&ok, &no, &mute}) {
    ASSERT_EQ(r->Events().size(), 1u);
    EXPECT_EQ(r->Events()[0], ev);
  }
  std::string logs = p.logs();
  // Two failures are logged: the refusal, and the silent relay running into its time limit.
  EXPECT_EQ(count(logs, "\"msg\":\"Failed to publish event\""), 2u) << logs;
  EXPECT_EQ(count(logs, "\"msg\":\"Event published successfully\""), 1u) << logs;
  EXPECT_NE(logs.find("\"error\":\"msg: blocked: not on the list\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"error\":\"context deadline exceeded\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"event_id\":\"" + ev.id + "\""), std::string::npos) << logs;

  // The detailed form: one receipt per relay, with the same outcomes.
  auto detailed = p.mgr->Publish(Context::Background(), all, signedNote("receipts"));
  ASSERT_TRUE(detailed.has_value());
  ASSERT_EQ(detailed->size(), 3u);
  std::map<std::string, RelayResult> byURL;
  // Receipts come in the order the relays finish, not the order they were asked, so they are
  // looked up by URL.
  for (auto& r : *detailed) byURL[r.url] = r;
  EXPECT_TRUE(byURL[ok.URL()].accepted);
  EXPECT_FALSE(byURL[ok.URL()].error.has_value());
  EXPECT_FALSE(byURL[no.URL()].accepted);
  EXPECT_EQ(byURL[no.URL()].message, "msg: blocked: not on the list");
  EXPECT_TRUE(byURL[no.URL()].error->is(kRelayRefused));
  EXPECT_EQ(byURL[mute.URL()].message, "context deadline exceeded");
  EXPECT_TRUE(byURL[mute.URL()].error->is(kDeadlineExceeded));
  EXPECT_EQ(detailed->back().url, mute.URL());  // the silent one finishes last

  // All refusing: the overall failure.
  ok.SetMode(RelayMode::kRefuse, "no");
  mute.SetMode(RelayMode::kRefuse, "no");
  auto none = publishAccepted(*p.mgr, all, Context::Background(), signedNote("nobody"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kPublishFailed));
  EXPECT_EQ(none.error().text(), "failed to publish event to any relay");
}

TEST(ManagerTest, CallerContextBoundsThePublish) {
  TestRelay mute(RelayMode::kSilent);
  auto o = Pool::shortLimits();
  // Far longer than the caller's limits below, so an early end can only come from the caller's
  // context.
  o.publishTimeout = std::chrono::seconds(30);
  Pool p(o);
  const std::vector<std::string> urls{mute.URL()};
  ASSERT_TRUE(p.mgr->Connect(mute.URL()).has_value());

  // The caller's earlier deadline wins over the per-relay limit.
  auto d = p.mgr->Publish(Context::Background().WithTimeout(milliseconds(150)), urls, signedNote("d"));
  // A deadline that passes shows up in the relay's receipt, not as a failure of Publish.
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE(d->front().error->is(kDeadlineExceeded));

  // Cancellation from another thread ends the wait.
  Context ctx = Context::Background().WithCancel();
  // The thread cancels its own copy of the context and the publish ends, so copies share one
  // cancellation state.
  std::thread canceller([ctx] {
    // Gives the publish time to be waiting for its answer, so the cancellation has to interrupt a
    // wait.
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  auto c = publishAccepted(*p.mgr, urls, ctx, signedNote("c"));
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(kPublishFailed));
  // The returned error only says that no relay accepted; the log is where a cancellation can be
  // told from a deadline.
  EXPECT_NE(p.logs().find("\"error\":\"context canceled\""), std::string::npos);
}

TEST(ManagerTest, GarbageNeverReachesThePublisher) {
  TestRelay messy(RelayMode::kGarbage);
  Pool p;
  ASSERT_TRUE(p.mgr->Connect(messy.URL()).has_value());
  for (int i = 0; i < 3; ++i) {
    auto urls = publishAccepted(*p.mgr, {messy.URL()}, Context::Background(), signedNote("messy " + std::to_string(i)));
    ASSERT_TRUE(urls.has_value()) << urls.error().text();
  }
  // A single connection over three publishes shows that the stray input did not make the pool drop
  // and re-dial.
  EXPECT_EQ(messy.Connections(), 1u);
}

TEST(ManagerTest, ClosedBeforeTheAnswerIsAFailureAndTheNextPublishRedials) {
  TestRelay flaky(RelayMode::kClose);
  Pool p;
  const std::vector<std::string> urls{flaky.URL()};
  ASSERT_TRUE(p.mgr->Connect(flaky.URL()).has_value());
  auto d = p.mgr->Publish(Context::Background(), urls, signedNote("lost"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_FALSE(d->front().accepted);
  EXPECT_EQ(d->front().message, "connection closed");
  // Sent once; or twice when the close was seen before the write had
  // completed, since such a frame gets its one re-dial. Never more.
  const size_t sent = flaky.Events().size();
  EXPECT_TRUE(sent == 1 || sent == 2) << sent;

  flaky.SetMode(RelayMode::kAccept);
  auto again = publishAccepted(*p.mgr, urls, Context::Background(), signedNote("again"));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // In this mode each frame received costs its connection. One frame sent means one connection
  // lost and a second for this publish; two frames mean two lost and a third.
  EXPECT_EQ(flaky.Connections(), sent + 1);
}

TEST(ManagerTest, RelayRestartHealsOnTheNextPublish) {
  TestRelay relay;
  Pool p;
  const std::vector<std::string> urls{relay.URL()};
  ASSERT_TRUE(p.mgr->Connect(relay.URL()).has_value());
  ASSERT_TRUE(publishAccepted(*p.mgr, urls, Context::Background(), signedNote("before")).has_value());

  // Down: fails at once, well before the relay's limit: with the dial's
  // reason once the pool has seen the drop, or as a plain close when the
  // frame went out on the socket the relay was closing.
  relay.Stop();
  auto down = p.mgr->Publish(Context::Background(), urls, signedNote("while down"));
  ASSERT_TRUE(down.has_value());
  ASSERT_EQ(down->size(), 1u);
  EXPECT_TRUE(down->front().error->is(kConnectionClosed));
  EXPECT_THAT(down->front().message,
              ::testing::AnyOf("connection closed",
                               "connection closed: connect 127.0.0.1:" + std::to_string(relay.port()) +
                                   ": connection refused"));

  relay.Start();
  auto after = publishAccepted(*p.mgr, urls, Context::Background(), signedNote("after"));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  // The first dial and the one that healed it; attempts made while the relay was down never
  // reached it.
  EXPECT_EQ(relay.Connections(), 2u);

  // Connect also re-dials a connection that has dropped.
  relay.Stop();
  relay.Start();
  // Only the call is checked, not acceptance. Depending on when the pool notices the drop, either
  // this publish or the Connect after it opens the new connection, and the total is three both
  // ways.
  ASSERT_TRUE(p.mgr->Publish(Context::Background(), urls, signedNote("x")).has_value());
  ASSERT_TRUE(p.mgr->Connect(relay.URL()).has_value());
  EXPECT_EQ(relay.Connections(), 3u);
}

TEST(ManagerTest, ManyPublishersShareOneConnection) {
  TestRelay relay;
  Pool p;
  const std::vector<std::string> urls{relay.URL()};
  ASSERT_TRUE(p.mgr->Connect(relay.URL()).has_value());

  // One after the other: an answer read before its own write has completed
  // must not hold up the next frame.
  for (int i = 0; i < 1000; ++i) {
    auto r = publishAccepted(*p.mgr, urls, Context::Background(), signedNote("in turn " + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
  }
  // 16 threads of 25 notes make 400 publishes, so with the 1000 above the relay must hold 1400
  // events: none lost and none sent twice.
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = publishAccepted(*p.mgr, urls, Context::Background(),
                                 signedNote(std::to_string(t) + "/" + std::to_string(i)));
        // Acceptances are counted here and checked once after the joins, as a fatal assertion in
        // this lambda would leave only the lambda and not the test.
        if (r) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  EXPECT_EQ(relay.Events().size(), static_cast<size_t>(1000 + kThreads * kEach));
  EXPECT_EQ(relay.Connections(), 1u);
}

TEST(ManagerTest, KeepAlivePings) {
  TestRelay relay;
  auto o = Pool::shortLimits();
  o.dial.idleTimeout = milliseconds(200);
  Pool p(o);
  ASSERT_TRUE(p.mgr->Connect(relay.URL()).has_value());
  // Polls for up to five seconds (100 times 50 ms) and stops at the second ping. Two are asked for
  // because one would not show that the pings go on while the connection is idle.
  for (int i = 0; i < 100 && relay.Pings() < 2; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GE(relay.Pings(), 2u);
  // Still the same, usable connection.
  ASSERT_TRUE(publishAccepted(*p.mgr, {relay.URL()}, Context::Background(), signedNote("alive")).has_value());
  EXPECT_EQ(relay.Connections(), 1u);
}

TEST(ManagerTest, SecureRelays) {
  orvanta::testing::TempDir dir;
  auto certs = orvanta::testing::MakeTestCertificates(dir.path());
  TestRelayOptions tls;
  tls.certFile = certs.certFile;
  tls.keyFile = certs.keyFile;
  TestRelay relay(tls);
  // The same relay reached by its IP address, which its certificate does not cover.
  std::string byAddress = "wss://127.0.0.1:" + std::to_string(relay.port());

  auto trusting = Pool::shortLimits();
  // The test authority has to be named here, since the relay's certificate comes from it and not
  // from one the system knows.
  trusting.dial.caFile = certs.caFile;
  Pool p(trusting);
  ASSERT_TRUE(p.mgr->Connect(relay.URL()).has_value());
  Event ev = signedNote("over tls");
  auto urls = publishAccepted(*p.mgr, {relay.URL()}, Context::Background(), ev);
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(relay.Events().at(0), ev);

  struct Case {
    std::string_view name;
    std::string caFile, url;
  };
  // The first two rows take away trust in the authority and the last keeps it but uses an address
  // the certificate lacks, so the chain and the name are shown to be checked separately.
  const Case kCases[] = {
      {"untrusted authority", certs.otherCAFile, relay.URL()},
      {"system store only", "", relay.URL()},
      {"name not in the certificate", certs.caFile, byAddress},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Pool::shortLimits();
    o.dial.caFile = c.caFile;
    // A new pool for each row, because the authority file is part of the options a manager is
    // built with.
    Pool q(o);
    auto st = q.mgr->Connect(c.url);
    ASSERT_FALSE(st.has_value());
    // The failure must come from the TLS handshake, which is before the WebSocket handshake and so
    // before an event could be sent.
    EXPECT_TRUE(st.error().text().starts_with("failed to connect to relay " + c.url + ": tls handshake: "))
        << st.error().text();
  }
}

}  // namespace
}  // namespace orvanta::nostr::relay
