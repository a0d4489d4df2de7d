// A push-style, streaming parser of multipart/form-data bodies (RFC 7578 on
// RFC 2046): feed it the body in chunks of any size as they arrive and it
// reports each part's headers, the part's data in pieces and the part's end
// through callbacks. It holds back at most one part's header block or a
// delimiter's length of data, so a part of any size passes in bounded memory.
// One parser per body; not thread-safe.
//
//   auto boundary = TRY(http::MultipartBoundary(c.Header("Content-Type")));
//   http::MultipartParser parser(boundary, {
//       .on_part = [&](const http::MultipartPart& p) { ...; return Status{}; },
//       .on_data = [&](std::string_view bytes) { return out.Write(bytes); },
//       .on_part_end = [&] { return out.Close(); }});
//   while (size_t n = TRY(body.Read(buf, sizeof buf))) TRY(parser.Feed({buf, n}));
//   TRY(parser.Finish());
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvanta::http {

inline constexpr ErrorCode kNotMultipart{"request Content-Type isn't multipart/form-data"};
inline constexpr ErrorCode kMissingBoundary{"no multipart boundary param in Content-Type"};
inline constexpr ErrorCode kMalformedMultipart{"malformed multipart body"};
inline constexpr ErrorCode kMultipartLimit{"multipart body exceeds a limit"};
inline constexpr ErrorCode kInvalidMediaType{"invalid media type"};

// A header value of the form `type/subtype; key=value; key="quoted value"`:
// the type in lower case and the parameters by lower-case key. `key*` values
// in RFC 2231/5987 form (utf-8''%e2%82%ac) are decoded and take the place of
// the plain key.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a "multipart/form-data; boundary=..." Content-Type value.
// Fails with kNotMultipart (another type, or unparsable) or kMissingBoundary.
Result<std::string> MultipartBoundary(std::string_view content_type);

struct MultipartPart {
  // Every header line of the part in order, names as sent, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string name;          // the form field name of Content-Disposition
  std::string filename;      // as the client sent it (may hold a path)
  bool has_filename = false;
  std::string content_type;  // the part's Content-Type, empty when absent

  // The first header of that name (case-insensitive), empty when absent.
  std::string_view Header(std::string_view name) const;
};

// Each callback may be empty. A callback's error stops the parser and is
// returned unchanged by the Feed that called it. Data views are valid only
// during the call.
struct MultipartCallbacks {
  std::function<Status(const MultipartPart&)> on_part = nullptr;  // a part's headers are complete
  std::function<Status(std::string_view)> on_data = nullptr;      // the next piece of its data
  std::function<Status()> on_part_end = nullptr;                  // its delimiter has been seen
};

struct MultipartLimits {
  size_t max_header_bytes = 16 * 1024;   // one part's header block
  size_t max_parts = 1000;
  size_t max_preamble_bytes = 64 * 1024;
};

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartCallbacks callbacks, MultipartLimits limits = {});
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Parses the next chunk of the body. Malformed input fails with
  // kMalformedMultipart, a limit with kMultipartLimit; after any error every
  // later call returns the same error. Bytes after the close delimiter (the
  // epilogue) are ignored.
  Status Feed(std::string_view chunk);
  // Declares the end of the body: fails with kMalformedMultipart unless the
  // close delimiter has been seen.
  Status Finish();

  bool Done() const { return state_ == State::kEpilogue; }
  // Bytes held back between calls; stays bounded whatever the part sizes.
  size_t Buffered() const { return buf_.size(); }

 private:
  enum class State { kPreamble, kPadding, kHeaders, kBody, kEpilogue, kFailed };

  Status fail(Error e);
  Status scan();               // preamble or body: up to the next delimiter
  Status padding();
  Status headers();
  Status parseHeaderBlock(std::string_view block);
  Status emit(size_t from, size_t to);

  // Constant after construction.
  const std::string delimiter_;  // CRLF "--" boundary
  const MultipartCallbacks callbacks_;
  const MultipartLimits limits_;

  State state_ = State::kPreamble;
  std::string buf_;   // unconsumed input; buf_[pos_..] is still to be parsed
  size_t pos_ = 0;
  size_t preamble_bytes_ = 0;
  size_t parts_ = 0;
  bool from_preamble_ = false;  // the delimiter being read ends the preamble
  Error error_{kMalformedMultipart};
};

}  // namespace orvanta::http
