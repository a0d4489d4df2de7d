// The text rules of request targets: percent-decoding, query parsing, path
// cleaning and escaping, in the forms that browsers send and accept.
// Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta::http {

inline constexpr ErrorCode kInvalidEscape{"invalid URL escape"};
inline constexpr ErrorCode kInvalidTarget{"invalid request target"};

// Decodes every %XX; '+' stays '+'. Fails with kInvalidEscape on a '%' that is
// not followed by two hex digits.
Result<std::string> PathUnescape(std::string_view text);
// Like PathUnescape, but '+' becomes a space (form and query encoding).
Result<std::string> QueryUnescape(std::string_view text);

struct QueryParam {
  std::string key;
  std::string value;
};
// The pairs of a raw query in their order. Pairs that cannot be decoded, or
// whose key holds a ';', are dropped; "a" alone is the pair ("a", "").
std::vector<QueryParam> ParseQuery(std::string_view raw_query);

// A request target split into its decoded path and its raw query.
struct Target {
  std::string path;       // percent-decoded, starts with '/' (or is "*")
  std::string raw_path;   // as received
  std::string raw_query;  // after '?', still encoded; empty when absent
};
// Accepts the origin form ("/p?q"), the absolute form ("http://host/p?q") and
// "*". Fails with kInvalidTarget or kInvalidEscape.
Result<Target> ParseTarget(std::string_view target);

// The path with every byte escaped that may not stand in a URL path (only
// unreserved characters and "/:@&=+$,;" stay as they are).
std::string EscapePath(std::string_view path);

// The shortest equivalent of a slash-separated path: repeated slashes become
// one, "." segments go, ".." segments remove the segment before them (never
// climbing above the root of a rooted path). "" becomes ".".
std::string CleanPath(std::string_view path);

// True when a segment of the path, split at '/' or '\\', is "..".
bool ContainsDotDot(std::string_view path);

}  // namespace orvanta::http
