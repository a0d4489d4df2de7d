// JSON helpers shared by every component that reads or writes JSON text:
// - MarshalJSON: the web-safe compact form every answer and the profile
//   metadata use: no white space, UTF-8 verbatim (invalid bytes become
//   U+FFFD), and <, >, &, U+2028, U+2029 written as \u escapes so that the
//   text is safe to embed in HTML and JavaScript. Plain nlohmann::json objects
//   come out with their keys in ascending byte order, ordered_json in
//   insertion order.
// - ParseJSON: reads text from outside with a bound on nesting depth.
// - JSONTypeName: the type names that decoding errors use.
// - JSONScanner: a quick reader for the plain shapes of small texts from
//   clients, for hot paths that fall back on ParseJSON whenever it declines.
// Stateless (a JSONScanner belongs to one caller); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvanta {

std::string EscapeHTMLInJSON(const std::string& text);

template <class Json>
std::string MarshalJSON(const Json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Arrays and objects nest at most this deep in text that ParseJSON accepts.
// The records of the API nest three levels; the bound keeps hostile bodies
// from costing deep recursion in the parser's users.
inline constexpr int kMaxJSONDepth = 32;

inline constexpr ErrorCode kInvalidJSON{"invalid JSON"};

// The deepest nesting of arrays and objects in `text`, counted without
// parsing (brackets inside strings do not count); stops counting past `limit`.
int JSONDepth(std::string_view text, int limit);

// "invalid JSON: <the parser's reason>" for text that does not parse.
Error JSONSyntaxError(std::string_view text);

// Parses `text`; fails with kInvalidJSON ("invalid JSON: <reason>") when it is
// not JSON, and "invalid JSON: nested deeper than 32 levels" beyond maxDepth.
template <class Json = nlohmann::ordered_json>
Result<Json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth) {
  if (JSONDepth(text, maxDepth) > maxDepth) {
    return Fail(Error(kInvalidJSON, "invalid JSON: nested deeper than " + std::to_string(maxDepth) + " levels"));
  }
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(JSONSyntaxError(text));
  return j;
}

// "null", "bool", "number", "string", "array" or "object".
std::string_view JSONTypeName(nlohmann::json::value_t type);
template <class Json>
std::string_view JSONTypeName(const Json& value) {
  return JSONTypeName(value.type());
}

// Reads JSON text token by token without building a document, and answers
// only where its reading is certainly the one nlohmann::json would make:
// strings with no \u escape, no control byte and no byte beyond ASCII, and
// integers without fraction or exponent. Everything else (and every
// malformed text) makes a call return false; the caller then hands the whole
// text to ParseJSON, which gives the exact value or error. White space is
// skipped before each token.
class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text) : text_(text) {}

  // The next token is the punctuation `c` ('{', '}', '[', ']', ':' or ','); consumed when it is.
  bool Consume(char c);
  // Whether the next byte is `c`, consumed or not.
  bool Peek(char c);
  // A string into `out` (replacing its content).
  bool ReadString(std::string& out);
  // An integer in [min, max].
  bool ReadInteger(int64_t min, int64_t max, int64_t& out);
  // Only white space is left.
  bool AtEnd();

 private:
  void skipSpace();

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace orvanta
