#include "http/session.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/strings.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/static_files.h"
#include "http/url.h"

namespace orvanta::http {
namespace {

constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(1);

// The Date header, formatted once per second per thread.
const std::string& dateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

// HTTP/1.1 connections persist unless "Connection: close"; HTTP/1.0 ones
// only with "Connection: keep-alive".
bool keepAlive(const RequestHeader& h) {
  auto it = h.find(bhttp::field::connection);
  if (h.version() >= 11) return it == h.end() || !bhttp::token_list(it->value()).exists("close");
  return it != h.end() && bhttp::token_list(it->value()).exists("keep-alive");
}

bool expectsContinue(const RequestHeader& h) {
  auto it = h.find(bhttp::field::expect);
  return h.version() >= 11 && it != h.end() && EqualFold(it->value(), "100-continue");
}

std::string localTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// ---- Engine.

namespace {


size_t ioThreads(const ServerOptions& opts) {
  if (opts.io_threads > 0) return opts.io_threads;
  return std::max<size_t>(1, std::min<size_t>(4, std::thread::hardware_concurrency()));
}

std::vector<std::unique_ptr<net::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

}  // namespace

Engine::Engine(const ServerOptions& opts, const Router& r)
    : options(opts),
      router(r),
      log(opts.log_fd),
      iocs_(makeContexts(ioThreads(opts))),
      acceptor_(*iocs_[0]),
      accept_retry_(*iocs_[0]),
      pool(opts.min_workers, opts.max_workers, opts.worker_idle_timeout) {
  WarmUpStackTraces();
}

Engine::~Engine() { Stop(); }

Result<uint16_t> Engine::Listen(std::string_view address) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Fail(fmt::format("listen tcp {}: {}{}", address, op, ec.message()));
  };
  std::string_view host, port_text;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(fmt::format("listen tcp {}: missing port in address", address));
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", address));
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return Fail(fmt::format("listen tcp {}: invalid port", address));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Fail(fmt::format("listen tcp {}: invalid port", address));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(fmt::format("listen tcp {}: invalid port", address));

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: dual-stack IPv6 where the system has it, else IPv4.
    candidates = {tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)),
                  tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port))};
  } else {
    auto addr = net::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates = {tcp::endpoint(addr, static_cast<uint16_t>(port))};
    } else {
      tcp::resolver resolver(*iocs_[0]);
      auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
      if (ec) return fail("lookup: ", ec);
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      if (last) return fail("socket: ", ec);
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      // Only a missing address family moves on to the next candidate.
      if (last || (ec != net::error::address_family_not_supported && ec != boost::system::errc::address_not_available)) {
        return fail("bind: ", ec);
      }
      continue;
    }
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return fail("listen: ", ec);
    }
    break;
  }
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return fail("", ec);
  return local.port();
}

void Engine::Start() {
  // Under the lock, so that a Stop from another thread sees every I/O thread
  // or none.
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  net::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
  threads_.reserve(iocs_.size());
  for (auto& ioc : iocs_) {
    threads_.emplace_back([&ctx = *ioc] {
      auto work = net::make_work_guard(ctx);  // idle contexts wait for connections
      ctx.run();
    });
  }
}

void Engine::Wait() {
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [&] { return joined_; });
}

void Engine::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  stopping = true;
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads) t.join();
  // No thread runs the contexts any more: the listener can be closed here,
  // so that the port refuses connections from now on.
  beast::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  // Wait returns only now, so that whoever returns from Serve may destroy
  // the engine.
  std::lock_guard lock(mu_);
  joined_ = true;
  stopped_cv_.notify_all();
}

void Engine::ReportError(const std::string& text) {
  if (options.error_fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(options.error_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Engine::doAccept() {
  net::io_context& ctx = *iocs_[next_ioc_];
  next_ioc_ = (next_ioc_ + 1) % iocs_.size();
  acceptor_.async_accept(ctx, beast::bind_front_handler(&Engine::onAccept, this));
}

void Engine::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    accept_retry_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor_.is_open()) doAccept();
    });
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  doAccept();
}

// ---- Session.

Session::Session(tcp::socket socket, Engine& engine) : engine_(engine), stream_(std::move(socket)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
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

void Session::Start() {
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::doReadHeader, shared_from_this()));
}

void Session::doReadHeader() {
  target_ = Target{};
  header_parser_.emplace();
  header_parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(engine_.options.max_header_bytes, UINT32_MAX)));
  // The body's limit depends on the route; it is checked once the route is known.
  header_parser_->body_limit(boost::none);
  if (engine_.options.idle_timeout.count() > 0) {
    stream_.expires_after(engine_.options.idle_timeout);
  } else {
    stream_.expires_never();
  }
  bhttp::async_read_header(stream_, buffer_, *header_parser_,
                           beast::bind_front_handler(&Session::onReadHeader, shared_from_this()));
}

void Session::onReadHeader(beast::error_code ec, size_t) {
  // The client left (between requests or halfway through one) or idled out.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
      ec == net::error::eof || ec == net::error::connection_reset) {
    doClose();
    return;
  }
  stream_.expires_never();
  started_ = std::chrono::steady_clock::now();
  if (ec == bhttp::error::header_limit) {
    writeEngineError(431, "431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      writeEngineError(400, "400 Bad Request");
    } else {
      doClose();
    }
    return;
  }
  const auto& req = header_parser_->get();
  auto target = ParseTarget(req.target());
  if (!target) {
    writeEngineError(400, "400 Bad Request");
    return;
  }
  target_ = std::move(*target);
  match_ = engine_.router.Find(req.method_string(), target_.path);

  if (header_parser_->is_done()) {
    ctx_.header_ = std::move(header_parser_->release().base());
    dispatch();
    return;
  }
  if (match_.kind == RouteMatch::Kind::kRoute && match_.route->stream_body) {
    stream_parser_.emplace(std::move(*header_parser_));
    stream_parser_->body_limit(boost::none);
    ctx_.header_ = stream_parser_->get().base();
    ctx_.body_reader_ = this;
    continue_pending_ = expectsContinue(ctx_.header_);
    dispatch();
    return;
  }
  const uint64_t limit = engine_.options.max_body_bytes;
  if (auto length = header_parser_->content_length(); length && *length > limit) {
    writeEngineError(413, "413 Request Entity Too Large");
    return;
  }
  bool expect = expectsContinue(req);
  body_parser_.emplace(std::move(*header_parser_));
  body_parser_->body_limit(limit);
  if (expect) {
    doContinue([this] { doReadBody(); });
  } else {
    doReadBody();
  }
}

void Session::doContinue(std::function<void()> then) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t) {
                     if (ec) {
                       self->doClose();
                       return;
                     }
                     then();
                   });
}

void Session::doReadBody() {
  bhttp::async_read(stream_, buffer_, *body_parser_, beast::bind_front_handler(&Session::onReadBody, shared_from_this()));
}

void Session::onReadBody(beast::error_code ec, size_t) {
  if (ec == bhttp::error::body_limit) {
    writeEngineError(413, "413 Request Entity Too Large");
    return;
  }
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::partial_message) {
      writeEngineError(400, "400 Bad Request");
    } else {
      doClose();
    }
    return;
  }
  auto msg = body_parser_->release();
  ctx_.header_ = std::move(msg.base());
  ctx_.body_ = std::move(msg.body());
  dispatch();
}

void Session::dispatch() {
  ctx_.path_ = target_.path;
  ctx_.raw_query_ = target_.raw_query;
  ctx_.params_ = std::move(match_.params);
  ctx_.remote_ip_ = remote_ip_;
  ctx_.remote_addr_ = remote_addr_;
  ctx_.fallback_ = &engine_.router.Fallback().handlers;
  bool run_inline = match_.kind == RouteMatch::Kind::kRedirect || match_.route->inline_run;
  if (run_inline) {
    process();
    doWrite();
    return;
  }
  engine_.pool.Submit([self = shared_from_this()] {
    self->process();
    net::post(self->stream_.get_executor(), [self] { self->doWrite(); });
  });
}

void Session::process() {
  if (match_.kind == RouteMatch::Kind::kRedirect) {
    // 301 keeps a GET a GET; 307 makes the client repeat any other method.
    std::string location = EscapePath(match_.redirect_path);
    if (!target_.raw_query.empty()) location += "?" + target_.raw_query;
    ctx_.Redirect(ctx_.Method() == "GET" ? 301 : 307, location);
  } else {
    try {
      ctx_.RunChain(match_.route->handlers);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind on
    } catch (...) {
      engine_.ReportError(fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n{}\n", localTimeText(),
                                      ctx_.Method(), QuoteGo(ctx_.Path()), CurrentExceptionText(),
                                      CurrentExceptionStack()));
      ctx_.res_headers_.clear();
      ctx_.Empty(500);
    }
  }
  logRequest(ctx_.StatusCode());
}

void Session::logRequest(int status) {
  if (engine_.options.log_fd < 0) return;
  RequestLogEntry e;
  e.time = std::chrono::system_clock::now();
  e.status = status;
  e.latency = std::chrono::steady_clock::now() - started_;
  std::string ip = ctx_.ClientIP();
  e.client_ip = ip;
  e.method = ctx_.Method();
  e.path = ctx_.Path();
  e.raw_query = ctx_.RawQuery();
  engine_.log.Write(FormatRequestLog(engine_.options.log_prefix, e));
}

void Session::doWrite() {
  const RequestHeader& req = ctx_.header_;
  bool keep_alive = keepAlive(req) && !close_after_;
  // A body the handler left unread stands between us and the next request.
  if (stream_parser_ && !stream_parser_->is_done()) keep_alive = false;
  const int status = ctx_.status_;
  const bool head = req.method() == bhttp::verb::head;
  const bool bodiless = status < 200 || status == 204 || status == 304;

  bhttp::response_header<> h(std::move(ctx_.res_headers_));
  h.result(static_cast<unsigned>(status));
  h.version(req.version());
  if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, dateNow());

  std::optional<bhttp::message_generator> out;
  if (head || bodiless) {
    bhttp::response<bhttp::empty_body> res(std::move(h));
    if (!bodiless) res.content_length(ctx_.ResponseSize());
    res.keep_alive(keep_alive);
    out.emplace(std::move(res));
  } else if (ctx_.file_) {
    bhttp::response<FileBody> res(std::move(h));
    beast::error_code ec;
    res.body().reset(std::move(*ctx_.file_), ec);
    ctx_.file_.reset();
    res.prepare_payload();
    res.keep_alive(keep_alive);
    out.emplace(std::move(res));
  } else {
    bhttp::response<bhttp::string_body> res(std::move(h), std::move(ctx_.res_body_));
    res.prepare_payload();
    res.keep_alive(keep_alive);
    out.emplace(std::move(res));
  }
  beast::async_write(stream_, std::move(*out),
                     beast::bind_front_handler(&Session::onWrite, shared_from_this(), keep_alive));
}

void Session::onWrite(bool keep_alive, beast::error_code ec, size_t) {
  if (ec) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return;
  }
  if (!keep_alive) {
    doClose();
    return;
  }
  body_parser_.reset();
  stream_parser_.reset();
  ctx_.reset();
  doReadHeader();
}

void Session::writeEngineError(int status, std::string_view text) {
  // These answers end the connection: what follows on it cannot be trusted.
  if (body_parser_) {
    ctx_.header_ = body_parser_->get().base();
  } else if (header_parser_) {
    ctx_.header_ = header_parser_->get().base();
  }
  ctx_.path_ = target_.path.empty() ? std::string(ctx_.header_.target()) : target_.path;
  ctx_.raw_query_ = target_.raw_query;
  ctx_.remote_ip_ = remote_ip_;
  ctx_.remote_addr_ = remote_addr_;
  logRequest(status);
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11, std::string(text));
  res.set(bhttp::field::content_type, kPlainContentType);
  res.set(bhttp::field::date, dateNow());
  res.prepare_payload();
  res.keep_alive(false);
  beast::async_write(stream_, bhttp::message_generator(std::move(res)),
                     beast::bind_front_handler(&Session::onWrite, shared_from_this(), false));
}

void Session::doClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    stream_.socket().close(ec);
    return;
  }
  // Read what the client still sends before closing: closing with unread
  // data makes the kernel send a reset, which can destroy our answer before
  // the client has read it.
  drained_ = 0;
  buffer_.consume(buffer_.size());
  stream_.expires_after(kDrainTimeout);
  doDrain();
}

void Session::doDrain() {
  stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer_.consume(self->buffer_.size());
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrainBytes) {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      return;
    }
    self->doDrain();
  });
}

Result<size_t> Session::Read(char* data, size_t size) {
  if (size == 0) return size_t{0};
  auto done = std::make_shared<std::promise<Result<size_t>>>();
  auto result = done->get_future();
  net::post(stream_.get_executor(), [self = shared_from_this(), data, size, done] {
    self->startBodyRead(data, size, done);
  });
  // A stopped server runs no more socket operations; do not wait for one.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (engine_.stopping) return Fail(Error(kBodyReadFailed, fmt::format("{}: server stopped", kBodyReadFailed.text)));
  }
  return result.get();
}

void Session::startBodyRead(char* data, size_t size, std::shared_ptr<std::promise<Result<size_t>>> done) {
  if (continue_pending_) {
    continue_pending_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), data, size, done](beast::error_code ec, size_t) {
                       if (ec) {
                         done->set_value(Fail(Error(kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text,
                                                                                 ec.message()))));
                         return;
                       }
                       self->startBodyRead(data, size, done);
                     });
    return;
  }
  if (stream_parser_->is_done()) {
    done->set_value(size_t{0});
    return;
  }
  auto& body = stream_parser_->get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  bhttp::async_read_some(stream_, buffer_, *stream_parser_,
                         [self = shared_from_this(), data, size, done](beast::error_code ec, size_t) {
                           if (ec == bhttp::error::need_buffer) ec = {};
                           if (ec) {
                             done->set_value(Fail(Error(
                                 kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text, ec.message()))));
                             return;
                           }
                           size_t got = size - self->stream_parser_->get().body().size;
                           if (got == 0 && !self->stream_parser_->is_done()) {
                             self->startBodyRead(data, size, done);
                             return;
                           }
                           done->set_value(got);
                         });
}

}  // namespace orvanta::http
