#include "common/json.h"

#include <cstring>

namespace orvanta {

std::string EscapeHTMLInJSON(const std::string& text) {
  // These characters can only stand inside strings in JSON text, so escaping
  // every occurrence keeps the text valid.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int JSONDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Error JSONSyntaxError(std::string_view text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Error(kInvalidJSON, "invalid JSON: " + std::string(what));
  }
  return Error(kInvalidJSON);
}

std::string_view JSONTypeName(nlohmann::json::value_t type) {
  using T = nlohmann::json::value_t;
  switch (type) {
    case T::null: return "null";
    case T::boolean: return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    case T::string: return "string";
    case T::array: return "array";
    case T::object: return "object";
    default: return "value";
  }
}

void JSONScanner::skipSpace() {
  while (at_ < text_.size()) {
    char c = text_[at_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++at_;
  }
}

bool JSONScanner::Peek(char c) {
  skipSpace();
  return at_ < text_.size() && text_[at_] == c;
}

bool JSONScanner::Consume(char c) {
  if (!Peek(c)) return false;
  ++at_;
  return true;
}

bool JSONScanner::AtEnd() {
  skipSpace();
  return at_ == text_.size();
}

namespace {

// Whether any of the 8 bytes of `word` is a quote, a backslash, a control
// byte or beyond ASCII: the bytes ReadString must look at one by one.
bool hasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  uint64_t below = (word - kOnes * 0x20) & ~word;  // a byte < 0x20 sets its high bit (with no high bit of its own)
  return ((below | word | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'))) & kHighs) != 0;
}

}  // namespace

bool JSONScanner::ReadString(std::string& out) {
  if (!Consume('"')) return false;
  out.clear();
  size_t run = at_;  // the start of the bytes not yet copied
  while (at_ < text_.size()) {
    // Plain stretches go eight bytes at a time.
    while (at_ + 8 <= text_.size()) {
      uint64_t word;
      std::memcpy(&word, text_.data() + at_, sizeof word);
      if (hasSpecialByte(word)) break;
      at_ += 8;
    }
    if (at_ == text_.size()) break;
    auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      out.append(text_.substr(run, at_ - run));
      ++at_;
      return true;
    }
    if (c < 0x20 || c >= 0x80) return false;
    if (c != '\\') {
      ++at_;
      continue;
    }
    out.append(text_.substr(run, at_ - run));
    if (++at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return false;  // \u and invalid escapes
    }
    run = ++at_;
  }
  return false;
}

bool JSONScanner::ReadInteger(int64_t min, int64_t max, int64_t& out) {
  skipSpace();
  bool negative = at_ < text_.size() && text_[at_] == '-';
  size_t digits = at_ + (negative ? 1 : 0);
  size_t end = digits;
  while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
  if (end == digits || (text_[digits] == '0' && end - digits > 1)) return false;
  // A fraction or an exponent makes a number that is not an integer.
  if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
  // Magnitudes up to 2^63 are exact in unsigned arithmetic; longer digit runs are declined.
  if (end - digits > 19) return false;
  uint64_t magnitude = 0;
  for (size_t i = digits; i < end; ++i) magnitude = magnitude * 10 + static_cast<uint64_t>(text_[i] - '0');
  int64_t value;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  if (value < min || value > max) return false;
  out = value;
  at_ = end;
  return true;
}

}  // namespace orvanta
