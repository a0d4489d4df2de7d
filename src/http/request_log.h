// The text of the request log: one line per request with the time, status,
// latency, client address, method and path, in the layout of gin's logger:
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

// A duration as Go prints one: "850ns", "12.5µs", "1.234567ms", "2.5s", "1m2s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

// The text in double quotes with Go's escapes (\", \\, \n, \t, \xNN for other
// control bytes), so that no path can break the line.
std::string QuoteGo(std::string_view text);

}  // namespace orvanta::http
