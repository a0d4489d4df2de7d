/*
 * Exchanges HTTP/1.1 messages over one blocking loopback socket. Request composes the text,
 * SendRaw writes it and ReadResponse feeds received bytes to the parser by way of pending_, which
 * also carries surplus bytes over to the next answer. Answers must therefore be read in the order
 * the requests went out. Connection and parse failures come back as status 0 with a text in error.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvanta::testing {

namespace bhttp = boost::beast::http;

// A missing header and an empty one both give an empty string; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool HttpResponse::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

// Does not report failure itself: fd_ is left at -1, which Connected() shows. The time-outs are
// set before connect so that the send time-out bounds connecting too.
HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 and 500000. A zero
  // time-out would mean waiting without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sends small writes at once, so a request written in pieces is not held back waiting for
  // acknowledgements.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

HttpClient::~HttpClient() { Close(); }

// Resetting fd_ makes a second call harmless, so the destructor cannot close a descriptor number
// that has since been reused.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

HttpResponse HttpClient::Request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A length or transfer coding given by the caller, in any letter case, suppresses the automatic
  // one, so a test can choose its own framing.
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req.append(k).append(": ").append(v).append("\r\n");
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
  }
  if (!body.empty() && !has_length) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  HttpResponse res;
  if (!SendRaw(req)) {
    res.error = "send failed";
    return res;
  }
  // An answer to HEAD may declare a length yet carry no body; without the flag the parser would
  // wait for one.
  return ReadResponse(method == "HEAD");
}

HttpResponse HttpClient::ReadResponse(bool head) {
  HttpResponse res;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default body limit and allows 1 MiB of header, so large answers are not
  // refused here.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  parser.skip(head);
  boost::beast::error_code ec;
  char buf[64 * 1024];
  while (!parser.is_done()) {
    while (!pending_.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      // put may stop after the header, so the loop offers it the rest; bytes past the end of this
      // answer stay for the next call.
      pending_.erase(0, used);
      // Not a failure: a partial header stays in pending_ and is parsed again once more bytes have
      // arrived.
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        res.error = ec.message();
        return res;
      }
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    if (fd_ < 0) {
      res.error = "not connected";
      return res;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.error = errno == EAGAIN || errno == EWOULDBLOCK ? "timeout" : std::string(strerror(errno));
      return res;
    }
    if (n == 0) {
      // Closed before any byte of an answer: nothing for the parser to end.
      if (!parser.got_some()) {
        res.error = "connection closed";
        return res;
      }
      // A body with neither length nor chunked coding ends when the connection closes, and put_eof
      // completes it; one cut short of its declared length gives an error.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        res.error = "connection closed";
        return res;
      }
      break;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  auto msg = parser.release();
  res.status = static_cast<int>(msg.result_int());
  res.headers = std::move(static_cast<bhttp::fields&>(msg.base()));
  res.body = std::move(msg.body());
  return res;
}

// A reset counts as closed, as a server closing with unread input may cause one; a time-out or a
// socket already closed on this side gives false.
bool HttpClient::WaitClosed() {
  char buf[16 * 1024];
  pending_.clear();
  while (fd_ >= 0) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET;
    }
  }
  return false;
}

HttpResponse HttpRequest(uint16_t port, std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body) {
  HttpClient client(port);
  if (!client.Connected()) {
    HttpResponse res;
    res.error = "connect failed";
    return res;
  }
  return client.Request(method, target, headers, body);
}

}  // namespace orvanta::testing
