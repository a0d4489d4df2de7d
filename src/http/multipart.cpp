/*
 * Parses multipart bodies piece by piece, along with the media type syntax that their headers
 * share. Feed appends each chunk to buf_ and runs the step for the current state: scan finds a
 * delimiter, padding finishes its line, headers reads the part's header block, and scan then
 * passes on the data up to the next delimiter. pos_ marks how much of buf_ is used up; a step that
 * lacks input leaves it and the state alone, which ends the loop. For each part the callbacks run
 * as on_part, on_data any number of times, then on_part_end. Finish must follow the last chunk,
 * since only it notices a body cut short.
 */
#include "http/multipart.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/strings.h"
#include "http/url.h"

namespace orvanta::http {
namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isTSpecial(char c) { return kTSpecials.find(c) != std::string_view::npos; }
// Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
// (above 0x7f).
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the longest run of token characters.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted-string. A backslash escapes only a tspecial, so that
// unescaped Windows paths ("C:\dir\a.txt") keep their backslashes.
std::optional<std::string> consumeValue(std::string_view& s) {
  // On success `s` is left just after the value, past the closing quote if there was one. A quoted
  // value that meets a line break or has no closing quote gives none.
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// An RFC 2231 extended value: charset'language'percent-encoded.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, q1));
  // Other charsets are refused because nothing here converts them; the language between the two
  // quotes is ignored.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto decoded = PathUnescape(v.substr(q2 + 1));
  if (!decoded) return std::nullopt;
  return *decoded;
}

Error malformed(std::string_view detail) {
  return Error(kMalformedMultipart, fmt::format("{}: {}", kMalformedMultipart.text, detail));
}

Error limit(std::string_view detail) {
  return Error(kMultipartLimit, fmt::format("{}: {}", kMultipartLimit.text, detail));
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  mt.type = AsciiLower(trim(base));
  {
    std::string_view s = mt.type;
    // The subtype is optional, as Content-Disposition values such as "form-data" go through here
    // too; "a/" and "a/b/c" fail.
    if (consumeToken(s).empty()) return Fail(kInvalidMediaType);
    if (!s.empty()) {
      if (s.front() != '/') return Fail(kInvalidMediaType);
      s.remove_prefix(1);
      if (consumeToken(s).empty() || !s.empty()) return Fail(kInvalidMediaType);
    }
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  // Parameters with a '*' in their name, by base name.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> extended;
  while (!(rest = trimLeft(rest)).empty()) {
    std::string_view before = rest;
    if (rest.front() != ';') return Fail(kInvalidMediaType);
    rest = trimLeft(rest.substr(1));
    std::string key = AsciiLower(consumeToken(rest));
    if (key.empty()) {
      if (trim(before) == ";") break;  // a trailing semicolon is tolerated
      return Fail(kInvalidMediaType);
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Fail(kInvalidMediaType);
    rest = trimLeft(rest.substr(1));
    auto v = consumeValue(rest);
    if (!v) return Fail(kInvalidMediaType);
    // "filename*0" is kept under the base name "filename" with its full key, so that its pieces
    // can be joined once all parameters are read, in whatever order they came.
    auto& target = key.find('*') == std::string::npos ? mt.params : extended[key.substr(0, key.find('*'))];
    auto [it, inserted] = target.emplace(key, *v);
    // A repeated name is accepted only with the same value.
    if (!inserted && it->second != *v) return Fail(kInvalidMediaType);  // duplicate name
  }
  for (auto& [base_name, pieces] : extended) {
    // A single "name*" value takes precedence over numbered pieces and replaces a plain "name"; if
    // it cannot be decoded, the plain one stays.
    if (auto it = pieces.find(base_name + "*"); it != pieces.end()) {
      if (auto d = decodeExtended(it->second)) mt.params[base_name] = *d;
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are joined from 0 up to the first missing number: with *0, *1 and *3, the last is
    // ignored. Each may be plain ("name*0") or percent-encoded ("name*0*").
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", base_name, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        joined += it->second;
        any = true;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      // Only the first piece carries the charset and language prefix.
      if (n == 0) {
        if (auto d = decodeExtended(it->second)) joined += *d;
      } else if (auto d = PathUnescape(it->second)) {
        joined += *d;
      }
    }
    if (any) mt.params[base_name] = joined;
  }
  return mt;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return Fail(kNotMultipart);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return Fail(kMissingBoundary);
  return it->second;
}

// The first header of that name counts, in any letter case. An absent header and an empty one both
// give an empty view, which points into this part.
std::string_view MultipartPart::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartCallbacks callbacks, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), callbacks_(std::move(callbacks)), limits_(limits) {
  // The first delimiter may open the body without a CRLF before it; a virtual
  // CRLF lets one scan handle both places.
  buf_ = "\r\n";
}

// Makes the error final: each later Feed or Finish returns it again. Errors returned by callbacks
// end up here as well.
Status MultipartParser::fail(Error e) {
  state_ = State::kFailed;
  error_ = e;
  buf_.clear();
  pos_ = 0;
  return Fail(std::move(e));
}

Status MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::kFailed) return Fail(error_);
  if (state_ == State::kEpilogue) return {};
  buf_.append(chunk);
  while (true) {
    State before = state_;
    size_t pos_before = pos_;
    Status st;
    switch (state_) {
      case State::kPreamble:
      case State::kBody: st = scan(); break;
      case State::kPadding: st = padding(); break;
      case State::kHeaders: st = headers(); break;
      case State::kEpilogue:
        buf_.clear();
        pos_ = 0;
        return {};
      case State::kFailed: return Fail(error_);
    }
    if (!st) return fail(st.error());
    // Either change counts as progress: padding can return to the preamble without moving pos_,
    // and scan can hand out data without leaving its state.
    if (state_ == before && pos_ == pos_before) break;  // needs more input
  }
  // Offsets are relative to buf_, so dropping the used bytes must go with resetting pos_. What
  // stays is the undecided tail that the next chunk completes.
  buf_.erase(0, pos_);
  pos_ = 0;
  return {};
}

Status MultipartParser::Finish() {
  if (state_ == State::kFailed) return Fail(error_);
  if (state_ == State::kEpilogue) return {};
  return fail(malformed("unexpected end of body"));
}

Status MultipartParser::emit(size_t from, size_t to) {
  if (to <= from) return {};
  if (state_ == State::kPreamble) {
    // The virtual CRLF at the start does not count.
    preamble_bytes_ += to - from;
    if (preamble_bytes_ > limits_.max_preamble_bytes + 2) return Fail(limit("preamble too large"));
    return {};
  }
  // The view points into buf_, which Feed later changes, so it is valid only during the call.
  if (callbacks_.on_data) return callbacks_.on_data(std::string_view(buf_).substr(from, to - from));
  return {};
}

// Looks for the next delimiter. A delimiter counts only when what follows is
// "--" (the close delimiter), transport padding or the line's CRLF; anything
// else ("--boundary-x", "--boundaryx") is data that merely looks like one.
Status MultipartParser::scan() {
  const size_t dlen = delimiter_.size();
  size_t from = pos_;
  while (true) {
    size_t p = buf_.find(delimiter_, from);
    if (p == std::string::npos) {
      // A delimiter may begin in the last dlen-1 bytes; hold those back.
      size_t safe = buf_.size() >= dlen ? buf_.size() - dlen + 1 : 0;
      // With boundary "X" the delimiter has 5 bytes, so in a 20-byte buffer safe is 16. Right
      // after a header block pos_ may already be 18, and must not move back.
      safe = std::max(safe, pos_);
      TRY(emit(pos_, safe));
      pos_ = safe;
      return {};
    }
    size_t after = p + dlen;
    // The byte that decides is still to come. Everything before the delimiter goes out, and pos_
    // stays on the delimiter so that the next call finds it again.
    if (after >= buf_.size()) {
      TRY(emit(pos_, p));
      pos_ = p;
      return {};
    }
    char c = buf_[after];
    bool is_close = false;
    if (c == '-') {
      if (after + 1 >= buf_.size()) {
        TRY(emit(pos_, p));
        pos_ = p;
        return {};
      }
      is_close = buf_[after + 1] == '-';
      if (!is_close) {
        // Only the search moves on; pos_ stays, so the lookalike goes out later as ordinary data.
        from = p + 1;
        continue;
      }
    } else if (c != ' ' && c != '\t' && c != '\r') {
      from = p + 1;
      continue;
    }
    // Must come before state_ changes, since emit uses it to tell preamble from part data. The
    // delimiter's own CRLF is not part of the data.
    TRY(emit(pos_, p));
    if (state_ == State::kBody && callbacks_.on_part_end) TRY(callbacks_.on_part_end());
    if (is_close) {
      state_ = State::kEpilogue;
      pos_ = buf_.size();
      return {};
    }
    if (++parts_ > limits_.max_parts) return Fail(limit("too many parts"));
    pos_ = after;
    // Read before state_ is overwritten; padding needs it to judge a line that does not end
    // properly.
    from_preamble_ = state_ == State::kPreamble;
    state_ = State::kPadding;
    return {};
  }
}

Status MultipartParser::padding() {
  while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
  if (pos_ >= buf_.size()) return {};
  bool line_end = buf_[pos_] == '\r';
  if (line_end) {
    // A '\r' at the end of the buffer waits for the next chunk to show whether '\n' follows.
    if (pos_ + 1 >= buf_.size()) return {};
    line_end = buf_[pos_ + 1] == '\n';
  }
  if (!line_end) {
    // In the preamble a line that merely starts like a delimiter is more
    // preamble; between parts it is an error.
    if (!from_preamble_) return Fail(malformed("unexpected text after boundary"));
    // Takes back the count made by scan, as no part began here.
    --parts_;
    state_ = State::kPreamble;
    return {};
  }
  pos_ += 2;
  state_ = State::kHeaders;
  return {};
}

Status MultipartParser::headers() {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  size_t end;
  size_t skip;
  if (rest.starts_with("\r\n")) {
    end = 0;
    skip = 2;
  } else {
    end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // The closing CRLF CRLF may have begun in the last three bytes, and the
      // block it ends (with its last CRLF) may still fit: fail only when it
      // cannot, so that where a chunk ends does not change the outcome.
      if (rest.size() > limits_.max_header_bytes + 1) return Fail(limit("part header too large"));
      return {};
    }
    end += 2;  // keep the last line's CRLF inside the block
    skip = 2;
  }
  if (end > limits_.max_header_bytes) return Fail(limit("part header too large"));
  TRY(parseHeaderBlock(rest.substr(0, end)));
  // For "A: b" and its blank line the block is 6 bytes and the skip 2, so the data starts 8 bytes
  // on.
  pos_ += end + skip;
  state_ = State::kBody;
  return {};
}

Status MultipartParser::parseHeaderBlock(std::string_view block) {
  MultipartPart part;
  while (!block.empty()) {
    // The caller passes whole lines, each with its CRLF and none empty, so eol is always found and
    // line.front() is valid.
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous value.
      if (part.headers.empty()) return Fail(malformed("malformed part header line"));
      std::string& v = part.headers.back().second;
      v += ' ';
      v += trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(malformed("malformed part header line"));
    std::string_view key = line.substr(0, colon);
    for (char c : key) {
      // This also rejects a space between the name and the colon.
      if (!isTokenChar(c)) return Fail(malformed("malformed part header line"));
    }
    part.headers.emplace_back(std::string(key), std::string(trim(line.substr(colon + 1))));
  }
  part.content_type = std::string(part.Header("Content-Type"));
  if (auto disposition = part.Header("Content-Disposition"); !disposition.empty()) {
    // A disposition that does not parse leaves the part without a name instead of failing the
    // body.
    if (auto mt = ParseMediaType(disposition)) {
      if (auto it = mt->params.find("name"); it != mt->params.end()) part.name = it->second;
      if (auto it = mt->params.find("filename"); it != mt->params.end()) {
        part.filename = it->second;
        // Tells an empty filename apart from a missing one.
        part.has_filename = true;
      }
    }
  }
  if (callbacks_.on_part) return callbacks_.on_part(part);
  return {};
}

}  // namespace orvanta::http
