#include "http/request_log.h"

#include <ctime>

#include <fmt/format.h>

namespace orvanta::http {
namespace {

// The fraction of `v` in units of 10^-digits, trailing zeros dropped.
std::string fixed(int64_t whole, int64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(static_cast<int64_t>(u / 1000), static_cast<int64_t>(u % 1000), 3) + "µs";
  if (u < 1000000000) {
    return sign + fixed(static_cast<int64_t>(u / 1000000), static_cast<int64_t>(u % 1000000), 6) + "ms";
  }
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
  out += fixed(static_cast<int64_t>(secs % 60), static_cast<int64_t>(frac), 9) + "s";
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing beyond U+10FFFF), 0 when there is none.
size_t utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(1);
  if (c == 0xE0 && second < 0xA0) return 0;  // overlong
  if (c == 0xED && second > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;  // overlong
  if (c == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

std::string QuoteLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLength(text.substr(i)); n > 0) {
        out.append(text.substr(i, n));
        i += n - 1;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string FormatRequestLog(std::string_view prefix, const RequestLogEntry& e) {
  // The local time text changes once a second; localtime_r takes a global
  // lock, so each thread formats it once per second.
  thread_local std::time_t last = -1;
  thread_local std::string time_text;
  std::time_t t = std::chrono::system_clock::to_time_t(e.time);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    last = t;
    time_text = fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  auto latency = e.latency;
  // Beyond a minute the fraction is noise.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string path(e.path);
  if (!e.raw_query.empty()) {
    path += '?';
    path += e.raw_query;
  }
  return fmt::format("{} {} | {:3d} | {:>13} | {:>15} | {:<7} {}", prefix, time_text, e.status,
                     FormatDuration(latency), e.client_ip, e.method, QuoteLogText(path));
}

}  // namespace orvanta::http
