// The text of the request log: one line per request with the time, status,
// latency, client address, method and path, in fixed-width columns that line
// up in a terminal and split on " | ":
//   [ORVANTA] 2026/12/21 - 08:10:00 | 200 |      1.2034ms |       127.0.0.1 | GET      "/health"
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvanta::http {

struct RequestLogEntry {
  std::chrono::system_clock::time_point time;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip;
  std::string_view method;
  std::string_view path;       // decoded path
  std::string_view raw_query;  // appended after '?' when not empty
};

std::string FormatRequestLog(std::string_view prefix, const RequestLogEntry& e);

// A duration in its largest whole unit with the fraction that remains:
// "850ns", "12.5µs", "1.234567ms", "2.5s", "1m2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The text in double quotes with escapes (\", \\, \n, \r, \t, \xNN for other
// control bytes and for bytes that are not well-formed UTF-8), so that no
// path can break the line or the terminal that shows it.
std::string QuoteLogText(std::string_view text);

}  // namespace orvanta::http
