// Static files over real sockets: content types, conditional requests, byte
// ranges, HEAD, the file-sending routine's rules and the static folder's
// refusal to send anything outside its root.
#include "http/static_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_server.h"

namespace orvanta::http {
namespace {

namespace fs = std::filesystem;
using ::orvanta::testing::HttpClient;
using ::orvanta::testing::HttpGet;
using ::orvanta::testing::HttpRequest;
using ::orvanta::testing::HttpResponse;
using ::orvanta::testing::TempDir;
using ::orvanta::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Must name the same second as kMtimeText. HTTP dates carry whole seconds, so a change here also
// means moving the text and the earlier and later dates in ConditionalRequests.
constexpr std::time_t kMtime = 1767323045;  // Fri, 02 Jan 2026 03:04:05 GMT
constexpr std::string_view kMtimeText = "Fri, 02 Jan 2026 03:04:05 GMT";
constexpr std::string_view kSecret = "TOP SECRET";

// Sets access and modification time together with zero nanoseconds, so the file's time equals the
// header text exactly. AT_SYMLINK_NOFOLLOW would stamp a link itself, not its target. A failed
// ASSERT leaves just this helper, so the caller carries on with the failure recorded.
void setMtime(const fs::path& p) {
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The byte at offset i is the last digit of i, so digits(12) is "012345678901" and a slice that
// starts one byte off shows at once. Slices ten apart look alike, which is why the range tests
// compare Content-Range as well.
std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// The front end's layout: web/index.html, web/assets/..., a secret next to
// the served folder and another outside the web folder altogether.
class StaticTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, which therefore gets its own tree and its own server.
  // Files come first, then links, then times, then routes, and the server starts last.
  void SetUp() override {
    web_ = dir_.path() / "web";
    assets_ = web_ / "assets";
    fs::create_directories(assets_ / "sub");
    fs::create_directories(dir_.path() / "outside");
    WriteFile(web_ / "index.html", "<html>index</html>");
    WriteFile(web_ / "content.html", "<html>content</html>");
    WriteFile(web_ / "secret.txt", std::string(kSecret));
    WriteFile(dir_.path() / "outside" / "secret.txt", std::string(kSecret));
    WriteFile(assets_ / "app.js", "console.log(1)");
    WriteFile(assets_ / "digits.txt", digits(1000));
    WriteFile(assets_ / "empty.txt", "");
    WriteFile(assets_ / "index.html", "assets index");
    WriteFile(assets_ / "sub" / "inner.css", "body{}");
    // The links cover an absolute target outside web, a relative climb, a whole folder and a
    // target that stays inside. A relative target is resolved from the link's own folder, so
    // "../secret.txt" in assets means web/secret.txt.
    fs::create_symlink(dir_.path() / "outside" / "secret.txt", assets_ / "link-out.txt");
    fs::create_symlink("../secret.txt", assets_ / "link-up.txt");
    fs::create_symlink(dir_.path() / "outside", assets_ / "dir-out");
    fs::create_symlink("app.js", assets_ / "link-in.js");
    // A blocking open of a pipe for reading waits until somebody writes, and nobody writes to this
    // one. A server that opened it like a plain file would hang instead of answering.
    ASSERT_EQ(mkfifo((assets_ / "pipe").c_str(), 0644), 0);
    // Has to follow the writes, since writing a file resets its modification time. The other files
    // keep the time of the test run, so date checks must stay with these three.
    for (const auto& f : {web_ / "index.html", assets_ / "digits.txt", assets_ / "app.js"}) setMtime(f);

    ServerOptions opts;
    opts.log_fd = -1;
    server_ = std::make_unique<Server>(opts);
    Router& r = server_->Routes();
    r.StaticFile("/", (web_ / "index.html").string());
    r.StaticFile("/content.html", (web_ / "content.html").string());
    // gone.html is never created. The route still matches, so the request ends in this route's 404
    // and does not reach the NoRoute handler, which would answer 200 with the index page.
    r.StaticFile("/gone.html", (web_ / "gone.html").string());
    r.Static("/assets", assets_.string());
    // The lambda owns its copy of the path, because the temporary string it is built from is gone
    // once the statement ends. This handler's index page is what later tests recognise as "fell
    // through to the fallback".
    r.NoRoute([index = (web_ / "index.html").string()](RequestContext& c) { c.File(index); });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number picked comes back as the result and is what the requests must use.
    auto port = server_->Listen("127.0.0.1:0");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that is not listening.
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    server_->Start();
  }

  HttpResponse Get(std::string_view target, const ::orvanta::testing::HeaderList& headers = {}) {
    return HttpGet(port_, target, headers);
  }

  // Members are destroyed in reverse order, so with dir_ declared first the server goes away
  // before the directory it serves from. Keep server_ below dir_.
  TempDir dir_;
  fs::path web_, assets_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(StaticTest, ContentTypeComesFromTheExtension) {
  struct Case {
    std::string_view file, type;
  };
  // Two rows pin down how the extension is read: "a.JPEG" shows that case does not matter, and
  // "a.js.map" that the last extension decides, giving JSON and not JavaScript.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},   {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},           {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},                   {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},                 {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},                 {"a.ico", "image/vnd.microsoft.icon"},
      {"a.woff", "font/woff"},                  {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"},   {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},                 {"a.wasm", "application/wasm"},
      {"a.js.map", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Written while the server is already running, so the folder must be looked up per request and
    // not listed once at start.
    WriteFile(assets_ / c.file, "x");
    HttpResponse res = Get("/assets/" + std::string(c.file));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.body, "x");
  }
  // Unknown extensions: text when the first bytes look like text.
  WriteFile(assets_ / "notes.unknown", "plain words\n");
  // The length is explicit because the data starts with a zero byte, at which a plain C string
  // would end. Three control bytes plus the seven characters of " binary" make 10.
  WriteFile(assets_ / "blob.unknown", std::string("\x00\x01\x02 binary", 10));
  EXPECT_EQ(Get("/assets/notes.unknown").Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/assets/blob.unknown").Header("Content-Type"), "application/octet-stream");
}

TEST_F(StaticTest, StaticFileRoutesAndHead) {
  HttpResponse res = Get("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<html>index</html>");
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("Last-Modified"), kMtimeText);
  EXPECT_EQ(Get("/content.html").body, "<html>content</html>");

  // One client carries both requests. If the server sent body bytes after the HEAD answer, the GET
  // that follows would read them as the start of its own answer.
  HttpClient client(port_);
  HttpResponse head = client.Request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // The length a GET would have: "<html>index</html>" is 6 + 5 + 7 = 18 characters, although no
  // body follows.
  EXPECT_EQ(head.Header("Content-Length"), "18");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.Get("/").body, "<html>index</html>");  // the HEAD left the connection usable

  HttpResponse missing = Get("/gone.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(StaticTest, ConditionalRequests) {
  struct Case {
    std::string_view name, header, value;
    int status;
  };
  // All rows ask for app.js, whose time is kMtime. Equal or later dates give 304, and an
  // unreadable date is ignored, giving 200. The file has no entity tag, so "abc" never matches:
  // If-None-Match then sends the file and If-Match refuses with 412, while "*" matches because the
  // file exists.
  const Case cases[] = {
      {"same time", "If-Modified-Since", kMtimeText, 304},
      {"later", "If-Modified-Since", "Sat, 03 Jan 2026 00:00:00 GMT", 304},
      {"earlier", "If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT", 200},
      {"RFC 850 form", "If-Modified-Since", "Friday, 02-Jan-26 03:04:05 GMT", 304},
      {"asctime form", "If-Modified-Since", "Fri Jan  2 03:04:05 2026", 304},
      {"unreadable date", "If-Modified-Since", "yesterday", 200},
      {"unmodified since later", "If-Unmodified-Since", "Sat, 03 Jan 2026 00:00:00 GMT", 200},
      {"unmodified since earlier", "If-Unmodified-Since", "Thu, 01 Jan 2026 00:00:00 GMT", 412},
      {"no entity tag to match", "If-None-Match", "\"abc\"", 200},
      {"any entity tag", "If-None-Match", "*", 304},
      {"if-match without a tag", "If-Match", "\"abc\"", 412},
      {"if-match any", "If-Match", "*", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Get("/assets/app.js", {{std::string(c.header), std::string(c.value)}});
    EXPECT_EQ(res.status, c.status);
    // A 304 tells the client to use its stored copy, so it has no body and no type to describe,
    // yet still repeats the modification time.
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.HasHeader("Content-Type"));
      EXPECT_EQ(res.Header("Last-Modified"), kMtimeText);
    }
    if (c.status == 200) {
      EXPECT_EQ(res.body, "console.log(1)");
    }
  }
  HttpResponse head = HttpRequest(port_, "HEAD", "/assets/app.js", {{"If-Modified-Since", std::string(kMtimeText)}});
  EXPECT_EQ(head.status, 304);
}

TEST_F(StaticTest, ByteRanges) {
  const std::string all = digits(1000);
  struct Case {
    std::string_view name, range;
    int status;
    std::string_view content_range;
    std::string body;
  };
  // Both ends of a range are inclusive, so 0-9 is ten bytes, and "-5" of 1000 starts at 995. A
  // well-formed range that misses the file gets 416 with the real size in Content-Range; a
  // malformed one gets 416 without it. The last row asks for 2000 bytes of a 1000-byte file, so
  // the whole file goes out with 200.
  const Case cases[] = {
      {"first bytes", "bytes=0-9", 206, "bytes 0-9/1000", all.substr(0, 10)},
      {"open end", "bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
      {"suffix", "bytes=-5", 206, "bytes 995-999/1000", all.substr(995)},
      {"end past the size", "bytes=995-5000", 206, "bytes 995-999/1000", all.substr(995)},
      {"suffix longer than the file", "bytes=-5000", 206, "bytes 0-999/1000", all},
      {"white space", "bytes= 2-3 ", 206, "bytes 2-3/1000", all.substr(2, 2)},
      {"start past the end", "bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"suffix of nothing", "bytes=-0", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"end before start", "bytes=5-1", 416, "", "invalid range\n"},
      {"other unit", "items=0-1", 416, "", "invalid range\n"},
      {"not a number", "bytes=a-1", 416, "", "invalid range\n"},
      {"more than the file", "bytes=0-999,0-999", 200, "", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Get("/assets/digits.txt", {{"Range", std::string(c.range)}});
    EXPECT_EQ(res.status, c.status);
    // Rows with an empty content_range also check that whole-file and malformed-range answers
    // carry no such value.
    EXPECT_EQ(res.Header("Content-Range"), c.content_range);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 206) {
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // If-Range: only a matching date keeps the range.
  EXPECT_EQ(Get("/assets/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", std::string(kMtimeText)}}).status, 206);
  // The date differs from the file's, so the client's partial copy is of another state of the file
  // and the range is dropped in favour of the full content.
  EXPECT_EQ(Get("/assets/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 2026 00:00:00 GMT"}}).status,
            200);
  // An empty file is sent whole rather than refused.
  EXPECT_EQ(Get("/assets/empty.txt", {{"Range", "bytes=0-10"}}).status, 200);
  // HEAD: the range's headers without its bytes.
  HttpResponse head = HttpRequest(port_, "HEAD", "/assets/digits.txt", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticTest, SeveralRangesComeAsMultipartByteranges) {
  const std::string all = digits(1000);
  // Mixes a space after the comma with a suffix range; "-3" of 1000 bytes becomes 997-999.
  HttpResponse res = Get("/assets/digits.txt", {{"Range", "bytes=0-4, 10-14,-3"}});
  ASSERT_EQ(res.status, 206);
  // The length covers the boundaries and part headers too, not just the 5 + 5 + 3 bytes of file
  // data.
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  auto type = ParseMediaType(res.Header("Content-Type"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->type, "multipart/byteranges");
  std::vector<std::string> parts;
  // The boundary is taken from the answer's own Content-Type, so a header that disagrees with the
  // body fails the parse. on_part opens a string with the part's headers and on_data appends to
  // it, which works however many pieces the data arrives in, as long as on_part comes first.
  MultipartParser parser(type->params.at("boundary"),
                         {.on_part =
                              [&](const MultipartPart& p) {
                                parts.push_back(std::string(p.Header("Content-Range")) + " " + p.content_type + " ");
                                return Status{};
                              },
                          .on_data =
                              [&](std::string_view d) {
                                parts.back() += d;
                                return Status{};
                              }});
  ASSERT_TRUE(parser.Feed(res.body));
  ASSERT_TRUE(parser.Finish());
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "bytes 0-4/1000 text/plain; charset=utf-8 " + all.substr(0, 5),
                       "bytes 10-14/1000 text/plain; charset=utf-8 " + all.substr(10, 5),
                       "bytes 997-999/1000 text/plain; charset=utf-8 " + all.substr(997),
                   }));
}

TEST_F(StaticTest, FileSendingRulesOfTheFallback) {
  struct Case {
    std::string_view name, method, target;
    int status;
    std::string_view location, body;
  };
  // Every row reaches the same handler and the same file on disk, so the differences come from the
  // request path alone. Redirects are relative and keep the query. A ".." counts as a segment
  // after decoding and with a backslash as separator, while "a..b" is an ordinary name.
  const Case cases[] = {
      {"front-end page", "GET", "/some/front-end/page", 200, "", "<html>index</html>"},
      {"unsupported method", "PATCH", "/api/bots", 200, "", "<html>index</html>"},
      {"index.html goes to its folder", "GET", "/index.html", 301, "./", ""},
      {"nested index.html, query kept", "GET", "/a/b/index.html?x=1", 301, "./?x=1", ""},
      {"dot-dot segment", "GET", "/a/../b", 400, "", "invalid URL path\n"},
      {"encoded dot-dot", "GET", "/%2e%2e/b", 400, "", "invalid URL path\n"},
      {"dot-dot after a backslash", "GET", "/a%5c..%5cb", 400, "", "invalid URL path\n"},
      {"dots inside a name are fine", "GET", "/a..b/c", 200, "", "<html>index</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = HttpRequest(port_, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(StaticTest, StaticFolderServesFilesAndHandsTheRestToTheFallback) {
  struct Case {
    std::string_view name, target;
    int status;
    std::string_view location, body;
  };
  // Whatever is not a regular file in the folder falls to the fallback, hence 200 with the front
  // end's page even for a missing script. "/assets/" does not send the folder's own "assets
  // index". For "/assets/app.js/" the relative "../app.js" resolves to "/assets/app.js".
  const Case cases[] = {
      {"a file", "/assets/app.js", 200, "", "console.log(1)"},
      {"a nested file", "/assets/sub/inner.css", 200, "", "body{}"},
      {"a link that stays inside", "/assets/link-in.js", 200, "", "console.log(1)"},
      {"dot segment", "/assets/./app.js", 200, "", "console.log(1)"},
      {"missing file", "/assets/missing.js", 200, "", "<html>index</html>"},
      {"the folder", "/assets/", 200, "", "<html>index</html>"},
      {"a sub-folder", "/assets/sub", 200, "", "<html>index</html>"},
      {"a sub-folder with slash", "/assets/sub/", 200, "", "<html>index</html>"},
      {"a named pipe", "/assets/pipe", 200, "", "<html>index</html>"},
      {"the prefix alone", "/assets", 301, "/assets/", "<a href=\"/assets/\">Moved Permanently</a>.\n\n"},
      {"its index.html", "/assets/index.html", 301, "./", ""},
      {"a file with a slash", "/assets/app.js/", 301, "../app.js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Get(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(StaticTest, NothingOutsideTheFolderIsEverSent) {
  struct Case {
    std::string_view target;
    int status;  // 400 from the fallback's dot-dot rule, 200 its index page
  };
  // Paths with a ".." segment after decoding get 400. "%252e" decodes once to the literal text
  // "%2e", so it is merely a name that does not exist and ends at the index page, as do the zero
  // bytes, the links leading out and the absolute paths.
  const Case cases[] = {
      {"/assets/../secret.txt", 400},
      {"/assets/%2e%2e/secret.txt", 400},
      {"/assets/%2E%2E/%2e%2e/outside/secret.txt", 400},
      {"/assets/..%2fsecret.txt", 400},
      {"/assets/%2e%2e%2fsecret.txt", 400},
      {"/assets/..%5csecret.txt", 400},
      {"/assets/%2e%2e%5c%2e%2e%5csecret.txt", 400},
      {"/assets/sub/../../secret.txt", 400},
      {"/assets/..", 400},
      {"/assets/%252e%252e/secret.txt", 200},
      {"/assets/%00", 200},
      {"/assets/app.js%00.txt", 200},
      {"/assets/link-out.txt", 200},
      {"/assets/link-up.txt", 200},
      {"/assets/dir-out/secret.txt", 200},
      {"/assets//etc/passwd", 200},
      {"/assets/%2fetc%2fpasswd", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = Get(c.target);
    EXPECT_EQ(res.status, c.status);
    // The status alone proves nothing, since a leaked file would also come with 200. Both secret
    // files hold the same text, so one check covers them; "root:" would betray the system's passwd
    // file.
    EXPECT_THAT(res.body, Not(HasSubstr(kSecret)));
    EXPECT_THAT(res.body, Not(HasSubstr("root:")));
  }
}

TEST(StaticFiles, ParseRangeTable) {
  struct Case {
    std::string_view header;
    uint64_t size;
    std::vector<ByteRange> ranges;
    // Null means that parsing must succeed. The two error codes are kept apart because they lead
    // to different 416 answers.
    const ErrorCode* error;
  };
  // A ByteRange here is start and length, not start and end: "2-4" is {2, 3}, and "6-" of 10 bytes
  // is {6, 4}. Overlapping ranges are neither merged nor sorted, empty list items are skipped, and
  // a missing header is success with no ranges. The no-overlap error arises when no range is left,
  // which for size 0 includes "0-1".
  const Case cases[] = {
      {"", 10, {}, nullptr},
      {"bytes=0-0", 10, {{0, 1}}, nullptr},
      {"bytes=2-4,6-", 10, {{2, 3}, {6, 4}}, nullptr},
      {"bytes=8-20,-2", 10, {{8, 2}, {8, 2}}, nullptr},
      {"bytes=10-,3-3", 10, {{3, 1}}, nullptr},  // a non-overlapping range is dropped
      {"bytes=,,1-1,", 10, {{1, 1}}, nullptr},
      {"bytes=10-", 10, {}, &kRangeNoOverlap},
      {"bytes=0-1", 0, {}, &kRangeNoOverlap},
      {"bytes=1", 10, {}, &kInvalidRange},
      {"bytes=-", 10, {}, &kInvalidRange},
      {"bytes=--1", 10, {}, &kInvalidRange},
      {"bytes=+1-2", 10, {}, &kInvalidRange},
      {"bytes 0-1", 10, {}, &kInvalidRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseRange(c.header, c.size);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(*c.error));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.ranges);
    }
  }
}

TEST(StaticFiles, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string_view text;
    std::optional<std::time_t> t;
  };
  // Three spellings of one moment must parse to the same number; the two-digit year 94 is read as
  // 1994, and the third form pads the day with a space. The refused rows each break one detail:
  // zone, day width, month name, hour, or no text at all.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.t);
  }
}

}  // namespace
}  // namespace orvanta::http

namespace orvanta::http {
namespace {

// Large files go out by sendfile in several chunks: every byte must arrive
// in order, for the whole file, one range, several ranges and HEAD.
TEST(StaticSendfile, LargeFilesWholeRangesAndHead) {
  testing::TempDir dir;
  std::string big(9 << 20, '\0');  // more than two sendfile chunks
  // A fixed seed makes the content the same on each run. It must not be zero, since shifts and
  // xors would then yield zero for ever and the file would be one repeated letter, hiding chunks
  // sent twice or out of order.
  uint64_t x = 88172645463325252ull;
  for (auto& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Letters alone, so the data can hold no line break that might pass for the multipart framing
    // checked below.
    c = static_cast<char>('a' + x % 26);
  }
  testing::WriteFile(dir / "big.bin", big);
  testing::TestServer server([&](Router& r) { r.Static("/files", dir.path().string()); });
  ASSERT_NE(server.Port(), 0) << server.ListenError();

  HttpClient client(server.Port());
  HttpResponse res = client.Get("/files/big.bin");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body.size(), big.size());
  // Compared as a bool so that a mismatch does not print two 9 MiB strings.
  EXPECT_TRUE(res.body == big);

  // The range runs from 4194294 to 4194314, both included, so 21 bytes are expected, which is why
  // the substr length adds one.
  const uint64_t from = (4u << 20) - 10, to = (4u << 20) + 10;  // across a chunk's end
  res = client.Get("/files/big.bin", {{"Range", fmt::format("bytes={}-{}", from, to)}});
  ASSERT_EQ(res.status, 206);
  EXPECT_EQ(res.body, big.substr(from, to - from + 1));

  res = client.Get("/files/big.bin", {{"Range", "bytes=0-2,-3"}});
  ASSERT_EQ(res.status, 206);
  // In a multipart body a blank line ends the part's headers and a line break precedes the next
  // boundary, so finding the three bytes between them shows that the part holds exactly those
  // bytes.
  EXPECT_THAT(res.body, HasSubstr("\r\n\r\n" + big.substr(0, 3) + "\r\n"));
  EXPECT_THAT(res.body, HasSubstr("\r\n\r\n" + big.substr(big.size() - 3) + "\r\n"));

  res = client.Request("HEAD", "/files/big.bin");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(res.body, "");
  // Sent on the same client as all the requests before it: a surplus or missing byte in any
  // earlier answer would shift this one.
  EXPECT_EQ(client.Get("/files/big.bin", {{"Range", "bytes=1-1"}}).body, big.substr(1, 1)) << "still in step";
}

// A file cut short while it goes out: the connection ends (the promised
// length can not be kept), nothing hangs, and the server serves on.
TEST(StaticSendfile, AFileThatShrinksWhileSentClosesTheConnection) {
  testing::TempDir dir;
  // Must be larger than what the socket buffers can take in, or the server could finish sending
  // before the file is cut.
  const size_t kSize = 64 << 20;
  testing::WriteFile(dir / "shrinks.bin", std::string(kSize, 's'));
  testing::TestServer server([&](Router& r) { r.Static("/files", dir.path().string()); });
  ASSERT_NE(server.Port(), 0) << server.ListenError();

  // A raw connection, so that the file is cut only once its answer has begun.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Bounds each wait at ten seconds. A server that stalls makes recv return -1, which fails the
  // assertion in the loop instead of hanging the test run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.1 keeps a connection open by default and the request does not ask to close it, so an
  // end of stream below is the server's own decision after falling short.
  std::string request = "GET /files/shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  size_t received = 0;
  bool cut = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << "the server neither finished nor closed";
    if (n == 0) break;  // closed
    received += static_cast<size_t>(n);
    // Cuts once, after enough bytes to show that the answer, with its promised length, is under
    // way. Reading then goes on until the server closes.
    if (!cut && received > 4096) {
      ASSERT_EQ(::truncate((dir / "shrinks.bin").c_str(), 1 << 20), 0);
      cut = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the socket buffers drain first
    }
  }
  ::close(fd);
  // Without this, an answer that ended before the cut would satisfy the length check below and the
  // test would pass without testing anything.
  EXPECT_TRUE(cut);
  // The count includes the response headers, so falling below kSize means that file bytes are
  // certainly missing.
  EXPECT_LT(received, kSize) << "the whole length can not have arrived";
  // A fresh request gets the file at its new size of 1 MiB, so the server survived the broken
  // transfer and does not hold on to the old length.
  EXPECT_EQ(HttpGet(server.Port(), "/files/shrinks.bin").body.size(), 1u << 20);
}

}  // namespace
}  // namespace orvanta::http
