/*
 * Runs a WebSocket server on loopback for tests and records what clients send it. An accept thread
 * hands each connection to a session thread, which reads frames, stores events and answers them by
 * the current mode, or answers queries from the stored events. Sessions and the test's own thread
 * share state under one mutex, and a condition variable wakes waiters when a counter or list
 * grows. A stop shuts the sockets down, joins the accept thread, then the sessions; a later start
 * binds the same port and keeps events and counters. A helper makes the certificates for the TLS
 * form.
 */
#include "support/test_relay.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Each connection is served by a thread of its own with blocking calls;
// Stop() unblocks them by shutting their sockets down from outside.
struct TestRelay::Impl {
  TestRelayOptions opts;
  // Set only when a certificate file is given; its presence selects the TLS handshake in
  // acceptLoop() and the wss scheme in URL().
  std::optional<ssl::context> tls;
  asio::io_context ioc;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  RelayMode mode;
  std::string message;
  std::vector<nostr::Event> events;
  std::vector<nostr::Event> held;  // served to queries besides the events received
  size_t connections = 0, pings = 0, closes = 0, queries = 0;
  bool running = false;
  // Sockets of the live sessions, for stop() to shut down; each session takes its own number out
  // through forget().
  std::vector<int> sessionFds;
  // Threads of finished sessions stay here too, until stop() joins them.
  std::vector<std::thread> sessions;

  // mu does not guard these three: start() sets port and acceptor before it launches the accept
  // thread, and stop() closes acceptor only after joining that thread.
  uint16_t port = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;

  void start() {
    acceptor = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(ep.protocol());
    // Lets a restart bind the same port while connections of the previous run still linger in
    // TIME_WAIT.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    // With port 0 the system picks one; reading it back gives URL() the real number and makes a
    // later start() bind the same one.
    port = acceptor->local_endpoint().port();
    {
      std::lock_guard l(mu);
      // Set before the accept thread exists, or an early connection could find it false and end
      // the loop.
      running = true;
    }
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void stop() {
    std::vector<std::thread> toJoin;
    {
      std::lock_guard l(mu);
      // Makes a second stop harmless, such as the destructor's after an explicit Stop().
      if (!running) return;
      running = false;
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
      // Wakes sessions blocked in a read or write, which then return with an error. A session
      // sleeping for answerDelay is not woken, so the join below waits for it.
      for (int fd : sessionFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined before the sessions are collected: once this thread is gone, nothing adds to the
    // list.
    acceptThread.join();
    {
      std::lock_guard l(mu);
      toJoin = std::move(sessions);
      sessions.clear();
    }
    // Joined without mu, because a session needs mu in forget() before it can end; holding it here
    // would deadlock.
    for (auto& t : toJoin) t.join();
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor->accept(sock, ec);
      std::lock_guard l(mu);
      // Tested before ec, since stop() makes accept() fail on purpose: that failure ends the loop,
      // while another one is retried.
      if (!running) return;
      if (ec) continue;
      sock.set_option(tcp::no_delay(true), ec);
      int fd = sock.native_handle();
      // The number and its thread are added under one lock, so stop() finds both or neither.
      sessionFds.push_back(fd);
      // The socket moves into the thread and on into its stream, so fd is kept as a plain number
      // for forget() and for shutdown in kClose.
      sessions.emplace_back([this, s = std::move(sock), fd]() mutable {
        if (tls) {
          websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), *tls);
          boost::system::error_code ec;
          ws.next_layer().handshake(ssl::stream_base::server, ec);
          if (!ec) serve(ws, fd);
          forget(fd);
        } else {
          websocket::stream<tcp::socket> ws(std::move(s));
          serve(ws, fd);
          forget(fd);
        }
      });
    }
  }

  // Before the socket closes, so that Stop never shuts down a reused number.
  void forget(int fd) {
    std::lock_guard l(mu);
    std::erase(sessionFds, fd);
  }

  // A query (NIP-01 REQ) answered from what the relay holds, by the filter's
  // "kinds" and "authors", then EOSE.
  template <class Stream>
  void answerQuery(Stream& ws, const std::string& sub, const nlohmann::json& filter) {
    // A key that is absent or not an array matches every event; an empty array matches none. With
    // "kinds":[1] and no "authors", each event of kind 1 passes.
    auto names = [&](const char* key, const auto& value) {
      if (!filter.contains(key) || !filter[key].is_array()) return true;
      for (const auto& v : filter[key]) {
        if (v == value) return true;
      }
      return false;
    };
    // Frames are built under the lock and written after it, so a slow client does not hold up
    // other sessions or the test.
    std::vector<std::string> frames;
    {
      std::lock_guard l(mu);
      ++queries;
      for (const auto* list : {&held, &events}) {
        for (const nostr::Event& ev : *list) {
          if (names("kinds", ev.kind) && names("authors", ev.pubkey)) {
            // dump() quotes and escapes the subscription id, which comes from the client.
            frames.push_back(R"(["EVENT",)" + nlohmann::json(sub).dump() + "," + nostr::ToJSON(ev) + "]");
          }
        }
      }
      cv.notify_all();
    }
    frames.push_back(nlohmann::json::array({"EOSE", sub}).dump());
    boost::system::error_code ec;
    for (const std::string& f : frames) {
      ws.text(true);
      ws.write(asio::buffer(f), ec);
      if (ec) return;
    }
  }

  template <class WS>
  void serve(WS& ws, int fd) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard l(mu);
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::close) ++closes;
      cv.notify_all();
    });
    // Counted before the answer goes out, so a client that sees its
    // handshake done also sees the count.
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type&) {
      std::lock_guard l(mu);
      ++connections;
      cv.notify_all();
    }));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // With exceptions off, bad JSON gives a discarded value that is not an array, so the checks
      // below skip it and the connection lives on.
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_array() && j.size() >= 3 && j[0] == "REQ" && j[1].is_string() && j[2].is_object()) {
        answerQuery(ws, j[1].get<std::string>(), j[2]);
        continue;
      }
      if (!j.is_array() || j.size() < 2 || j[0] != "EVENT" || !j[1].is_object()) continue;
      auto ev = nostr::ParseEvent(j[1].dump());
      // An event that does not parse is neither recorded nor answered.
      if (!ev) continue;
      RelayMode m;
      std::string msg;
      {
        std::lock_guard l(mu);
        events.push_back(*ev);
        // Mode and message are copied together when the event arrives, so a SetMode() during the
        // delay does not change this answer.
        m = mode;
        msg = message;
        cv.notify_all();
      }
      auto send = [&](const std::string& s) {
        ws.text(true);
        ws.write(asio::buffer(s), ec);
      };
      auto ok = [&](bool accepted, const std::string& m) {
        return nlohmann::json::array({"OK", ev->id, accepted, m}).dump();
      };
      // The event is already recorded and mu released, so WaitForEvents() can succeed before the
      // client has its answer.
      if (opts.answerDelay.count() > 0) std::this_thread::sleep_for(opts.answerDelay);
      switch (m) {
        case RelayMode::kAccept:
          send(ok(true, msg));
          break;
        case RelayMode::kRefuse:
          send(ok(false, msg));
          break;
        case RelayMode::kSilent:
          break;
        case RelayMode::kClose:
          ::shutdown(fd, SHUT_RDWR);
          return;
        case RelayMode::kGarbage: {
          // As long as a real event id, 64 hex digits, so the last frame below is well formed and
          // differs only in its id.
          std::string other(64, 'f');
          for (const std::string& g : {std::string("not json"), std::string("[\"OK\"]"),
                                       "[\"OK\",\"" + ev->id + "\"]", "[\"OK\",\"" + ev->id + "\",\"yes\",\"\"]",
                                       "[\"OK\"," + std::to_string(42) + ",true,\"\"]",
                                       std::string("{\"OK\":true}"), std::string("[\"NOTICE\",\"hello\"]"),
                                       std::string("[]"),
                                       nlohmann::json::array({"OK", other, false, "wrong id"}).dump()}) {
            send(g);
          }
          // Binary frames may hold anything; text frames must stay UTF-8,
          // or the client rightly drops the connection.
          ws.binary(true);
          // Carries the right id with a refusal, so a client that took this frame for the answer
          // would report a failure. send() then switches back to text for the real OK.
          ws.write(asio::buffer(ok(false, "binary frame") + "\xff\xfe"), ec);
          send(ok(true, ""));
          break;
        }
      }
      if (ec) return;
    }
  }
};

// Fields are set without mu because no thread runs until start(), which therefore comes last.
TestRelay::TestRelay(TestRelayOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->mode = opts.mode;
  impl_->message = opts.message;
  impl_->port = opts.port;
  if (!opts.certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(opts.certFile);
    impl_->tls->use_private_key_file(opts.keyFile, ssl::context::pem);
  }
  impl_->start();
}

static TestRelayOptions withMode(RelayMode mode, std::string message) {
  TestRelayOptions o;
  o.mode = mode;
  o.message = std::move(message);
  return o;
}

TestRelay::TestRelay(RelayMode mode, std::string message) : TestRelay(withMode(mode, std::move(message))) {}

TestRelay::~TestRelay() { impl_->stop(); }

std::string TestRelay::URL() const {
  // The TLS form uses the name localhost because the certificate from MakeTestCertificates names
  // that and no address.
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port);
}

uint16_t TestRelay::port() const { return impl_->port; }

// Applies to events that arrive from now on; leaving out the message resets it to empty.
void TestRelay::SetMode(RelayMode mode, std::string message) {
  std::lock_guard l(impl_->mu);
  impl_->mode = mode;
  impl_->message = std::move(message);
}

void TestRelay::Hold(const nostr::Event& ev) {
  std::lock_guard l(impl_->mu);
  impl_->held.push_back(ev);
}

size_t TestRelay::Queries() const {
  std::lock_guard l(impl_->mu);
  return impl_->queries;
}

std::vector<nostr::Event> TestRelay::Events() const {
  std::lock_guard l(impl_->mu);
  return impl_->events;
}

bool TestRelay::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // Counts from construction, not from this call, and a restart does not reset it. On time-out the
  // result is the condition's last value.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->events.size() >= n; });
}

size_t TestRelay::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

size_t TestRelay::Pings() const {
  std::lock_guard l(impl_->mu);
  return impl_->pings;
}

size_t TestRelay::CloseFrames() const {
  std::lock_guard l(impl_->mu);
  return impl_->closes;
}

bool TestRelay::WaitForCloseFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->closes >= n; });
}

void TestRelay::Stop() { impl_->stop(); }

void TestRelay::Start() {
  {
    std::lock_guard l(impl_->mu);
    // The lock ends with this block, since start() takes the same non-recursive mutex.
    if (impl_->running) return;
  }
  impl_->start();
}

TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    ProcessOptions o;
    // Running in dir makes the relative file names in the commands below land there.
    o.cwd = dir;
    auto r = RunProcess(args, o);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  auto makeCA = [&](const std::string& name) {
    // -nodes leaves the key unencrypted, so no command stops to ask for a passphrase.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=Orvanta " + name, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  };
  makeCA("test-ca");
  makeCA("other-ca");
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
       "-out", "server.csr", "-subj", "/CN=localhost"});
  // Written before the signing step that reads it. The name goes in as subjectAltName, which TLS
  // clients match against the host.
  WriteFile(dir / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  run({"x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
  // Order follows the fields of TestCertificates; all four are strings, so a swap would still
  // compile.
  return {(dir / "test-ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string(),
          (dir / "other-ca.pem").string()};
}

}  // namespace orvanta::testing
