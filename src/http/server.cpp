#include "http/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fmt/format.h>

#include "http/cpus.h"
#include "http/recovery.h"
#include "http/session.h"

namespace orvanta::http {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// One I/O thread per usable CPU, at most 4: more threads than CPUs only
// means connections waiting for their descheduled thread.
size_t ioThreads(const ServerOptions& opts) {
  if (opts.io_threads > 0) return opts.io_threads;
  return std::min<size_t>(4, UsableCPUs());
}

std::vector<std::unique_ptr<net::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      log_(options_.log_fd, options_.log_prefix),
      iocs_(makeContexts(ioThreads(options_))),
      acceptor_(*iocs_[0]),
      accept_retry_(*iocs_[0]),
      pool_(options_.min_workers, options_.max_workers, options_.worker_idle_timeout) {
  WarmUpStackTraces();
}

Server::~Server() { Shutdown(); }

Result<uint16_t> Server::Listen(std::string_view address) {
  if (router_.Err()) return Fail(*router_.Err());
  uint16_t port = TRY(bind(address));
  port_ = port;
  const std::string prefix = startupPrefix();
  for (const Route* r : router_.Routes()) {
    log_.Write(
        fmt::format("{} {:<6} {:<25} --> {} ({} handlers)", prefix, r->method, r->path, r->name, r->handlers.size()));
  }
  std::string shown(address);
  if (address.ends_with(":0")) shown += fmt::format(" (port {})", port);
  log_.Write(fmt::format("{} Listening and serving HTTP on {}", prefix, shown));
  return port;
}

std::string Server::startupPrefix() const {
  // "[ORVANTA]" becomes "[ORVANTA-debug]" on the start-up lines.
  std::string prefix = options_.log_prefix;
  if (prefix.ends_with(']')) prefix.insert(prefix.size() - 1, "-debug");
  return prefix;
}

void Server::Announce(std::string_view text) { log_.Write(fmt::format("{} {}", startupPrefix(), text)); }

void Server::Serve() {
  Start();
  UniqueLock lock(mu_);
  stopped_cv_.wait(lock, [&]() REQUIRES(mu_) { return joined_; });
}

Status Server::Run(std::string_view address) {
  TRY(Listen(address));
  Serve();
  return {};
}

Result<uint16_t> Server::bind(std::string_view address) {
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

void Server::Start() {
  // Under the lock, so that a Stop from another thread sees every I/O thread
  // or none.
  MutexLock lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  net::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
  threads_.reserve(iocs_.size());
  for (auto& ioc : iocs_) {
    threads_.emplace_back([this, &ctx = *ioc] {
      auto work = net::make_work_guard(ctx);  // idle contexts wait for connections
      // The last line of defence: a throw that escapes a completion handler
      // drops that handler's connection (its session is released during the
      // unwinding) and the thread serves on.
      while (true) {
        try {
          ctx.run();
          return;
        } catch (...) {
          reportError(fmt::format("{}{}\n{}\n", RecoveryHeadline("exception on an I/O thread, connection dropped"),
                                  CurrentExceptionText(), CurrentExceptionStack()));
        }
      }
    });
  }
}

void Server::Shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads) t.join();
  // Only now: a worker waiting in Session::Read may return once this is set,
  // and no I/O thread can write into its buffer any more.
  stopping_ = true;
  // No thread runs the contexts any more: the listener can be closed here,
  // so that the port refuses connections from now on.
  beast::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  // Serve returns only now, so that whoever returns from it may destroy
  // the server.
  MutexLock lock(mu_);
  joined_ = true;
  stopped_cv_.notify_all();
}

size_t Server::Drain(std::chrono::milliseconds bound) {
  draining_ = true;
  // The listener belongs to the acceptor's context: closed there, so that
  // the port refuses connections from now on.
  net::post(*iocs_[0], [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  const auto until = std::chrono::steady_clock::now() + bound;
  while (InFlight() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t left = InFlight();
  Shutdown();
  return left;
}

void Server::reportError(const std::string& text) {
  if (options_.error_fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(options_.error_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Server::doAccept() {
  net::io_context& ctx = *iocs_[next_ioc_];
  next_ioc_ = (next_ioc_ + 1) % iocs_.size();
  acceptor_.async_accept(ctx, beast::bind_front_handler(&Server::onAccept, this));
}

void Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    accept_retry_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor_.is_open()) doAccept();
    });
    return;
  }
  if (connections_.load(std::memory_order_relaxed) >= options_.max_connections) {
    // Over the cap: closed at once, so that the descriptors left serve the
    // connections already open (and the cap's own checks stay cheap).
    socket.close(ec);
    doAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  doAccept();
}


}  // namespace orvanta::http
