// Session, the writing half: an answer's header block and body straight to
// the socket where it takes them, the rest asynchronously, and file bodies
// by sendfile.
#include "http/session.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "http/recovery.h"
#include "http/request_log.h"
#include "http/static_files.h"

namespace orvanta::http {
namespace {

// The most bytes of a file one sendfile call sends before other connections
// of the thread get a turn, and the read size where sendfile can not be used.
constexpr uint64_t kSendChunk = 4 << 20;
constexpr size_t kReadChunk = 256 * 1024;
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

}  // namespace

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
  // A draining server answers what it has and takes no further requests.
  bool keep_alive = keepAlive(req) && !ex_->close_after && !server_.draining_.load(std::memory_order_relaxed);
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

}  // namespace orvanta::http
