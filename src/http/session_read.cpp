// Session, the reading half: a request's header block and body, for the
// engine (whole bodies) and for streaming routes (Read, on a worker thread).
#include "http/session.h"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>

#include "common/strings.h"
#include "http/url.h"

namespace orvanta::http {
namespace {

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
bool expectsContinue(const RequestHeader& h) {
  auto it = h.find(bhttp::field::expect);
  return h.version() >= 11 && it != h.end() && EqualFold(it->value(), "100-continue");
}

}  // namespace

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
  ex_->in_flight.emplace(server_.in_flight_);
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
                          [self = shared_from_this(), data, size, filled, done](beast::error_code readEc, size_t n) {
                            self->buffer_.commit(n);
                            self->clearDeadline();
                            if (readEc && self->timed_out_) readEc = beast::error::timeout;
                            if (readEc) {
                              done->set_value(Fail(Error(
                                  kBodyReadFailed, fmt::format("{}: {}", kBodyReadFailed.text, readEc.message()))));
                              return;
                            }
                            self->startBodyRead(data, size, filled, done);
                          });
}

}  // namespace orvanta::http
