// Reading a scrape of GET /metrics in tests.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::testing {

// The value of the sample line of `text` that starts with `series`
// ("name{labels}" exactly as exposed, or a bare name), 0 when none does.
double MetricSample(const std::string& text, std::string_view series);

}  // namespace orvanta::testing
