// The streaming multipart/form-data parser: well-formed bodies fed whole, at
// every split point and byte by byte; malformed bodies; limits; callback
// errors; and a 300 MB part that must pass in bounded memory.
#include "http/multipart.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvanta::http {
namespace {

using ::testing::HasSubstr;

// Records the parser's events as text: "[name|filename|type]data;" per part,
// with the data of a part joined whatever pieces it came in.
struct Recorder {
  // Finished parts only: text is added to it at on_part and on_part_end, so two runs can be
  // compared as one string.
  std::string events;
  // Data of the open part, held until on_part_end. This is why the recorded text doesn't depend on
  // how the parser cuts the data up.
  std::string current;
  // Checks the order of events: on_part must not come while a part is open, and on_data and
  // on_part_end must not come while none is.
  bool in_part = false;

  // The callbacks capture `this`, so the Recorder must stay at its address and outlive the parser
  // that holds them. They check with EXPECT_, since ASSERT_ needs a function that returns void and
  // these return a Status.
  MultipartCallbacks callbacks() {
    return {
        .on_part =
            [this](const MultipartPart& p) {
              EXPECT_FALSE(in_part);
              in_part = true;
              // "-" stands for an absent filename, which keeps it apart from a filename that is
              // present but empty.
              events += "[" + p.name + "|" + (p.has_filename ? p.filename : "-") + "|" + p.content_type + "]";
              return Status{};
            },
        .on_data =
            [this](std::string_view d) {
              EXPECT_TRUE(in_part);
              // A part without data must show as no on_data call at all, not as a call with an
              // empty piece.
              EXPECT_FALSE(d.empty());
              current += d;
              return Status{};
            },
        .on_part_end =
            [this] {
              EXPECT_TRUE(in_part);
              in_part = false;
              events += current + ";";
              current.clear();
              return Status{};
            },
    };
  }
};

// Parses `body` split into pieces at the given offsets.
Result<std::string> parse(std::string_view body, const std::vector<size_t>& cuts, MultipartLimits limits = {}) {
  // Declared before the parser, so it is destroyed after it and the callbacks never outlive what
  // they point to.
  Recorder rec;
  MultipartParser parser("B", rec.callbacks(), limits);
  size_t from = 0;
  for (size_t cut : cuts) {
    TRY(parser.Feed(body.substr(from, cut - from)));
    from = cut;
  }
  TRY(parser.Feed(body.substr(from)));
  TRY(parser.Finish());
  return rec.events;
}

// Gives the header line without its CRLF: the cases append "\r\n\r\n", which ends the line and the
// header block. The name is not escaped.
std::string cd(std::string_view name) { return "Content-Disposition: form-data; name=\"" + std::string(name) + "\""; }

struct WellFormed {
  std::string_view name;
  std::string body;
  std::string events;
};

// Shared by the whole-body test and the split test, so a case added here runs through both.
const std::vector<WellFormed>& wellFormed() {
  // The binary case passes the length 6 to std::string because its literal starts with a NUL, and
  // without the length the string would come out empty. In the boundary-like case, "--Bx" and
  // "--B-x" stay data because neither padding with a CRLF nor "--" follows the boundary.
  static const std::vector<WellFormed> cases = {
      {"two parts", "--B\r\n" + cd("a") + "\r\n\r\none\r\n--B\r\n" + cd("b") + "\r\n\r\ntwo\r\n--B--\r\n",
       "[a|-|]one;[b|-|]two;"},
      {"preamble and epilogue",
       "This is the preamble.\r\n--B not a boundary\r\n--B\r\n" + cd("a") + "\r\n\r\nx\r\n--B--\r\nepilogue --B\r\n",
       "[a|-|]x;"},
      {"transport padding", "--B \t\r\n" + cd("a") + "\r\n\r\nx\r\n--B\t\r\n" + cd("b") + "\r\n\r\ny\r\n--B--  \r\n",
       "[a|-|]x;[b|-|]y;"},
      {"boundary-like data",
       "--B\r\n" + cd("a") + "\r\n\r\n\r\n--Bx\r\n--B-x\r\n-B\r\n--C--B\r\n\r\n--Bb\r\n--B--",
       "[a|-|]\r\n--Bx\r\n--B-x\r\n-B\r\n--C--B\r\n\r\n--Bb;"},
      {"line breaks inside and at the end", "--B\r\n" + cd("a") + "\r\n\r\nl1\r\nl2\r\n\r\n\r\n--B--\r\n",
       "[a|-|]l1\r\nl2\r\n\r\n;"},
      {"empty part and a part without headers", "--B\r\n" + cd("e") + "\r\n\r\n\r\n--B\r\n\r\nraw\r\n--B--\r\n",
       "[e|-|];[|-|]raw;"},
      {"no parts", "--B--\r\n", ""},
      {"file part headers",
       "--B\r\nContent-Disposition: form-data; name=\"file\";\r\n filename=\"C:\\dir\\a \\\"q\\\".jpg\"\r\n"
       "Content-Type: image/jpeg\r\n\r\nJPEG\r\n--B--",
       "[file|C:\\dir\\a \"q\".jpg|image/jpeg]JPEG;"},
      {"extended file name", "--B\r\nContent-Disposition: form-data; name=f; filename=\"x.txt\"; "
                             "filename*=UTF-8''%e2%82%ac%20rates.txt\r\n\r\n1\r\n--B--",
       "[f|€ rates.txt|]1;"},
      {"binary data with NUL and CR", "--B\r\n\r\n" + std::string("\0\r\r\n\xff-", 6) + "\r\n--B--",
       "[|-|]" + std::string("\0\r\r\n\xff-", 6) + ";"},
  };
  return cases;
}

TEST(MultipartParser, WellFormedBodiesWhole) {
  for (const auto& c : wellFormed()) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.body, {});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.events);
  }
}

TEST(MultipartParser, SplitsAtEveryOffsetGiveTheSameParts) {
  for (const auto& c : wellFormed()) {
    SCOPED_TRACE(c.name);
    // Both ends are included, so the first and last rounds also feed an empty piece before or
    // after the whole body.
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      auto got = parse(c.body, {cut});
      ASSERT_TRUE(got) << "cut at " << cut << ": " << got.error().text();
      ASSERT_EQ(*got, c.events) << "cut at " << cut;
    }
    std::vector<size_t> every;
    // Cuts at 1 to size-1 make every piece one byte long: the 7 bytes of "--B--\r\n" get cuts 1 to
    // 6, hence seven pieces.
    for (size_t i = 1; i < c.body.size(); ++i) every.push_back(i);
    auto bytewise = parse(c.body, every);
    ASSERT_TRUE(bytewise) << bytewise.error().text();
    EXPECT_EQ(*bytewise, c.events);
  }
}

TEST(MultipartParser, MalformedBodiesFailClearly) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;
  };
  // The same text can fail or pass by its place: "--B x" is an error once a part has begun, but in
  // the preamble it is skipped, and that body fails only because no real boundary follows. A line
  // ending in a bare LF doesn't count as a boundary line either.
  const Case cases[] = {
      {"no boundary at all", "just text\r\n", "malformed multipart body: unexpected end of body"},
      {"empty body", "", "malformed multipart body: unexpected end of body"},
      {"truncated part", "--B\r\n" + cd("a") + "\r\n\r\nhalf", "malformed multipart body: unexpected end of body"},
      {"truncated headers", "--B\r\n" + cd("a") + "\r\n", "malformed multipart body: unexpected end of body"},
      {"text after a boundary", "--B\r\n\r\nx\r\n--B x\r\n\r\n\r\n--B--",
       "malformed multipart body: unexpected text after boundary"},
      {"bare CR after a boundary", "--B\r\n\r\nx\r\n--B\rX", "malformed multipart body: unexpected text after boundary"},
      {"only lookalikes in the preamble", "--B x\r\n--B\rX\r\n", "malformed multipart body: unexpected end of body"},
      {"header without a colon", "--B\r\nno colon here\r\n\r\nx\r\n--B--",
       "malformed multipart body: malformed part header line"},
      {"continuation before any header", "--B\r\n folded\r\n\r\nx\r\n--B--",
       "malformed multipart body: malformed part header line"},
      {"LF-only line ends", "--B\n" + cd("a") + "\n\nx\n--B--\n", "malformed multipart body: unexpected end of body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.body, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kMalformedMultipart));
    // Compares the full text as well as the code, so rewording a parser message means changing
    // this table.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(MultipartParser, LimitsHoldWhateverTheChunking) {
  MultipartLimits limits;
  limits.max_header_bytes = 64;
  limits.max_parts = 2;
  limits.max_preamble_bytes = 16;
  struct Case {
    std::string_view name;
    std::string body;
  };
  // Each body breaks one limit. The unterminated header block must report the limit and not an
  // unexpected end, so the size has to be checked before the end of the block is seen.
  const Case cases[] = {
      {"header block too large", "--B\r\nX-Long: " + std::string(100, 'h') + "\r\n\r\nx\r\n--B--"},
      {"unterminated header block", "--B\r\nX-Long: " + std::string(100, 'h')},
      {"too many parts", "--B\r\n\r\n1\r\n--B\r\n\r\n2\r\n--B\r\n\r\n3\r\n--B--"},
      {"preamble too large", std::string(40, 'p') + "\r\n--B--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty first piece, a cut just past the first boundary line, and one in the middle.
    for (size_t cut : {size_t{0}, size_t{7}, c.body.size() / 2}) {
      auto got = parse(c.body, {cut}, limits);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kMultipartLimit)) << got.error().text();
    }
  }
  // Exactly max_parts parts are still accepted; only the third one fails above.
  EXPECT_TRUE(parse("--B\r\n\r\n1\r\n--B\r\n\r\n2\r\n--B--", {}, limits));
}

// A header block of exactly the limit (its last CRLF included) passes, one
// byte more fails, wherever the body is cut, including inside the CRLF CRLF
// that ends the block.
TEST(MultipartParser, AHeaderBlockAtTheLimitWhateverTheChunking) {
  MultipartLimits limits;
  limits.max_header_bytes = 64;
  auto body = [](size_t fill) { return "--B\r\nX-Fill: " + std::string(fill, 'f') + "\r\n\r\nx\r\n--B--"; };
  // "X-Fill: \r\n" takes 10 bytes, so 54 fill bytes make a block of 64 and 55 make 65. The CRLF of
  // the blank line is not counted.
  const std::string fits = body(64 - std::string_view("X-Fill: \r\n").size());
  const std::string over = body(65 - std::string_view("X-Fill: \r\n").size());
  for (size_t cut = 0; cut <= fits.size(); ++cut) {
    auto got = parse(fits, {cut}, limits);
    ASSERT_TRUE(got) << "cut at " << cut << ": " << got.error().text();
    EXPECT_EQ(*got, "[|-|]x;") << "cut at " << cut;
  }
  for (size_t cut = 0; cut <= over.size(); ++cut) {
    auto got = parse(over, {cut}, limits);
    ASSERT_FALSE(got) << "cut at " << cut;
    EXPECT_TRUE(got.error().is(kMultipartLimit)) << "cut at " << cut << ": " << got.error().text();
  }
}

TEST(MultipartParser, ACallbacksErrorStopsParsing) {
  const ErrorCode kDiskFull{"disk full"};
  int parts = 0;
  // on_part_end is left unset: on_data fails on the first part's data, before that part can end.
  MultipartParser parser("B", {.on_part = [&](const MultipartPart&) { ++parts; return Status{}; },
                               .on_data = [&](std::string_view) -> Status { return Fail(kDiskFull); }});
  auto st = parser.Feed("--B\r\n\r\nsome data\r\n--B\r\n\r\nmore\r\n--B--");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDiskFull));
  // The second part lies in the same Feed, so a count of 1 shows that parsing stopped at the error
  // and didn't run on through the input.
  EXPECT_EQ(parts, 1);
  // The error sticks: later calls fail too, and Feed repeats the callback's own error instead of
  // parsing the new bytes.
  auto again = parser.Feed("more");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kDiskFull));
  EXPECT_FALSE(parser.Finish());
}

TEST(MultipartParser, A300MBPartStreamsInBoundedMemory) {
  constexpr uint64_t kSize = 300ull * 1000 * 1000;
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // ru_maxrss is a peak that doesn't go down, so the difference taken at the end is how far the
  // peak rose during this test. Linux gives it in kilobytes.
  auto maxrss_kb = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long rss_before = maxrss_kb();

  // The hash depends on byte order, so it catches swapped or altered data that a byte count would
  // miss. It must start from the same value as sent_hash and be updated the same way.
  uint64_t received = 0, received_hash = 1469598103934665603ull;
  size_t max_buffered = 0;
  MultipartParser parser(boundary, {
      .on_part = [&](const MultipartPart& p) {
        EXPECT_EQ(p.filename, "big.bin");
        return Status{};
      },
      .on_data = [&](std::string_view d) {
        received += d.size();
        for (unsigned char c : d) received_hash = (received_hash ^ c) * 1099511628211ull;
        return Status{};
      },
  });
  auto feed = [&](std::string_view bytes) {
    ASSERT_TRUE(parser.Feed(bytes));
    // Sampled after each Feed, so it measures what the parser keeps between calls.
    max_buffered = std::max(max_buffered, parser.Buffered());
  };
  feed("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n");

  // Pseudo-random data, with text that looks like the delimiter now and then,
  // sent in chunks of changing sizes.
  uint64_t state = 88172645463325252ull, sent = 0, sent_hash = 1469598103934665603ull;
  // A full delimiter with one wrong byte after it: the parser can't tell it is data until it sees
  // the X.
  const std::string lookalike = "\r\n--" + boundary + "X";
  std::string chunk;
  while (sent < kSize) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Between 1 and 262144 bytes, cut down to what is left, so the loop always advances and the
    // total is exactly kSize.
    size_t n = std::min<uint64_t>(1 + state % (256 * 1024), kSize - sent);
    chunk.resize(n);
    uint64_t x = state;
    for (size_t i = 0; i < n; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the top byte because the low bits of such a multiply-and-add generator repeat after
      // short periods.
      chunk[i] = static_cast<char>(x >> 56);
    }
    // Replaces as many bytes as it inserts, so the chunk keeps its size n; the length check makes
    // sure it fits in the second half. It has to come before the hashing below, which must cover
    // the bytes really sent.
    if (n > lookalike.size() * 2) chunk.replace(n / 2, lookalike.size(), lookalike);
    for (unsigned char c : chunk) sent_hash = (sent_hash ^ c) * 1099511628211ull;
    sent += n;
    feed(chunk);
  }
  // The leading CRLF belongs to the delimiter, not to the data, so it is not in `sent` and must
  // not show up in `received`.
  feed("\r\n--" + boundary + "--\r\n");
  ASSERT_TRUE(parser.Finish());
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(received_hash, sent_hash);
  // Held back: at most one chunk plus a delimiter's length.
  EXPECT_LE(max_buffered, 256 * 1024 + lookalike.size() + 2);
  // 64 MB expressed in kilobytes, far below the 300 MB sent, so collecting the part in memory
  // would fail here.
  EXPECT_LT(maxrss_kb() - rss_before, 64 * 1024);
}

TEST(MediaType, ParsesParametersAndBoundaries) {
  struct Case {
    std::string_view name, value;
    bool ok;
    // For a case that must fail, this holds which error is expected: "missing" for
    // kMissingBoundary, "not" for kNotMultipart. A quoted empty boundary is missing, while
    // `boundary=` with nothing after it makes the whole value not multipart.
    std::string_view boundary;
  };
  const Case cases[] = {
      {"plain", "multipart/form-data; boundary=abc", true, "abc"},
      {"quoted with specials", R"(multipart/form-data; boundary="a b;c=d")", true, "a b;c=d"},
      {"case of type and key", "Multipart/Form-Data; BOUNDARY=X1", true, "X1"},
      {"trailing semicolon", "multipart/form-data; boundary=x;", true, "x"},
      {"another type", "text/plain; boundary=x", false, "not"},
      {"mixed is not a form", "multipart/mixed; boundary=x", false, "not"},
      {"no boundary", "multipart/form-data", false, "missing"},
      {"empty boundary", R"(multipart/form-data; boundary="")", false, "missing"},
      {"boundary without a value", "multipart/form-data; boundary=", false, "not"},
      {"duplicate parameter", "multipart/form-data; boundary=a; boundary=b", false, "not"},
      {"empty", "", false, "not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MultipartBoundary(c.value);
    ASSERT_EQ(b.has_value(), c.ok) << (b ? *b : b.error().text());
    if (c.ok) {
      EXPECT_EQ(*b, c.boundary);
    } else {
      EXPECT_TRUE(b.error().is(c.boundary == "missing" ? kMissingBoundary : kNotMultipart));
    }
  }
  // Numbered pieces are joined in order under the plain key: "a" and "b.txt" become filename
  // "ab.txt".
  auto mt = ParseMediaType(R"(form-data; name="f"; filename*0="a"; filename*1="b.txt")");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->params.at("filename"), "ab.txt");
  EXPECT_THAT(MultipartBoundary("text/plain").error().text(), HasSubstr("isn't multipart/form-data"));
}

}  // namespace
}  // namespace orvanta::http
