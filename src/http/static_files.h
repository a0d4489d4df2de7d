// Sending files: the content type from the extension, Last-Modified with
// conditional requests
// (If-Modified-Since -> 304 and the other RFC 7232 preconditions), byte ranges
// (one -> 206 with Content-Range, several -> 206 multipart/byteranges,
// unsatisfiable -> 416 with "bytes */size"), HEAD without a body. Files are
// streamed from their descriptor, never read whole. Stateless; safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/request_context.h"

namespace orvanta::http {

inline constexpr ErrorCode kInvalidRange{"invalid range"};
inline constexpr ErrorCode kRangeNoOverlap{"invalid range: failed to overlap"};

// The Content-Type for a file extension (".css", any case): the common web
// types, text types with "; charset=utf-8". "" for an unknown extension.
std::string_view ContentTypeByExtension(std::string_view ext);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
// The ranges of a Range header for content of `size` bytes; none for an empty
// header. Fails with kInvalidRange for a malformed header and with
// kRangeNoOverlap when no range overlaps the content.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

// The file-sending routine behind RequestContext::File:
// - a request path with a ".." segment is answered 400 "invalid URL path";
// - a request path ending in "/index.html" is redirected 301 to "./";
// - a missing file is answered 404 "404 page not found", an unreadable one
//   403 "403 Forbidden", a folder 404 (no listings);
// - otherwise the file goes out through ServeContent.
// Error answers are one plain-text line ending in a newline, marked
// "X-Content-Type-Options: nosniff": browsers must never run them as a page.
void ServeFile(RequestContext& c, const std::string& path);

// A static route's folder, opened once (on first use: it may not exist yet
// when the route is registered) and kept open for the server's life, so that
// serving a file costs no lookup of the folder itself. The files in it may
// change freely; a folder put in its place is not seen until a restart.
// Thread-safe.
class StaticRoot {
 public:
  explicit StaticRoot(std::string path) : path_(std::move(path)) {}
  ~StaticRoot();
  StaticRoot(const StaticRoot&) = delete;
  StaticRoot& operator=(const StaticRoot&) = delete;

  const std::string& Path() const { return path_; }
  // The folder's O_PATH descriptor; -1 while it can not be opened.
  int Fd() const;

 private:
  const std::string path_;
  mutable std::atomic<int> fd_{-1};
};

// The routine of a static folder route "/prefix/*filepath": sends the regular
// file `file` (the catch-all value, "/css/app.css") from under `root`. The
// path is cleaned first, and the file is opened so that neither ".." nor a
// symbolic link can reach outside `root`. Anything else — a missing file, a
// folder, a link that leaves the root, a NUL or backslash in the name — is
// handed to the fallback chain. No listings.
void ServeStaticFolder(RequestContext& c, const StaticRoot& root, std::string_view file);

// Sends the open file `fd` of `size` bytes as `name` (whose
// extension picks the content type when none is set) with modification time
// `mtime` (0: unknown, no Last-Modified).
void ServeContent(RequestContext& c, UniqueFd fd, std::string_view name, std::time_t mtime, uint64_t size);

}  // namespace orvanta::http
