/*
 * Finds one sample in a metrics scrape by matching line starts, and parses its value.
 */
#include "support/metrics_text.h"

namespace orvanta::testing {

double MetricSample(const std::string& text, std::string_view series) {
  // The space ends the name: `a` matches neither `a_total` nor `a{x="1"}`.
  const std::string start = std::string(series) + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(start)) return std::stod(std::string(line.substr(start.size())));
    at = end + 1;
  }
  return 0;
}

}  // namespace orvanta::testing
