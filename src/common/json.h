// JSON text in the web-safe compact form every answer and the profile metadata
// use: no white space, UTF-8 verbatim (invalid bytes become U+FFFD), and
// <, >, &, U+2028, U+2029 written as \u escapes so that the text is safe to
// embed in HTML and JavaScript. Plain nlohmann::json objects come out with
// their keys in ascending byte order, ordered_json in insertion order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvanta {

std::string EscapeHTMLInJSON(const std::string& text);

template <class Json>
std::string MarshalJSON(const Json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace orvanta
