#include "http/session.h"

#include <cxxabi.h>

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fmt/format.h>

#include "http/exchange_memory.h"
#include "http/recovery.h"
#include "http/request_log.h"

namespace orvanta::http {
namespace {

constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(1);
// An inline handler quicker than this has its answer written at once; a
// slower one's waits for the rest of its thread's turn (see dispatch).
constexpr auto kQuickHandler = std::chrono::microseconds(20);

// The connection's timer fires at most this often: no more often than the
// shortest time-out asks, so that moving the deadline on (every request
// does) never has to move the timer earlier.
std::chrono::milliseconds timerTick(const ServerOptions& o) {
  std::chrono::milliseconds tick = std::chrono::milliseconds::max();
  for (auto t : {o.idle_timeout, o.header_timeout, o.body_timeout}) {
    if (t.count() > 0) tick = std::min(tick, t);
  }
  return tick;
}

}  // namespace

void* Session::Exchange::operator new(size_t size) { return ExchangeMemory<Exchange>::Allocate(size); }

void Session::Exchange::operator delete(void* p) { ExchangeMemory<Exchange>::Release(p); }

Session::Session(tcp::socket socket, Server& server)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {
  server_.connections_.fetch_add(1, std::memory_order_relaxed);
  beast::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; show them as IPv4.
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    remote_ip_ = address.to_string();
    remote_addr_ = address.is_v6() ? fmt::format("[{}]:{}", remote_ip_, ep.port())
                                        : fmt::format("{}:{}", remote_ip_, ep.port());
  }
}

Session::~Session() { server_.connections_.fetch_sub(1, std::memory_order_relaxed); }

void Session::Start() {
  net::dispatch(socket_.get_executor(), beast::bind_front_handler(&Session::doReadHeader, shared_from_this()));
}

void Session::setDeadline(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    clearDeadline();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + timeout;
  if (timer_armed_ && timer_.expiry() <= deadline_) return;
  armTimer(now + std::min(timeout, timerTick(server_.options_)));
}

void Session::clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void Session::armTimer(std::chrono::steady_clock::time_point at) {
  timer_armed_ = true;
  timer_.expires_at(at);  // a wait still pending ends as aborted
  // A weak reference: the timer stays armed while the connection idles
  // and must not keep a finished session alive.
  timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](beast::error_code ec) {
    auto self = weak.lock();
    if (self && !ec && generation == self->timer_generation_) self->onTimer();
  });
}

void Session::onTimer() {
  timer_armed_ = false;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;  // armed again when awaited
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline_) {
    armTimer(std::min(deadline_, now + timerTick(server_.options_)));
    return;
  }
  // The client took too long: whatever waits on the socket ends with an
  // error, and the session with it.
  timed_out_ = true;
  beast::error_code ignored;
  socket_.close(ignored);
}

void Session::dispatch() {
  ex_->ctx.path_ = ex_->target.path;
  ex_->ctx.raw_query_ = ex_->target.raw_query;
  ex_->ctx.params_ = std::move(ex_->match.params);
  ex_->ctx.remote_ip_ = remote_ip_;
  ex_->ctx.remote_addr_ = remote_addr_;
  ex_->ctx.fallback_ = &server_.router_.Fallback().handlers;
  bool run_inline = ex_->match.kind == RouteMatch::Kind::kRedirect || ex_->match.route->inline_run;
  if (run_inline) {
    const auto begun = std::chrono::steady_clock::now();
    process();
    if (std::chrono::steady_clock::now() - begun < kQuickHandler) {
      doWrite();
      return;
    }
    // A handler that took a while (a login's signature check): its answer
    // goes out after the other requests this thread already has in hand, so
    // that their answers leave together and a client waiting on several
    // connections is woken once for them rather than once each. Quick
    // answers go out at once, since their clients are seldom asleep.
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    return;
  }
  server_.pool_.Submit([self = shared_from_this()] {
    self->process();
    net::post(self->socket_.get_executor(), [self] { self->doWrite(); });
  });
}

void Session::process() {
  try {
    RecordThrows recording;  // a throw from the chain brings its stack to the report
    if (ex_->match.kind == RouteMatch::Kind::kRedirect) {
      // 301 keeps a GET a GET; 307 makes the client repeat any other method.
      std::string location = EscapePath(ex_->match.redirect_path);
      if (!ex_->target.raw_query.empty()) location += "?" + ex_->target.raw_query;
      ex_->ctx.Redirect(ex_->ctx.Method() == "GET" ? 301 : 307, location);
    } else {
      ex_->ctx.RunChain(ex_->match.route->handlers);
    }
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    server_.reportError(fmt::format("{}{} {}\n{}\n{}\n", RecoveryHeadline("panic recovered"),
                                    ex_->ctx.Method(), QuoteLogText(ex_->ctx.Path()), CurrentExceptionText(),
                                    CurrentExceptionStack()));
    ex_->ctx.res_headers_.clear();
    ex_->ctx.Empty(500);
  }
  logRequest(ex_->ctx.StatusCode());
}

void Session::logRequest(int status) {
  const std::chrono::nanoseconds latency = std::chrono::steady_clock::now() - ex_->started;
  if (RequestObserver* o = server_.options_.observer) {
    o->Observe(ex_->match.kind == RouteMatch::Kind::kRoute ? ex_->match.route : nullptr, ex_->ctx.Method(), status,
               latency);
  }
  if (server_.options_.log_fd < 0) return;
  RequestLogEntry e;
  e.time = std::chrono::system_clock::now();
  e.status = status;
  e.latency = latency;
  std::string ip = ex_->ctx.ClientIP();
  e.client_ip = ip;
  e.method = ex_->ctx.Method();
  e.path = ex_->ctx.Path();
  e.raw_query = ex_->ctx.RawQuery();
  server_.log_.Write(FormatRequestLog(server_.options_.log_prefix, e));
}

void Session::doClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    socket_.close(ec);
    return;
  }
  // Read what the client still sends before closing: closing with unread
  // data makes the kernel send a reset, which can destroy our answer before
  // the client has read it.
  drained_ = 0;
  buffer_.consume(buffer_.size());
  setDeadline(kDrainTimeout);
  doDrain();
}

void Session::doDrain() {
  socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer_.consume(self->buffer_.size());
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrainBytes) {
      beast::error_code ignored;
      self->socket_.close(ignored);
      return;
    }
    self->doDrain();
  });
}

}  // namespace orvanta::http
