#include "http/session.h"

#include <cxxabi.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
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
// The most bytes one socket read asks for.
constexpr size_t kReadSize = 64 * 1024;
// Room for one body read. A body is read in reads of kReadSize whatever the
// buffer kept: the idle connection's shrunken buffer would otherwise limit
// each read to a few hundred bytes. A chunked body's read brings no more
// than fills what the parser left in the buffer to `limit` + 1 bytes: the
// parser takes the trailer section only whole, so one large read must not
// be able to complete a section over the limit that the check between reads
// (chunkBacklog) would have refused. The rest of a short body of known
// length needs no more room than itself (a login body would otherwise cost a
// 64 KiB buffer per request).
template <class Parser>
beast::flat_buffer::mutable_buffers_type bodyRoom(beast::flat_buffer& buffer, const Parser& parser, size_t limit) {
  size_t room = kReadSize;
  if (parser.chunked()) {
    room = std::min(room, buffer.size() <= limit ? limit + 1 - buffer.size() : 1);
  } else if (auto left = parser.content_length_remaining(); left && *left > 0 && *left < room) {
    room = static_cast<size_t>(*left);
  }
  return buffer.prepare(room);
}
// The most bytes of a file one sendfile call sends before other connections
// of the thread get a turn, and the read size where sendfile can not be used.
constexpr uint64_t kSendChunk = 4 << 20;
constexpr size_t kReadChunk = 256 * 1024;
// An inline handler quicker than this has its answer written at once; a
// slower one's waits for the rest of its thread's turn (see dispatch).
constexpr auto kQuickHandler = std::chrono::microseconds(20);
// Appends the whole body of an answer from a file of at most kSmallBodyBytes
// to `out`, read straight into it; false for a larger body or a short read
// (a file that shrank: the sendfile path then ends the connection as for any
// file), `out` unchanged.
bool appendSmallFile(std::string& out, const RangeFile& file) {
  if (file.Size() > kSmallBodyBytes) return false;
  const size_t start = out.size();
  const size_t end = start + file.Size();
  bool ok = true;
  // The callback's size is not used: this library version passes the grown
  // capacity there when the string reallocates.
  out.resize_and_overwrite(end, [&](char* data, size_t) {
    size_t at = start;
    for (const auto& seg : file.Segments()) {
      if (seg.literal) {
        std::memcpy(data + at, seg.text.data(), seg.text.size());
        at += seg.text.size();
        continue;
      }
      if (seg.offset + seg.length <= file.Head().size()) {
        std::memcpy(data + at, file.Head().data() + seg.offset, seg.length);
        at += seg.length;
        continue;
      }
      for (uint64_t done = 0; done < seg.length;) {
        ssize_t n = ::pread(file.Fd(), data + at, seg.length - done, static_cast<off_t>(seg.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          return start;
        }
        done += static_cast<uint64_t>(n);
        at += static_cast<size_t>(n);
      }
    }
    return end;
  });
  return ok;
}

// The body when it is one range within the bytes read already.
std::optional<std::string_view> readBody(const RangeFile& file) {
  const auto& segments = file.Segments();
  if (segments.size() != 1 || segments[0].literal) return std::nullopt;
  const auto& seg = segments[0];
  if (seg.offset + seg.length > file.Head().size()) return std::nullopt;
  return std::string_view(file.Head()).substr(seg.offset, seg.length);
}

// Appends the header block of an answer as it goes on the wire: the status
// line, the fields in their order, the blank line.
void appendHeaderBlock(std::string& out, const bhttp::response_header<>& h) {
  const unsigned v = h.version();
  const unsigned code = h.result_int();
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + v / 10 % 10), '.',
                       static_cast<char>('0' + v % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                       static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = h.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : h) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
}

// The I/O thread's buffer for the answer being sent: a header and, for a
// small file, its bytes. Free again once the socket took them (almost always
// at once); what it does not take is copied into the exchange.
std::string& answerBuffer() {
  thread_local std::string out;
  out.clear();
  return out;
}
// The longest chunk-size line (the size and its extensions) of a chunked body.
constexpr size_t kMaxChunkLineBytes = 4096;

// Hands the buffered bytes to the parser until `done()` or until the parser
// needs more bytes (or, for a buffer body, more room). Besides the parser's
// own errors, a header or trailer field too long for the header store gives
// header_limit: the store throws rather than reporting it.
template <class Parser, class Done>
beast::error_code parseBuffered(Parser& parser, beast::flat_buffer& buffer, Done done) {
  while (!done() && buffer.size() > 0) {
    beast::error_code ec;
    size_t used = 0;
    try {
      used = parser.put(buffer.data(), ec);
    } catch (const std::length_error&) {
      return bhttp::error::header_limit;
    }
    buffer.consume(used);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// Chunk extensions carry nothing we use: a long one is refused whether it
// arrives in one piece or slowly (chunkBacklog bounds the slow case).
void refuseLongExtensions(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
  if (extensions.size() > kMaxChunkLineBytes) ec = bhttp::error::bad_chunk_extension;
}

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

}  // namespace

namespace {

// The memory of one finished exchange per thread, for the thread's next
// request: an exchange is larger than what the allocator keeps at hand.
struct ExchangeSlot {
  void* memory = nullptr;
  ~ExchangeSlot() { ::operator delete(memory); }
};
thread_local ExchangeSlot exchange_slot;

}  // namespace

void* Session::Exchange::operator new(size_t size) {
  if (void* p = std::exchange(exchange_slot.memory, nullptr)) return p;
  return ::operator new(size);
}

void Session::Exchange::operator delete(void* p) {
  if (exchange_slot.memory == nullptr) {
    exchange_slot.memory = p;
    return;
  }
  ::operator delete(p);
}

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

void Session::doReadHeader() {
  // Between requests the idle time-out applies; from the request's first
  // byte on, its whole header block must arrive within the header time-out.
  header_deadline_ = buffer_.size() > 0;
  setDeadline(header_deadline_ ? server_.options_.header_timeout : server_.options_.idle_timeout);
  if (!header_deadline_) {
    // Idle: nothing of a request exists until its bytes come.
    buffer_.shrink_to_fit();
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            beast::bind_front_handler(&Session::onHeaderBytes, shared_from_this()));
    return;
  }
  readHeader();
}

void Session::beginRequest() {
  ex_ = std::make_unique<Exchange>();
  ex_->header_parser.emplace();
  ex_->header_parser->header_limit(static_cast<uint32_t>(std::min<size_t>(server_.options_.max_header_bytes, UINT32_MAX)));
  // The body's limit depends on the route; it is checked once the route is known.
  ex_->header_parser->body_limit(boost::none);
}

void Session::readHeader() {
  if (!ex_) beginRequest();
  auto ec = parseBuffered(*ex_->header_parser, buffer_, [&] { return ex_->header_parser->is_header_done(); });
  if (ec || ex_->header_parser->is_header_done()) {
    onReadHeader(ec);
    return;
  }
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                          beast::bind_front_handler(&Session::onHeaderBytes, shared_from_this()));
}

void Session::onHeaderBytes(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  if (ec) {
    // The client left (between requests or halfway through one), idled out
    // or took too long over its headers.
    doClose();
    return;
  }
  if (!header_deadline_) {
    header_deadline_ = true;
    setDeadline(server_.options_.header_timeout);
  }
  readHeader();
}

void Session::onReadHeader(beast::error_code ec) {
  clearDeadline();
  ex_->started = std::chrono::steady_clock::now();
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
  const auto& req = ex_->header_parser->get();
  auto target = ParseTarget(req.target());
  if (!target) {
    writeEngineError(400, "400 Bad Request");
    return;
  }
  // HTTP/1.1 requires exactly one Host; a message never has two.
  size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    writeEngineError(400, "400 Bad Request");
    return;
  }
  // A transfer coding other than a final "chunked" leaves the body's end
  // unknown: reading on would take the body for the next request.
  if (req.count(bhttp::field::transfer_encoding) > 0 && !ex_->header_parser->chunked()) {
    writeEngineError(400, "400 Bad Request");
    return;
  }
  ex_->target = std::move(*target);
  ex_->match = server_.router_.Find(req.method_string(), ex_->target.path);

  if (ex_->header_parser->is_done()) {
    ex_->ctx.header_ = std::move(ex_->header_parser->release().base());
    dispatch();
    return;
  }
  const Route* route = ex_->match.kind == RouteMatch::Kind::kRoute ? ex_->match.route : nullptr;
  if (route != nullptr && route->stream_body) {
    ex_->stream_parser.emplace(std::move(*ex_->header_parser));
    ex_->stream_parser->on_chunk_header(refuseLongExtensions);
    if (route->max_body) {
      ex_->stream_parser->body_limit(*route->max_body);
    } else {
      ex_->stream_parser->body_limit(boost::none);
    }
    ex_->ctx.header_ = ex_->stream_parser->get().base();
    ex_->ctx.body_reader_ = this;
    ex_->continue_pending = expectsContinue(ex_->ctx.header_);
    dispatch();
    return;
  }
  const uint64_t limit = route != nullptr && route->max_body ? *route->max_body : server_.options_.max_body_bytes;
  if (auto length = ex_->header_parser->content_length(); length && *length > limit) {
    writeEngineError(413, "413 Request Entity Too Large");
    return;
  }
  bool expect = expectsContinue(req);
  ex_->body_parser.emplace(std::move(*ex_->header_parser));
  ex_->body_parser->body_limit(limit);
  ex_->body_parser->eager(true);
  ex_->body_parser->on_chunk_header(refuseLongExtensions);
  if (expect) {
    doContinue([this] { doReadBody(); });
  } else {
    doReadBody();
  }
}

void Session::doContinue(std::function<void()> then) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t) {
                     if (ec) {
                       self->doClose();
                       return;
                     }
                     then();
                   });
}

void Session::doReadBody() {
  auto ec = parseBuffered(*ex_->body_parser, buffer_, [&] { return ex_->body_parser->is_done(); });
  if (!ec && !ex_->body_parser->is_done()) ec = chunkBacklog(ex_->body_parser->chunked());
  if (ec || ex_->body_parser->is_done()) {
    clearDeadline();
    onReadBody(ec);
    return;
  }
  // The time-out runs between reads: a slow upload may take long, a stalled one not.
  setDeadline(server_.options_.body_timeout);
  socket_.async_read_some(bodyRoom(buffer_, *ex_->body_parser, server_.options_.max_header_bytes),
                          beast::bind_front_handler(&Session::onBodyBytes, shared_from_this()));
}

void Session::onBodyBytes(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  if (ec) {
    doClose();
    return;
  }
  doReadBody();
}

beast::error_code Session::chunkBacklog(bool chunked) const {
  // A chunked body leaves in the buffer only what the parser can not take
  // yet: a chunk-size line, or the last chunk and its trailers.
  if (!chunked || buffer_.size() <= kMaxChunkLineBytes) return {};
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (data.starts_with("\r\n")) data.remove_prefix(2);  // the end of the previous chunk
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol > kMaxChunkLineBytes) return bhttp::error::bad_chunk_extension;
  if (data.size() > server_.options_.max_header_bytes) return bhttp::error::header_limit;
  return {};
}

void Session::onReadBody(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) {
    writeEngineError(413, "413 Request Entity Too Large");
    return;
  }
  if (ec == bhttp::error::header_limit) {
    writeEngineError(431, "431 Request Header Fields Too Large");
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
  auto msg = ex_->body_parser->release();
  ex_->ctx.header_ = std::move(msg.base());
  ex_->ctx.body_ = std::move(msg.body());
  dispatch();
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
  if (server_.options_.log_fd < 0) return;
  RequestLogEntry e;
  e.time = std::chrono::system_clock::now();
  e.status = status;
  e.latency = std::chrono::steady_clock::now() - ex_->started;
  std::string ip = ex_->ctx.ClientIP();
  e.client_ip = ip;
  e.method = ex_->ctx.Method();
  e.path = ex_->ctx.Path();
  e.raw_query = ex_->ctx.RawQuery();
  server_.log_.Write(FormatRequestLog(server_.options_.log_prefix, e));
}

void Session::doWrite() {
  try {
    startWrite();
  } catch (...) {
    // The answer could not be built (out of memory, a header the writer
    // refuses): nothing half-written can be sent, so the connection ends.
    server_.reportError(fmt::format("{}{} {}\n{}\n", RecoveryHeadline("answer dropped"), ex_->ctx.Method(),
                                    QuoteLogText(ex_->ctx.Path()), CurrentExceptionText()));
    beast::error_code ignored;
    socket_.close(ignored);
  }
}

void Session::startWrite() {
  const RequestHeader& req = ex_->ctx.header_;
  bool keep_alive = keepAlive(req) && !ex_->close_after;
  // A body the handler left unread stands between us and the next request.
  if (ex_->stream_parser && !ex_->stream_parser->is_done()) keep_alive = false;
  const int status = ex_->ctx.status_;
  const bool head = req.method() == bhttp::verb::head;
  const bool bodiless = status < 200 || status == 204 || status == 304;

  bhttp::response_header<> h(std::move(ex_->ctx.res_headers_));
  h.result(static_cast<unsigned>(status));
  h.version(req.version());
  if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, dateNow());

  std::string& out = answerBuffer();
  if (head || bodiless) {
    bhttp::response<bhttp::empty_body> res(std::move(h));
    if (!bodiless) res.content_length(ex_->ctx.ResponseSize());
    res.keep_alive(keep_alive);
    appendHeaderBlock(out, res.base());
    sendAnswer(out, {}, keep_alive, false);
    return;
  }
  if (ex_->ctx.file_) {
    bhttp::response<bhttp::empty_body> res(std::move(h));
    res.content_length(ex_->ctx.file_->Size());
    res.keep_alive(keep_alive);
    appendHeaderBlock(out, res.base());
    // A small file with its header in one write: one packet for most of
    // them, and no second system call. A whole file read already goes out
    // from where it is; the exchange keeps it until the answer is written.
    if (auto whole = readBody(*ex_->ctx.file_)) {
      sendAnswer(out, *whole, keep_alive, false);
      return;
    }
    if (appendSmallFile(out, *ex_->ctx.file_)) {
      ex_->ctx.file_.reset();
      sendAnswer(out, {}, keep_alive, false);
      return;
    }
    // The header goes out first, the file's bytes after it by sendfile.
    ex_->sending.emplace(std::move(*ex_->ctx.file_));
    ex_->ctx.file_.reset();
    ex_->send_segment = 0;
    ex_->send_done = 0;
    sendAnswer(out, {}, keep_alive, true);
    return;
  }
  bhttp::response<bhttp::empty_body> res(std::move(h));
  res.content_length(ex_->ctx.res_body_.size());
  res.keep_alive(keep_alive);
  appendHeaderBlock(out, res.base());
  sendAnswer(out, ex_->ctx.res_body_, keep_alive, false);
}

void Session::sendAnswer(std::string_view head, std::string_view body, bool keep_alive, bool file_follows) {
  // Straight to the socket: an answer the socket takes at once (nearly
  // every one) costs one system call and no asynchronous operation.
  const size_t total = head.size() + body.size();
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  ensureNonBlocking();
  ssize_t n;
  do {
    // MSG_MORE: the file's first bytes may join the header in a packet.
    n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (file_follows ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    onWrite(keep_alive, beast::error_code(errno, boost::system::system_category()), 0);
    return;
  }
  const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  auto then = [self = shared_from_this(), keep_alive, file_follows](beast::error_code ec, size_t) {
    if (!ec && file_follows) {
      self->sendFileBody(keep_alive);
      return;
    }
    self->onWrite(keep_alive, ec, 0);
  };
  if (sent == total) {
    // Bytes of a next request already here would be answered from within
    // this call, and so on for every pipelined request: those go through
    // the context's queue instead.
    if (file_follows || buffer_.size() == 0) {
      then({}, total);
    } else {
      net::post(socket_.get_executor(), [then = std::move(then), total] { then({}, total); });
    }
    return;
  }
  // The socket is full: the rest goes out when it has room. The head is
  // copied (its buffer serves the thread's next answer); the body is the
  // exchange's own and stays put until the answer is written.
  if (sent < head.size()) {
    ex_->unsent_head.assign(head.substr(sent));
  } else {
    ex_->unsent_head.clear();
    body.remove_prefix(sent - head.size());
  }
  std::array<net::const_buffer, 2> rest = {net::buffer(ex_->unsent_head.data(), ex_->unsent_head.size()),
                                           net::buffer(body.data(), body.size())};
  net::async_write(socket_, rest, std::move(then));
}

void Session::ensureNonBlocking() {
  if (!socket_.native_non_blocking()) {
    beast::error_code ignored;
    socket_.native_non_blocking(true, ignored);  // direct writes must not block the thread
  }
}

void Session::sendFileBody(bool keep_alive) {
  const auto& segments = ex_->sending->Segments();
  const int sock = socket_.native_handle();
  while (ex_->send_segment < segments.size()) {
    const auto& seg = segments[ex_->send_segment];
    if (ex_->send_done == seg.length) {
      ++ex_->send_segment;
      ex_->send_done = 0;
      continue;
    }
    auto advance = [self = shared_from_this(), keep_alive](beast::error_code ec, size_t n) {
      if (ec) {
        self->fileSent(keep_alive, ec);
        return;
      }
      self->ex_->send_done += n;
      self->sendFileBody(keep_alive);
    };
    if (seg.literal) {
      net::async_write(socket_, net::buffer(seg.text.data() + ex_->send_done, seg.length - ex_->send_done),
                       std::move(advance));
      return;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(seg.length - ex_->send_done, kSendChunk));
    const off_t at = static_cast<off_t>(seg.offset + ex_->send_done);
    if (ex_->read_buffer) {
      ssize_t n = ::pread(ex_->sending->Fd(), ex_->read_buffer.get(), std::min(want, kReadChunk), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A file that shrank while it went out: the promised length can not be kept.
        fileSent(keep_alive, n == 0 ? net::error::eof : beast::error_code(errno, boost::system::system_category()));
        return;
      }
      net::async_write(socket_, net::buffer(ex_->read_buffer.get(), static_cast<size_t>(n)), std::move(advance));
      return;
    }
    ensureNonBlocking();  // sendfile must not block the thread
    off_t offset = at;
    ssize_t n = ::sendfile(sock, ex_->sending->Fd(), &offset, want);
    if (n > 0) {
      ex_->send_done += static_cast<uint64_t>(n);
      // Let the thread's other connections have a turn between chunks.
      net::post(socket_.get_executor(), [self = shared_from_this(), keep_alive] { self->sendFileBody(keep_alive); });
      return;
    }
    if (n == 0) {
      fileSent(keep_alive, net::error::eof);  // the file shrank
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), keep_alive](beast::error_code ec) {
        if (ec) {
          self->fileSent(keep_alive, ec);
          return;
        }
        self->sendFileBody(keep_alive);
      });
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system that can not splice into sockets: large reads instead.
      ex_->read_buffer = std::make_unique<char[]>(kReadChunk);
      continue;
    }
    fileSent(keep_alive, beast::error_code(errno, boost::system::system_category()));
    return;
  }
  fileSent(keep_alive, {});
}

void Session::fileSent(bool keep_alive, beast::error_code ec) {
  ex_->sending.reset();
  ex_->read_buffer.reset();
  onWrite(keep_alive, ec, 0);
}

void Session::onWrite(bool keep_alive, beast::error_code ec, size_t) {
  if (ec) {
    beast::error_code ignored;
    socket_.close(ignored);
    return;
  }
  if (!keep_alive) {
    doClose();
    return;
  }
  ex_.reset();
  doReadHeader();
}

void Session::writeEngineError(int status, std::string_view text) {
  // These answers end the connection: what follows on it cannot be trusted.
  if (ex_->body_parser) {
    ex_->ctx.header_ = ex_->body_parser->get().base();
  } else if (ex_->header_parser) {
    ex_->ctx.header_ = ex_->header_parser->get().base();
  }
  ex_->ctx.path_ = ex_->target.path.empty() ? std::string(ex_->ctx.header_.target()) : ex_->target.path;
  ex_->ctx.raw_query_ = ex_->target.raw_query;
  ex_->ctx.remote_ip_ = remote_ip_;
  ex_->ctx.remote_addr_ = remote_addr_;
  logRequest(status);
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11, std::string(text));
  res.set(bhttp::field::content_type, kPlainContentType);
  res.set(bhttp::field::date, dateNow());
  res.prepare_payload();
  res.keep_alive(false);
  beast::async_write(socket_, bhttp::message_generator(std::move(res)),
                     beast::bind_front_handler(&Session::onWrite, shared_from_this(), false));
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

Result<size_t> Session::Read(char* data, size_t size) {
  if (size == 0) return size_t{0};
  auto done = std::make_shared<std::promise<Result<size_t>>>();
  auto result = done->get_future();
  net::post(socket_.get_executor(), [self = shared_from_this(), data, size, done] {
    self->startBodyRead(data, size, 0, done);
  });
  // A stopped server runs no more socket operations; do not wait for one.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (server_.stopping_) return Fail(Error(kBodyReadFailed, fmt::format("{}: server stopped", kBodyReadFailed.text)));
  }
  return result.get();
}

void Session::startBodyRead(char* data, size_t size, size_t filled,
                            std::shared_ptr<std::promise<Result<size_t>>> done) {
  auto fail = [&](const beast::error_code& ec) {
    done->set_value(Fail(Error(kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text, ec.message()))));
  };
  if (ex_->continue_pending) {
    ex_->continue_pending = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), data, size, filled, done](beast::error_code ec, size_t) {
                       if (ec) {
                         done->set_value(Fail(Error(kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text,
                                                                                 ec.message()))));
                         return;
                       }
                       self->startBodyRead(data, size, filled, done);
                     });
    return;
  }
  if (ex_->stream_parser->is_done()) {
    done->set_value(filled);
    return;
  }
  auto& body = ex_->stream_parser->get().body();
  body.data = data + filled;
  body.size = size - filled;
  body.more = true;
  auto ec = parseBuffered(*ex_->stream_parser, buffer_, [&] { return ex_->stream_parser->is_done() || body.size == 0; });
  if (!ec && body.size > 0 && !ex_->stream_parser->is_done()) ec = chunkBacklog(ex_->stream_parser->chunked());
  if (ec) {
    fail(ec);
    return;
  }
  filled = size - body.size;
  // Done when full or at the body's end, and also when nothing more has
  // arrived yet: a slow client's bytes are handed on as they come.
  beast::error_code availableEc;
  const bool drained = filled > 0 && socket_.available(availableEc) == 0;
  if (filled == size || ex_->stream_parser->is_done() || drained) {
    done->set_value(filled);
    return;
  }
  setDeadline(server_.options_.body_timeout);
  socket_.async_read_some(bodyRoom(buffer_, *ex_->stream_parser, server_.options_.max_header_bytes),
                          [self = shared_from_this(), data, size, filled, done](beast::error_code ec, size_t n) {
                            self->buffer_.commit(n);
                            self->clearDeadline();
                            if (ec && self->timed_out_) ec = beast::error::timeout;
                            if (ec) {
                              done->set_value(Fail(Error(
                                  kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text, ec.message()))));
                              return;
                            }
                            self->startBodyRead(data, size, filled, done);
                          });
}

}  // namespace orvanta::http
