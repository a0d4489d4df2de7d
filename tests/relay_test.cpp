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

#include "nostr/event.h"
#include "support/process.h"
#include "support/test_relay.h"

namespace orvanta::nostr::relay {
namespace {

using orvanta::testing::RelayMode;
using orvanta::testing::TestRelay;
using orvanta::testing::TestRelayOptions;
using std::chrono::milliseconds;

constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

Event signedNote(const std::string& content) {
  static std::atomic<int64_t> n{1700000000};
  Event ev;
  ev.created_at = n++;
  ev.kind = 1;
  ev.content = content;
  ev.tags = {{"t", "test"}};
  EXPECT_TRUE(Sign(ev, kKey).has_value());
  return ev;
}

// A publish read as its accepting URLs (kPublishFailed when none).
Result<std::vector<std::string>> publishAccepted(Manager& m, const Context& ctx, const Event& ev) {
  return AcceptedURLs(TRY(m.PublishEventDetailed(ctx, ev)));
}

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
    o.publishTimeout = milliseconds(400);
    o.dial.connectTimeout = milliseconds(1000);
    return o;
  }
  std::string logs() {
    logger.Flush();
    return log.str();
  }
  std::ostringstream log;
  Logger logger;
  std::unique_ptr<Manager> mgr;
};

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
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
  }
}

TEST(ManagerTest, AddRelayKeepsTheFlagTable) {
  TestRelay a, b;
  Pool p;
  auto& m = *p.mgr;

  // Both flags clear for an unknown URL: nothing happens, nobody is dialled.
  ASSERT_TRUE(m.AddRelay(a.URL(), false, false).has_value());
  EXPECT_EQ(a.Connections(), 0u);
  EXPECT_TRUE(m.WriteURLs().empty());

  // Twice for writing: one connection, one entry.
  ASSERT_TRUE(m.AddRelay(a.URL(), true, true).has_value());
  ASSERT_TRUE(m.AddRelay(a.URL(), true, true).has_value());
  EXPECT_EQ(a.Connections(), 1u);
  EXPECT_EQ(m.WriteURLs(), std::vector<std::string>{a.URL()});
  EXPECT_EQ(m.ReadURLs(), std::vector<std::string>{a.URL()});

  // With and without a trailing slash: two entries, two connections.
  ASSERT_TRUE(m.AddRelay(b.URL(), false, true).has_value());
  ASSERT_TRUE(m.AddRelay(b.URL() + "/", false, true).has_value());
  EXPECT_EQ(b.Connections(), 2u);
  EXPECT_EQ(m.WriteURLs(), (std::vector<std::string>{a.URL(), b.URL(), b.URL() + "/"}));

  // Read only: stays connected and readable, no longer written to.
  ASSERT_TRUE(m.AddRelay(a.URL(), true, false).has_value());
  EXPECT_EQ(m.ReadURLs(), std::vector<std::string>{a.URL()});
  EXPECT_EQ(m.WriteURLs(), (std::vector<std::string>{b.URL(), b.URL() + "/"}));
  auto urls = publishAccepted(m, Context::Background(), signedNote("not for a"));
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(urls->size(), 2u);
  EXPECT_TRUE(a.Events().empty());
  EXPECT_EQ(a.Connections(), 1u);

  // Both clear for a known URL: closed with a close frame and forgotten.
  ASSERT_TRUE(m.AddRelay(b.URL() + "/", false, false).has_value());
  EXPECT_TRUE(b.WaitForCloseFrames(1));
  EXPECT_EQ(m.WriteURLs(), std::vector<std::string>{b.URL()});
}

TEST(ManagerTest, AddRelayFailures) {
  Pool p;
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
    auto st = p.mgr->AddRelay(c.url, false, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_TRUE(p.mgr->WriteURLs().empty());
  auto r = publishAccepted(*p.mgr, Context::Background(), signedNote("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kNoWriteRelays));
  EXPECT_EQ(r.error().text(), "no write relays configured");
}

TEST(ManagerTest, DialGivesUpAfterTheConnectTimeout) {
  // Accepts TCP and never answers the WebSocket handshake.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor quiet(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(quiet.local_endpoint().port());
  auto o = Pool::shortLimits();
  o.dial.connectTimeout = milliseconds(200);
  Pool p(o);
  auto st = p.mgr->AddRelay(url, false, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to connect to relay " + url + ": connect timed out");
}

// A relay gone dark: it accepts TCP and never answers the WebSocket
// handshake, so a dial to it stays under way until Release closes the
// connections it holds (and every later one at once).
class DarkRelay {
 public:
  explicit DarkRelay(uint16_t port = 0) : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    doAccept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~DarkRelay() {
    ioc_.stop();
    thread_.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // True once `n` connections have come in.
  bool WaitForConnections(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_ >= n; });
  }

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
      if (!released_) held_.push_back(std::move(s));
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      cv_.notify_all();
      doAccept();
    });
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;  // used on the I/O thread only
  bool released_ = false;                           // used on the I/O thread only
  std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;  // Guarded by mu_.
  std::thread thread_;
};

// A dial that never ends must not hold up anyone but the caller of AddRelay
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
    ASSERT_TRUE(p.mgr->AddRelay(healthy.URL(), false, true).has_value());

    std::optional<TestRelay> dropped;
    std::optional<DarkRelay> dark;
    if (c.redial) {
      dropped.emplace();
      ASSERT_TRUE(p.mgr->AddRelay(dropped->URL(), false, true).has_value());
      dropped->Stop();
      // The pool sees the drop: the publish fails there, its one re-dial refused.
      auto down = publishAccepted(*p.mgr, Context::Background(), signedNote("drop"));
      ASSERT_TRUE(down.has_value()) << down.error().text();
      ASSERT_EQ(*down, std::vector<std::string>{healthy.URL()});
      dark.emplace(dropped->port());
    } else {
      dark.emplace();
    }
    const std::string url = c.redial ? dropped->URL() : dark->URL();

    // A new relay may be written to once connected; the dropped one is kept
    // for reading only, so that the publish below is not sent there.
    std::atomic<bool> dialReturned{false};
    std::optional<Status> dialed;
    std::thread dialer([&] {
      dialed = p.mgr->AddRelay(url, true, !c.redial);
      dialReturned = true;
    });
    ASSERT_TRUE(dark->WaitForConnections(1));

    auto published = publishAccepted(*p.mgr, Context::Background(), signedNote("meanwhile"));
    ASSERT_TRUE(published.has_value()) << published.error().text();
    EXPECT_EQ(*published, std::vector<std::string>{healthy.URL()});
    EXPECT_EQ(p.mgr->WriteURLs(), std::vector<std::string>{healthy.URL()});
    EXPECT_FALSE(dialReturned.load());

    dark->Release();
    dialer.join();
    ASSERT_FALSE(dialed->has_value());
    EXPECT_THAT(dialed->error().text(),
                ::testing::StartsWith("failed to connect to relay " + url + ": websocket handshake: "));
    // A new URL that never connected is forgotten; a dropped one stays.
    EXPECT_EQ(p.mgr->ReadURLs(), c.redial ? std::vector<std::string>{url} : std::vector<std::string>{});
    EXPECT_EQ(p.mgr->WriteURLs(), std::vector<std::string>{healthy.URL()});
  }
}

// Both flags clear while a new relay's first dial is under way: the URL is
// closed and forgotten at once, and the dial's caller hears of the close.
TEST(ManagerTest, ForgettingARelayEndsItsFirstDial) {
  DarkRelay dark;
  auto o = Pool::shortLimits();
  o.dial.connectTimeout = std::chrono::seconds(30);
  Pool p(o);
  std::optional<Status> dialed;
  std::thread dialer([&] { dialed = p.mgr->AddRelay(dark.URL(), false, true); });
  ASSERT_TRUE(dark.WaitForConnections(1));
  ASSERT_TRUE(p.mgr->AddRelay(dark.URL(), false, false).has_value());
  dialer.join();
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().text(), "failed to connect to relay " + dark.URL() + ": connection closed");
  EXPECT_TRUE(p.mgr->WriteURLs().empty());
  // Asked for again, the URL is dialled anew.
  dark.Release();
  EXPECT_FALSE(p.mgr->AddRelay(dark.URL(), false, true).has_value());
  EXPECT_TRUE(dark.WaitForConnections(2));
}

TEST(ManagerTest, AcceptRefuseAndSilence) {
  TestRelay ok(RelayMode::kAccept);
  TestRelay no(RelayMode::kRefuse, "blocked: not on the list");
  TestRelay mute(RelayMode::kSilent);
  Pool p;
  for (auto* r : {&ok, &no, &mute}) ASSERT_TRUE(p.mgr->AddRelay(r->URL(), false, true).has_value());
  Event ev = signedNote("three relays");

  auto urls = publishAccepted(*p.mgr, Context::Background(), ev);
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(*urls, std::vector<std::string>{ok.URL()});
  for (auto* r : {&ok, &no, &mute}) {
    ASSERT_EQ(r->Events().size(), 1u);
    EXPECT_EQ(r->Events()[0], ev);
  }
  std::string logs = p.logs();
  EXPECT_EQ(count(logs, "\"msg\":\"Failed to publish event\""), 2u) << logs;
  EXPECT_EQ(count(logs, "\"msg\":\"Event published successfully\""), 1u) << logs;
  EXPECT_NE(logs.find("\"error\":\"msg: blocked: not on the list\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"error\":\"context deadline exceeded\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"event_id\":\"" + ev.id + "\""), std::string::npos) << logs;

  // The detailed form: one receipt per relay, with the same outcomes.
  auto detailed = p.mgr->PublishEventDetailed(Context::Background(), signedNote("receipts"));
  ASSERT_TRUE(detailed.has_value());
  ASSERT_EQ(detailed->size(), 3u);
  std::map<std::string, RelayResult> byURL;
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
  auto none = publishAccepted(*p.mgr, Context::Background(), signedNote("nobody"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kPublishFailed));
  EXPECT_EQ(none.error().text(), "failed to publish event to any relay");
}

TEST(ManagerTest, CallerContextBoundsThePublish) {
  TestRelay mute(RelayMode::kSilent);
  auto o = Pool::shortLimits();
  o.publishTimeout = std::chrono::seconds(30);
  Pool p(o);
  ASSERT_TRUE(p.mgr->AddRelay(mute.URL(), false, true).has_value());

  // The caller's earlier deadline wins over the per-relay limit.
  auto d = p.mgr->PublishEventDetailed(Context::Background().WithTimeout(milliseconds(150)), signedNote("d"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE(d->front().error->is(kDeadlineExceeded));

  // Cancellation from another thread ends the wait.
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  auto c = publishAccepted(*p.mgr, ctx, signedNote("c"));
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(kPublishFailed));
  EXPECT_NE(p.logs().find("\"error\":\"context canceled\""), std::string::npos);
}

TEST(ManagerTest, GarbageNeverReachesThePublisher) {
  TestRelay messy(RelayMode::kGarbage);
  Pool p;
  ASSERT_TRUE(p.mgr->AddRelay(messy.URL(), false, true).has_value());
  for (int i = 0; i < 3; ++i) {
    auto urls = publishAccepted(*p.mgr, Context::Background(), signedNote("messy " + std::to_string(i)));
    ASSERT_TRUE(urls.has_value()) << urls.error().text();
  }
  EXPECT_EQ(messy.Connections(), 1u);
}

TEST(ManagerTest, ClosedBeforeTheAnswerIsAFailureAndTheNextPublishRedials) {
  TestRelay flaky(RelayMode::kClose);
  Pool p;
  ASSERT_TRUE(p.mgr->AddRelay(flaky.URL(), false, true).has_value());
  auto d = p.mgr->PublishEventDetailed(Context::Background(), signedNote("lost"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_FALSE(d->front().accepted);
  EXPECT_EQ(d->front().message, "connection closed");
  // Sent once; or twice when the close was seen before the write had
  // completed, since such a frame gets its one re-dial. Never more.
  const size_t sent = flaky.Events().size();
  EXPECT_TRUE(sent == 1 || sent == 2) << sent;

  flaky.SetMode(RelayMode::kAccept);
  auto urls = publishAccepted(*p.mgr, Context::Background(), signedNote("again"));
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(flaky.Connections(), sent + 1);
}

TEST(ManagerTest, RelayRestartHealsOnTheNextPublish) {
  TestRelay relay;
  Pool p;
  ASSERT_TRUE(p.mgr->AddRelay(relay.URL(), false, true).has_value());
  ASSERT_TRUE(publishAccepted(*p.mgr, Context::Background(), signedNote("before")).has_value());

  // Down: fails at once, well before the relay's limit: with the dial's
  // reason once the pool has seen the drop, or as a plain close when the
  // frame went out on the socket the relay was closing.
  relay.Stop();
  auto down = p.mgr->PublishEventDetailed(Context::Background(), signedNote("while down"));
  ASSERT_TRUE(down.has_value());
  ASSERT_EQ(down->size(), 1u);
  EXPECT_TRUE(down->front().error->is(kConnectionClosed));
  EXPECT_THAT(down->front().message,
              ::testing::AnyOf("connection closed",
                               "connection closed: connect 127.0.0.1:" + std::to_string(relay.port()) +
                                   ": connection refused"));

  relay.Start();
  auto after = publishAccepted(*p.mgr, Context::Background(), signedNote("after"));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(relay.Connections(), 2u);

  // AddRelay also re-dials a connection that has dropped.
  relay.Stop();
  relay.Start();
  ASSERT_TRUE(p.mgr->PublishEventDetailed(Context::Background(), signedNote("x")).has_value());
  ASSERT_TRUE(p.mgr->AddRelay(relay.URL(), false, true).has_value());
  EXPECT_EQ(relay.Connections(), 3u);
}

TEST(ManagerTest, ManyPublishersShareOneConnection) {
  TestRelay relay;
  Pool p;
  ASSERT_TRUE(p.mgr->AddRelay(relay.URL(), false, true).has_value());

  // One after the other: an answer read before its own write has completed
  // must not hold up the next frame.
  for (int i = 0; i < 1000; ++i) {
    auto r = publishAccepted(*p.mgr, Context::Background(), signedNote("in turn " + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
  }
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = publishAccepted(*p.mgr, Context::Background(), signedNote(std::to_string(t) + "/" + std::to_string(i)));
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
  ASSERT_TRUE(p.mgr->AddRelay(relay.URL(), false, true).has_value());
  for (int i = 0; i < 100 && relay.Pings() < 2; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GE(relay.Pings(), 2u);
  // Still the same, usable connection.
  ASSERT_TRUE(publishAccepted(*p.mgr, Context::Background(), signedNote("alive")).has_value());
  EXPECT_EQ(relay.Connections(), 1u);
}

TEST(ManagerTest, SecureRelays) {
  orvanta::testing::TempDir dir;
  auto certs = orvanta::testing::MakeTestCertificates(dir.path());
  TestRelayOptions tls;
  tls.certFile = certs.certFile;
  tls.keyFile = certs.keyFile;
  TestRelay relay(tls);
  std::string byAddress = "wss://127.0.0.1:" + std::to_string(relay.port());

  auto trusting = Pool::shortLimits();
  trusting.dial.caFile = certs.caFile;
  Pool p(trusting);
  ASSERT_TRUE(p.mgr->AddRelay(relay.URL(), false, true).has_value());
  Event ev = signedNote("over tls");
  auto urls = publishAccepted(*p.mgr, Context::Background(), ev);
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(relay.Events().at(0), ev);

  struct Case {
    std::string_view name;
    std::string caFile, url;
  };
  const Case kCases[] = {
      {"untrusted authority", certs.otherCAFile, relay.URL()},
      {"system store only", "", relay.URL()},
      {"name not in the certificate", certs.caFile, byAddress},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Pool::shortLimits();
    o.dial.caFile = c.caFile;
    Pool q(o);
    auto st = q.mgr->AddRelay(c.url, false, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("failed to connect to relay " + c.url + ": tls handshake: "))
        << st.error().text();
  }
}

}  // namespace
}  // namespace orvanta::nostr::relay
