/*
 * Splits request targets and queries, decodes their parts, and normalizes or escapes paths. One
 * decoder serves paths and queries, differing only in whether '+' becomes a space. Splitting comes
 * before decoding: ParseTarget cuts at '?' and ParseQuery at '&' and '=' while the text is still
 * encoded, so an encoded separator such as %26 stays data. CleanPath and ContainsDotDot compare
 * literal characters, so to them "%2e%2e" is an ordinary segment until it has been decoded.
 */
#include "http/url.h"

#include <array>

namespace orvanta::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 = 2 fails here, while
      // "%41" passes and yields 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return Fail(kInvalidEscape);
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail(kInvalidEscape);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Characters that stay unescaped in a path: RFC 3986 unreserved ones plus the
// reserved ones that only carry meaning inside a segment.
constexpr std::array<bool, 256> kPathSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-_.~/:@&=+$,;")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }
Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

std::vector<QueryParam> ParseQuery(std::string_view raw) {
  std::vector<QueryParam> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Advancing before the checks below lets each continue move on to the next pair.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ';' in the value drops the pair as well, but an encoded %3B passes, since this looks at
    // the raw text.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates, so "a=b=c" gives the value "b=c".
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

Result<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", "*", ""};
  std::string_view rest = target;
  if (rest.empty()) return Fail(kInvalidTarget);
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return Fail(kInvalidTarget);
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(kInvalidTarget);
  }
  Target t;
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
  t.raw_path = std::string(raw_path);
  t.path = TRY(PathUnescape(raw_path));
  return t;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the table, so text that is already escaped gets escaped again: "%20" becomes
    // "%2520".
    if (kPathSafe[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The position size + 1 marks the end, because a position equal to size still stands for the
  // empty segment after a trailing slash.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." can't be cancelled by another: "a/../../b" becomes "../b", while the rooted
      // "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  // Runs one step past the last character so that a final segment with no separator after it is
  // compared too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace orvanta::http
