#include "nostr/relay/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/json.h"
#include "common/strings.h"

namespace orvanta::nostr::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A frame larger than this ends the connection: we only ever expect short OK
// and NOTICE messages, and a relay must not make us buffer without bound.
constexpr size_t kMaxFrame = 1 << 20;

std::string reason(const boost::system::error_code& ec) { return AsciiLower(ec.message()); }

}  // namespace

Result<RelayURL> ParseRelayURL(const std::string& url) {
  auto bad = [&](std::string_view why) { return Fail("invalid relay URL " + url + ": " + std::string(why)); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad(parsed.error().message());
  const auto& u = *parsed;
  RelayURL out;
  std::string scheme = AsciiLower(u.scheme());
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return bad("scheme must be ws or wss");
  }
  out.host = u.host_address();
  if (out.host.empty()) return bad("no host");
  out.port = u.has_port() ? std::string(u.port()) : (out.tls ? "443" : "80");
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  out.hostHeader = std::string(u.encoded_host());
  if (u.has_port()) out.hostHeader += ":" + std::string(u.port());
  return out;
}

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  // Declared first so that it outlives every stream of the I/O context.
  ssl::context tls{ssl::context::tls_client};
  std::optional<Error> tlsError;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(DialOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  if (opts_.caFile.empty()) {
    impl_->tls.set_default_verify_paths(ec);
  } else {
    impl_->tls.load_verify_file(opts_.caFile, ec);
  }
  if (ec) impl_->tlsError = Error("load trusted certificates: " + reason(ec));
  impl_->tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec && !impl_->tlsError) impl_->tlsError = Error("tls verify mode: " + reason(ec));

  unsigned n = opts_.ioThreads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      // A handler that throws must not end the thread that serves every relay.
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

// ---------------------------------------------------------------------------
// Link: one opened (or opening) WebSocket. A connection replaces its link
// when it re-dials. All members are used on the connection's strand only.

class Connection::Link : public std::enable_shared_from_this<Link> {
 public:
  virtual ~Link() = default;
  // Dials; `done` runs once on the strand.
  virtual void open(std::function<void(Status)> done) = 0;
  // Writes one text frame; `done(ok)` runs on the strand. One write at a time.
  virtual void write(std::shared_ptr<const std::string> frame, std::function<void(bool)> done) = 0;
  // Normal closure (1000), or abandons a dial in progress.
  virtual void close() = 0;

  bool writing = false;
};

template <class Stream>
class Connection::LinkImpl final : public Connection::Link {
 public:
  template <class... StreamArgs>
  LinkImpl(std::weak_ptr<Connection> owner, Strand strand, const RelayURL& u, const DialOptions& opts,
           StreamArgs&&... args)
      : owner_(std::move(owner)),
        url_(u),
        opts_(opts),
        resolver_(strand),
        timer_(strand),
        ws_(std::forward<StreamArgs>(args)...) {}

  void open(std::function<void(Status)> done) override {
    onOpen_ = std::move(done);
    timer_.expires_after(opts_.connectTimeout);
    timer_.async_wait([self = self()](boost::system::error_code ec) {
      if (ec || self->settled_) return;
      self->timedOut_ = true;
      self->abort();
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [self = self()](boost::system::error_code ec, tcp::resolver::results_type r) {
                              self->onResolve(ec, std::move(r));
                            });
  }

  void write(std::shared_ptr<const std::string> frame, std::function<void(bool)> done) override {
    writing = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*frame), [self = self(), frame, done = std::move(done)](
                                              boost::system::error_code ec, size_t) {
      self->writing = false;
      done(!ec);
      if (ec) self->lost();
    });
  }

  void close() override {
    if (closing_) return;  // one close handshake at most
    closing_ = true;
    if (!settled_) {
      abort();
      return;
    }
    if (lost_) return;
    ws_.async_close(websocket::close_code::normal, [self = self()](boost::system::error_code) { self->lost(); });
  }

 private:
  std::shared_ptr<LinkImpl> self() { return std::static_pointer_cast<LinkImpl>(shared_from_this()); }

  void abort() {
    boost::system::error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void fail(std::string_view step, boost::system::error_code ec) {
    if (settled_) return;
    settled_ = true;
    timer_.cancel();
    abort();
    std::string text = timedOut_ ? "connect timed out" : std::string(step) + ": " + reason(ec);
    if (closing_ && !timedOut_) text = std::string(kConnectionClosed.text);
    settle(Fail(std::move(text)));
  }

  // The callback holds the owner and this link: release it once called.
  void settle(Status st) {
    auto done = std::move(onOpen_);
    onOpen_ = nullptr;
    done(std::move(st));
  }

  void onResolve(boost::system::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail("resolve " + url_.host, ec);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = self()](boost::system::error_code err, const tcp::endpoint&) { self->onConnect(err); });
  }

  void onConnect(boost::system::error_code ec) {
    if (ec) return fail("connect " + url_.host + ":" + url_.port, ec);
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      auto& tls = ws_.next_layer();
      boost::system::error_code addrEc;
      asio::ip::make_address(url_.host, addrEc);
      // SNI carries names only, never address literals (RFC 6066, section 3).
      // SSL_set_tlsext_host_name, written out: the macro casts in the old style.
      if (addrEc && !SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(url_.host.c_str()))) {
        return fail("tls handshake", boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                              asio::error::get_ssl_category()));
      }
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client,
                          [self = self()](boost::system::error_code err) { self->onTLS(err); });
    } else {
      onTLS({});
    }
  }

  void onTLS(boost::system::error_code ec) {
    if (ec) return fail("tls handshake", ec);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "orvanta");
    }));
    ws_.async_handshake(url_.hostHeader, url_.target,
                        [self = self()](boost::system::error_code err) { self->onHandshake(err); });
  }

  void onHandshake(boost::system::error_code ec) {
    if (ec) return fail("websocket handshake", ec);
    if (settled_) return;
    settled_ = true;
    timer_.cancel();
    websocket::stream_base::timeout t;
    t.handshake_timeout = opts_.connectTimeout;  // bounds the closing handshake
    t.idle_timeout = opts_.idleTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kMaxFrame);
    settle({});
    doRead();
  }

  void doRead() {
    ws_.async_read(buffer_, [self = self()](boost::system::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    if (ec) return lost();
    auto owner = owner_.lock();
    if (!owner) {
      close();
      return;
    }
    if (ws_.got_text()) owner->onMessage(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    doRead();
  }

  // The link is gone (read or write failed, or the close finished): tell the owner once.
  void lost() {
    if (lost_) return;
    lost_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (auto owner = owner_.lock()) owner->onLinkClosed(shared_from_this());
  }

  std::weak_ptr<Connection> owner_;
  const RelayURL url_;
  const DialOptions opts_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::function<void(Status)> onOpen_;
  bool settled_ = false;  // the dial has finished, one way or the other
  bool timedOut_ = false;
  bool closing_ = false;
  bool lost_ = false;
};

// ---------------------------------------------------------------------------
// Connection

struct Connection::Pending {
  Pending(Strand s, std::string i, std::shared_ptr<const std::string> f, Done d)
      : id(std::move(i)), frame(std::move(f)), done(std::move(d)), timer(s) {}
  std::string id;
  std::shared_ptr<const std::string> frame;
  Done done;  // empty once finished
  asio::steady_timer timer;
  bool redialed = false;          // its one re-dial has been spent
  std::shared_ptr<Link> sentOn;   // the link its frame went to, while awaiting the answer
  bool written = false;           // the frame left completely on sentOn
  // A query's events so far; null for a publish.
  std::shared_ptr<std::vector<std::string>> events;
};

namespace {
// A query waits in `awaiting` under this key, which no event id can be.
std::string queryKey(std::string_view subID) { return "REQ " + std::string(subID); }
}  // namespace

struct Connection::State {
  explicit State(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  Strand strand;

  // Used on the strand only.
  std::shared_ptr<Link> link;  // open, or being dialled when `dialing`
  bool dialing = false;
  bool closed = false;
  std::deque<std::shared_ptr<Pending>> queue;  // not yet written
  std::unordered_map<std::string, std::deque<std::shared_ptr<Pending>>> awaiting;  // by event id

  // The outcome of the latest dial, for callers blocked in Dial or Reopen.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t dialsDone = 0;   // Guarded by mu.
  Status lastDial;          // Guarded by mu.
};

Connection::Connection(Runtime& rt, std::string url, RelayURL parsed)
    : rt_(rt), url_(std::move(url)), parsed_(std::move(parsed)), st_(std::make_unique<State>(rt.impl_->ioc)) {}

Connection::~Connection() {
  if (st_->link) {
    asio::post(st_->strand, [link = st_->link] { link->close(); });
  }
}

Result<std::shared_ptr<Connection>> Connection::New(Runtime& rt, const std::string& url) {
  auto parsed = TRY(ParseRelayURL(url));
  return std::shared_ptr<Connection>(new Connection(rt, url, std::move(parsed)));
}

Result<std::shared_ptr<Connection>> Connection::Dial(Runtime& rt, const std::string& url, const Context& ctx) {
  auto c = TRY(New(rt, url));
  TRY(c->Reopen(ctx));
  return c;
}

Status Connection::Reopen(const Context& ctx) { return ReopenAll({shared_from_this()}, ctx).front(); }

std::vector<Status> Connection::ReopenAll(const std::vector<std::shared_ptr<Connection>>& conns,
                                          const Context& ctx) {
  std::vector<Status> out(conns.size());
  std::vector<uint64_t> gens(conns.size());
  std::vector<bool> waits(conns.size(), false);
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    if (!c || c->IsOpen()) continue;
    {
      std::lock_guard l(c->st_->mu);
      gens[i] = c->st_->dialsDone;
    }
    waits[i] = true;
    asio::post(c->st_->strand, [c] { c->startDial(); });
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    if (waits[i]) out[i] = conns[i]->waitForDial(ctx, gens[i]);
  }
  return out;
}

Status Connection::waitForDial(const Context& ctx, uint64_t generation) {
  std::unique_lock l(st_->mu);
  while (st_->dialsDone <= generation) {
    if (auto e = ctx.Err()) return Fail(*e);
    // The context has no way to wake us on cancellation; look again shortly.
    auto until = SteadyClock::now() + std::chrono::milliseconds(50);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    st_->cv.wait_until(l, until);
  }
  return st_->lastDial;
}

void Connection::startDial() {
  auto& s = *st_;
  if (s.dialing) return;
  if (s.closed || open_.load()) {
    // Nothing to dial; still release whoever waits for a dial.
    Status st = s.closed ? Status(Fail(kConnectionClosed)) : Status();
    {
      std::lock_guard l(s.mu);
      ++s.dialsDone;
      s.lastDial = st;
    }
    s.cv.notify_all();
    return;
  }
  s.dialing = true;
  std::weak_ptr<Connection> owner = weak_from_this();
  const auto& opts = rt_.options();
  std::shared_ptr<Link> link;
  if (parsed_.tls) {
    link = std::make_shared<LinkImpl<beast::ssl_stream<beast::tcp_stream>>>(owner, s.strand, parsed_, opts,
                                                                           s.strand, rt_.impl_->tls);
  } else {
    link = std::make_shared<LinkImpl<beast::tcp_stream>>(owner, s.strand, parsed_, opts, s.strand);
  }
  s.link = link;
  if (parsed_.tls && rt_.impl_->tlsError) {
    asio::post(s.strand, [self = shared_from_this(), link, err = *rt_.impl_->tlsError] {
      self->onDialed(link, Fail(err));
    });
    return;
  }
  link->open([self = shared_from_this(), link](Status st) { self->onDialed(link, std::move(st)); });
}

void Connection::onDialed(std::shared_ptr<Link> link, Status st) {
  auto& s = *st_;
  s.dialing = false;
  if (st && s.closed) {
    link->close();
    st = Fail(kConnectionClosed);
  }
  if (st) {
    open_.store(true);
  } else if (s.link == link) {
    s.link.reset();
  }
  {
    std::lock_guard l(s.mu);
    ++s.dialsDone;
    s.lastDial = st;
  }
  s.cv.notify_all();

  if (st) {
    doWrite();
    return;
  }
  // Every queued publish was waiting for this dial, its one re-dial.
  Error err(kConnectionClosed, std::string(kConnectionClosed.text) + ": " + st.error().text());
  auto queued = std::move(s.queue);
  s.queue.clear();
  for (auto& p : queued) finish(p, Fail(err));
}

void Connection::Publish(std::string eventID, std::shared_ptr<const std::string> frame,
                         SteadyClock::time_point deadline, Done done) {
  auto p = std::make_shared<Pending>(st_->strand, std::move(eventID), std::move(frame), std::move(done));
  asio::post(st_->strand, [self = shared_from_this(), p, deadline] {
    p->timer.expires_at(deadline);
    p->timer.async_wait([self, p](boost::system::error_code ec) {
      if (!ec) self->finish(p, Fail(kDeadlineExceeded));
    });
    self->enqueue(p);
  });
}

void Connection::Query(const std::string& subID, std::shared_ptr<const std::string> frame,
                       SteadyClock::time_point deadline, QueryDone done) {
  auto events = std::make_shared<std::vector<std::string>>();
  auto p = std::make_shared<Pending>(st_->strand, queryKey(subID), std::move(frame),
                                     [events, done = std::move(done)](Result<Answer> r) {
                                       if (!r) return done(Fail(r.error()));
                                       if (!r->accepted) return done(Fail("subscription closed: " + r->message));
                                       done(std::move(*events));
                                     });
  p->events = events;
  asio::post(st_->strand, [self = shared_from_this(), p, deadline] {
    p->timer.expires_at(deadline);
    p->timer.async_wait([self, p](boost::system::error_code ec) {
      if (!ec) self->finish(p, Fail(kDeadlineExceeded));
    });
    self->enqueue(p);
  });
}

void Connection::enqueue(std::shared_ptr<Pending> p) {
  auto& s = *st_;
  if (!p->done) return;
  if (s.closed) return finish(p, Fail(kConnectionClosed));
  if (!open_.load() && !s.dialing) {
    if (p->redialed) return finish(p, Fail(kConnectionClosed));
    startDial();
  }
  if (!open_.load()) p->redialed = true;  // it waits for the dial under way
  s.queue.push_back(std::move(p));
  doWrite();
}

void Connection::doWrite() {
  auto& s = *st_;
  if (!open_.load() || !s.link || s.link->writing) return;
  while (!s.queue.empty() && !s.queue.front()->done) s.queue.pop_front();
  if (s.queue.empty()) return;
  auto p = std::move(s.queue.front());
  s.queue.pop_front();
  // Awaited before the write completes: the answer may be read first.
  p->sentOn = s.link;
  p->written = false;
  s.awaiting[p->id].push_back(p);
  auto link = s.link;
  link->write(p->frame, [self = shared_from_this(), link, p](bool ok) {
    // A failed write loses the link, and onLinkClosed puts the frame back for
    // its re-dial: the connection was found closed when it was written.
    if (!ok) return;
    if (p->sentOn == link) p->written = true;
    // Also when the answer came first: the next frame may wait for this write.
    self->doWrite();
  });
}

void Connection::onLinkClosed(const std::shared_ptr<Link>& link) {
  auto& s = *st_;
  if (s.link != link) return;
  s.link.reset();
  open_.store(false);
  // Answers that can no longer come: the event was sent but never confirmed,
  // which counts as failed. Frames whose write had not finished go back to
  // the queue for the one re-dial they are allowed.
  std::vector<std::shared_ptr<Pending>> unsent;
  auto awaiting = std::move(s.awaiting);
  s.awaiting.clear();
  for (auto& [id, list] : awaiting) {
    for (auto& p : list) {
      if (p->sentOn != link) continue;
      p->sentOn.reset();
      if (p->written) {
        finish(p, Fail(kConnectionClosed));
      } else {
        unsent.push_back(p);
      }
    }
  }
  for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) s.queue.push_front(*it);
  bool wantsDial = false;
  for (auto& p : s.queue) {
    if (!p->done) continue;
    if (p->redialed || s.closed) {
      finish(p, Fail(kConnectionClosed));
    } else {
      p->redialed = true;
      wantsDial = true;
    }
  }
  if (wantsDial) startDial();
}

void Connection::onSubscriptionMessage(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_array() || j->size() < 2 || !(*j)[0].is_string() || !(*j)[1].is_string()) return;
  const std::string& type = (*j)[0].get_ref<const std::string&>();
  auto it = st_->awaiting.find(queryKey((*j)[1].get_ref<const std::string&>()));
  if (it == st_->awaiting.end() || it->second.empty() || !it->second.front()->events) return;
  std::shared_ptr<Pending> p = it->second.front();
  if (type == "EVENT" && j->size() >= 3 && (*j)[2].is_object()) {
    if (p->events->size() < kMaxQueryEvents) p->events->push_back((*j)[2].dump());
  } else if (type == "EOSE") {
    finish(p, Answer{true, ""});
  } else if (type == "CLOSED") {
    finish(p, Answer{false, j->size() >= 3 && (*j)[2].is_string() ? (*j)[2].get<std::string>() : ""});
  }
}

void Connection::onMessage(const std::string& text) {
  // NIP-01 OK answers, and the frames of a query under way; anything else
  // (NOTICE, malformed JSON, answers for unknown ids) is ignored.
  auto ok = ParseOkMessage(text);
  if (!ok) return onSubscriptionMessage(text);
  auto it = st_->awaiting.find(ok->eventID);
  if (it == st_->awaiting.end()) return;
  std::shared_ptr<Pending> p;
  for (auto& q : it->second) {
    if (q->done) {
      p = q;
      break;
    }
  }
  if (!p) return;
  finish(p, std::move(ok->answer));
}

void Connection::finish(const std::shared_ptr<Pending>& p, Result<Answer> r) {
  if (!p->done) return;
  Done done = std::move(p->done);
  p->done = nullptr;
  p->timer.cancel();
  if (auto it = st_->awaiting.find(p->id); it != st_->awaiting.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
    if (list.empty()) st_->awaiting.erase(it);
  }
  p->sentOn.reset();
  done(std::move(r));
}

void Connection::Close() {
  closed_.store(true);
  asio::post(st_->strand, [self = shared_from_this()] {
    auto& s = *self->st_;
    s.closed = true;
    self->open_.store(false);
    if (s.link) s.link->close();
    auto queued = std::move(s.queue);
    s.queue.clear();
    for (auto& p : queued) self->finish(p, Fail(kConnectionClosed));
    auto awaiting = std::move(s.awaiting);
    s.awaiting.clear();
    for (auto& [id, list] : awaiting) {
      for (auto& p : list) self->finish(p, Fail(kConnectionClosed));
    }
  });
}

}  // namespace orvanta::nostr::relay
