// multipart/form-data bodies. The input's first line is the Content-Type
// value, its next byte seeds the chunk sizes, the rest is the body. The body
// is parsed twice, whole and in chunks of 1 to 64 bytes: both must report the
// same parts, data and outcome, and the chunked parser must hold back no more
// than one header block or one delimiter between calls.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/multipart.h"

namespace {

using namespace orvanta;

constexpr http::MultipartLimits kLimits{.max_header_bytes = 512, .max_parts = 16, .max_preamble_bytes = 1024};

struct Outcome {
  std::string log;  // what the callbacks saw, with data pieces joined
  int status = 0;   // 0 ok, 1 malformed, 2 limit, 3 other
  bool operator==(const Outcome&) const = default;
};

int statusOf(const Status& st) {
  if (st) return 0;
  if (st.error().is(http::kMalformedMultipart)) return 1;
  if (st.error().is(http::kMultipartLimit)) return 2;
  return 3;
}

Outcome parse(const std::string& boundary, std::string_view body, uint8_t seed) {
  Outcome out;
  http::MultipartParser parser(
      boundary,
      {.on_part =
           [&](const http::MultipartPart& p) {
             out.log += "\n<part name=" + p.name + " filename=" + p.filename +
                        (p.has_filename ? "+" : "-") + " type=" + p.content_type;
             for (const auto& [k, v] : p.headers) out.log += " [" + k + ":" + v + "]";
             out.log += ">";
             return Status{};
           },
       .on_data =
           [&](std::string_view bytes) {
             out.log.append(bytes);
             return Status{};
           },
       .on_part_end =
           [&] {
             out.log += "\n</part>";
             return Status{};
           }},
      kLimits);
  Status st;
  uint32_t state = seed;
  size_t at = 0;
  while (st && at < body.size()) {
    size_t n = body.size();
    if (seed != 0) {
      state = state * 1103515245 + 12345;
      n = 1 + (state >> 16) % 64;
    }
    auto chunk = body.substr(at, n);
    at += chunk.size();
    st = parser.Feed(chunk);
    if (st) FUZZ_CHECK(parser.Buffered() <= kLimits.max_header_bytes + boundary.size() + 8);
  }
  if (st) st = parser.Finish();
  out.status = statusOf(st);
  if (!st) FUZZ_CHECK(statusOf(parser.Feed("x")) == out.status);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::Text(data, size);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= text.size()) return 0;
  auto boundary = http::MultipartBoundary(text.substr(0, nl));
  if (!boundary) return 0;
  uint8_t seed = static_cast<uint8_t>(text[nl + 1]) | 1;
  auto body = text.substr(nl + 2);
  Outcome whole = parse(*boundary, body, 0);
  Outcome chunked = parse(*boundary, body, seed);
  if (whole != chunked) {
    std::fprintf(stderr, "whole (status %d):%s\n---\nchunked (status %d):%s\n", whole.status, whole.log.c_str(),
                 chunked.status, chunked.log.c_str());
  }
  FUZZ_CHECK(whole == chunked);
  return 0;
}
