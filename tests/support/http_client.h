// A small blocking HTTP/1.1 client for tests: one connection to
// 127.0.0.1:port over which requests go out one after another (keep-alive),
// raw bytes when a test needs malformed input, answers read with Beast's
// parser. Every read gives up after a time-out so a broken server fails the
// test instead of hanging it. Not thread-safe: one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace orvanta::testing {

struct HttpResponse {
  int status = 0;  // 0: no answer (see error)
  boost::beast::http::fields headers;
  std::string body;
  std::string error;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Writes the request (adding Host, and Content-Length when a body is given)
  // and reads the answer.
  HttpResponse Request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  HttpResponse Get(std::string_view target, const HeaderList& headers = {}) { return Request("GET", target, headers); }

  // Writes the bytes as they are; false when the connection refused them.
  bool SendRaw(std::string_view bytes);
  // Reads one answer; `head` for the answer to a HEAD request (no body).
  HttpResponse ReadResponse(bool head = false);
  // True when the server closes the connection within the time-out (any
  // bytes it still sends are discarded).
  bool WaitClosed();
  void Close();

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;  // received, not yet parsed
};

// One request on a connection of its own.
HttpResponse HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                         const HeaderList& headers = {}, std::string_view body = {});
inline HttpResponse HttpGet(uint16_t port, std::string_view target, const HeaderList& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

}  // namespace orvanta::testing
