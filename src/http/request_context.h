// One request's exchange as its handlers see it: the parsed request (method,
// decoded path, query, headers, path parameters, body), the response being
// built, the position in the handler chain and per-request values. Created by
// the connection that read the request and handed to one thread at a time
// (the whole chain runs on one thread); not thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "http/file_body.h"
#include "http/multipart.h"
#include "http/url.h"

namespace orvanta::http {

class RequestContext;
class Session;
class Router;
class StaticRoot;

// A handler or a middleware: both are links of the same chain. A middleware
// either lets the chain go on (by calling Next, or simply by returning) or
// stops it with Abort after writing an answer.
using Handler = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<Handler>;

inline constexpr ErrorCode kBodyReadFailed{"failed to read request body"};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHTMLContentType = "text/html; charset=utf-8";

// The longest header name or value a message can hold (request or response);
// a request with a longer one gets 431.
inline constexpr size_t kMaxHeaderValueBytes = 65533;

// The body of a request whose route streams it (RouteRef::StreamBody).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Blocks until at least one byte is read into `data` (at most `size`), or
  // the body ends (0). Fails with kBodyReadFailed when the connection breaks
  // or the body is malformed.
  virtual Result<size_t> Read(char* data, size_t size) = 0;
};

struct PathParam {
  std::string key;
  std::string value;
};

using RequestHeader = boost::beast::http::request_header<>;

class RequestContext {
 public:
  // A request "GET /" with no headers; the server fills in the rest. Tests of
  // middleware can build one with the setters at the end of this class.
  RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- The request.
  std::string_view Method() const { return header_.method_string(); }
  // The percent-decoded path, the one routes are matched against.
  const std::string& Path() const { return path_; }
  // The request target exactly as received ("/a%20b?x=1").
  std::string_view Target() const { return header_.target(); }
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of the query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  const std::vector<QueryParam>& QueryParams() const;
  // A request header by name, case-insensitive; "" when absent.
  std::string_view Header(std::string_view name) const;
  const RequestHeader& Request() const { return header_; }
  // The value of path parameter ":key" or "*key"; "" when the route has none.
  // A catch-all's value begins with '/'.
  std::string_view Param(std::string_view key) const;
  const std::vector<PathParam>& Params() const { return params_; }
  // The whole body; empty for a route that streams its body.
  const std::string& Body() const { return body_; }
  // Reads the body in pieces, from the buffered body or from the connection
  // for a streaming route; 0 at the end.
  Result<size_t> ReadBody(char* data, size_t size);
  // Runs a multipart/form-data parser over the body (see multipart.h).
  // Fails with kNotMultipart or kMissingBoundary for another Content-Type,
  // with the parser's errors, or with a callback's own error.
  Status ReadMultipart(MultipartCallbacks callbacks, MultipartLimits limits = {});
  // The client: the first address of X-Forwarded-For, else X-Real-IP, else
  // the peer's address (each only when it is a valid IP address).
  std::string ClientIP() const;
  // The peer's "ip:port".
  const std::string& RemoteAddr() const { return remote_addr_; }

  // ---- Values that middleware hands on to later links of the chain.
  void Set(std::string key, std::any value);
  // nullptr when the key was never set.
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The value when it is a std::string (or a const char*), else "".
  std::string GetString(std::string_view key) const;

  // ---- The chain.
  // Runs the rest of the chain now (for middleware that acts afterwards too).
  void Next();
  // Stops the chain after the current link; the answer stays as written.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);
  template <class Json = nlohmann::json>
  void AbortWithStatusJSON(int status, const Json& body) {
    JSON(status, body);
    Abort();
  }

  // ---- The response. Each answer helper replaces any earlier answer; on a
  // HEAD request the headers go out without the body.
  // Throws std::invalid_argument for a status outside 100-999 (the crash
  // guard answers 500); every answer helper sets its status through it.
  void SetStatus(int status);
  int StatusCode() const { return status_; }
  // Replaces a response header (an empty value removes it).
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view ResponseHeader(std::string_view name) const;
  boost::beast::http::fields& ResponseHeaders() { return res_headers_; }
  // Compact JSON through MarshalJSON (<, >, &, U+2028, U+2029 escaped),
  // Content-Type "application/json; charset=utf-8". Objects come out in the
  // key order of their json type (nlohmann::json sorted, ordered_json as built).
  template <class Json = nlohmann::json>
  void JSON(int status, const Json& value) {
    Data(status, kJSONContentType, MarshalJSON(value));
  }
  // Plain text, Content-Type "text/plain; charset=utf-8".
  void String(int status, std::string_view text);
  void Data(int status, std::string_view content_type, std::string body);
  // A status with an empty body.
  void Empty(int status);
  // A redirect: a relative location is resolved against the request path,
  // the path is cleaned (a trailing slash kept) so that clients land on one
  // canonical name, bytes beyond ASCII are percent-escaped, and GET answers
  // carry a short HTML link for clients that do not follow redirects. A
  // location longer than a header can hold answers 414 "414 URI Too Long".
  void Redirect(int status, std::string_view location);
  // Sends a file with ServeFile's rules (static_files.h).
  void File(const std::string& path);
  // True once an answer helper or SetStatus has run.
  bool Written() const { return written_; }
  const std::string& ResponseBody() const { return res_body_; }
  // The body's size as it will go out (the file's or the text's).
  uint64_t ResponseSize() const;

  // ---- Setting up a request outside the server (tests of middleware).
  void SetRequest(RequestHeader header, std::string path, std::string raw_query, std::string body = {});
  void SetRemote(std::string ip, std::string addr);
  void SetParams(std::vector<PathParam> params) { params_ = std::move(params); }
  // Runs `chain` from its start, as the server does after routing.
  void RunChain(const HandlersChain& chain);
  // Sets the body of a file response (used by the file-sending routine).
  void SetFileBody(RangeFile file);
  bool HasFileBody() const { return file_.has_value(); }

 private:
  friend class Session;

  // Hands the request to the fallback chain, as if no route had matched: the
  // link that calls it returns, and the fallback's first link runs next.
  void runFallback();
  friend void ServeStaticFolder(RequestContext&, const StaticRoot&, std::string_view);

  // The request.
  RequestHeader header_;
  std::string path_;
  std::string raw_query_;
  mutable std::optional<std::vector<QueryParam>> query_;
  std::vector<PathParam> params_;
  std::string body_;
  size_t body_read_ = 0;
  BodyReader* body_reader_ = nullptr;
  std::string remote_ip_;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::any>> values_;

  // The chain.
  const HandlersChain* chain_ = nullptr;
  const HandlersChain* fallback_ = nullptr;
  std::ptrdiff_t index_ = -1;
  bool aborted_ = false;

  // The response.
  int status_ = 200;
  boost::beast::http::fields res_headers_;
  std::string res_body_;
  std::optional<RangeFile> file_;
  bool written_ = false;
};

}  // namespace orvanta::http
