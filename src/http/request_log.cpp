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

std::string FormatGoDuration(std::chrono::nanoseconds d) {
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

std::string QuoteGo(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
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
  std::time_t t = std::chrono::system_clock::to_time_t(e.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto latency = e.latency;
  // Beyond a minute the fraction is noise.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string path(e.path);
  if (!e.raw_query.empty()) {
    path += '?';
    path += e.raw_query;
  }
  return fmt::format("{} {:04}/{:02}/{:02} - {:02}:{:02}:{:02} | {:3d} | {:>13} | {:>15} | {:<7} {}", prefix,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, e.status,
                     FormatGoDuration(latency), e.client_ip, e.method, QuoteGo(path));
}

}  // namespace orvanta::http
