/*
 * Turns one finished request into a line of text, and offers the duration and quoting steps as
 * functions of their own. The helpers append to a string the caller owns, so FormatRequestLog
 * builds nearly the whole line in one buffer. Numbers go through appendNumber, durations through
 * appendFixed on top of it, and columns through appendPadded. The formatted local time is the only
 * state kept between calls, and it is held per thread.
 */
#include "http/request_log.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "common/encoding.h"

namespace orvanta::http {
namespace {

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so the conversion can't run
  // out of room and `ec` needs no check.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// Appends `whole` and the fraction `frac` of `digits` digits, its trailing
// zeros dropped.
void appendFixed(std::string& out, uint64_t whole, uint64_t frac, int digits) {
  appendNumber(out, whole);
  if (frac == 0) return;
  // Filled from the right so that leading zeros survive: whole 1, frac 50, digits 3 gives "050",
  // then "05" after trimming, so "1.05". The buffer limits `digits` to 9.
  char f[9];
  for (int i = digits - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = digits;
  while (n > 0 && f[n - 1] == '0') --n;
  out += '.';
  out.append(f, static_cast<size_t>(n));
}

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  if (ns < 0) out += '-';
  // Negating the smallest int64_t would overflow, so one is added before the negation and put back
  // in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) {
    appendNumber(out, u);
    out += "ns";
    return;
  }
  if (u < 1000000) {
    appendFixed(out, u / 1000, u % 1000, 3);
    out += "µs";
    return;
  }
  if (u < 1000000000) {
    appendFixed(out, u / 1000000, u % 1000000, 6);
    out += "ms";
    return;
  }
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  if (secs >= 3600) {
    appendNumber(out, secs / 3600);
    out += 'h';
  }
  // Also true whenever hours were written, so zero minutes still appear: 3600 s gives "1h0m0s",
  // 3725 s gives "1h2m5s".
  if (secs >= 60) {
    appendNumber(out, (secs / 60) % 60);
    out += 'm';
  }
  appendFixed(out, secs % 60, frac, 9);
  out += 's';
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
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
      if (size_t n = UTF8SequenceLength(text.substr(i)); n > 0) {
        out.append(text.substr(i, n));
        // The loop's own increment steps over the last byte of the sequence.
        i += n - 1;
        continue;
      }
    }
    // Bytes from 0x80 up get here only when no sequence length was found for them; they are
    // escaped one at a time, and the scan resumes at the next byte.
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The columns of the line: `text` padded with spaces to `width` characters
// (UTF-8 sequences count as one), on the left or on the right.
void appendPadded(std::string& out, std::string_view text, size_t width, bool right) {
  size_t chars = 0;
  // Continuation bytes (10xxxxxx) are not counted: "12.5µs" is 7 bytes but 6 characters, so a
  // width of 13 adds 7 spaces. Longer text is written whole and pushes the later columns right.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const size_t pad = chars < width ? width - chars : 0;
  if (right) out.append(pad, ' ');
  out.append(text);
  if (!right) out.append(pad, ' ');
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

std::string QuoteLogText(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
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
  // Written in place, column by column: a line per request is made often.
  std::string out;
  out.reserve(prefix.size() + time_text.size() + 64 + e.path.size() + e.raw_query.size());
  out.append(prefix);
  out += ' ';
  out += time_text;
  out += " | ";
  char status[16];
  auto [status_end, ec] = std::to_chars(status, status + sizeof status, e.status);
  appendPadded(out, std::string_view(status, static_cast<size_t>(status_end - status)), 3, true);
  out += " | ";
  // Built apart from the line because right alignment needs its length before the padding is
  // written.
  std::string duration;
  appendDuration(duration, latency);
  appendPadded(out, duration, 13, true);
  out += " | ";
  appendPadded(out, e.client_ip, 15, true);
  out += " | ";
  appendPadded(out, e.method, 7, false);
  out += ' ';
  if (e.raw_query.empty()) {
    appendQuoted(out, e.path);
  } else {
    // Joined before quoting, so that one pair of quotes encloses both and the query is escaped
    // too.
    std::string path(e.path);
    path += '?';
    path += e.raw_query;
    appendQuoted(out, path);
  }
  return out;
}

}  // namespace orvanta::http
