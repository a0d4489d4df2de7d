// The HTTP engine against hostile clients, over real sockets on 127.0.0.1:
// fields too long to store, long redirect targets, endless chunk lines and
// trailers, stalled headers and bodies, too many connections, bad statuses,
// transfer codings that hide a body's end, missing Host, log output that
// stops taking lines, and the real binary with its stdout reader gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/line_writer.h"
#include "http/request_log.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_server.h"

namespace orvanta::http {
namespace {

using ::orvanta::testing::HttpClient;
using ::orvanta::testing::HttpGet;
using ::orvanta::testing::HttpResponse;
using ::orvanta::testing::ResidentBytes;
using ::orvanta::testing::TestServer;
using ::orvanta::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Also answers the bot-like routes, so a test that must know which route ran has to look at the
// log, not at the answer.
void health(RequestContext& c) { c.JSON(200, {{"status", "ok"}}); }
// The size is that of the decoded body: a chunked "3\r\nabc\r\n0\r\n\r\n" gives "3 bytes", so
// wrong framing shows up as a wrong number.
void echo(RequestContext& c) { c.String(200, fmt::format("{} bytes", c.Body().size())); }

// A server with a health check, an echo of the body's size and a bot-like table.
std::function<void(Router&)> routes() {
  // Returned as a function so that a test can hand it to TestServer as it is, or call
  // `routes()(r)` inside its own setup and add more routes.
  return [](Router& r) {
    r.GET("/health", health).Inline();
    r.POST("/echo", echo);
    r.GET("/api/bots", health);
    r.GET("/api/bots/:id", health);
  };
}

// Sends `bytes` and reads one answer; `closed` tells whether the server then
// ended the connection (asked only for answers that must end it: a kept
// connection would be waited for until the client's time-out).
struct Exchange {
  HttpResponse res;
  // False also when the close was not asked for, so it means something only after a call with
  // `expect_close` set.
  bool closed = false;
};
// Each call has its own connection, so nothing left over from one case reaches the next. The
// result of the send is not looked at: the server may refuse and close before it has taken all the
// bytes, and the answer is what counts.
Exchange exchange(uint16_t port, std::string_view bytes, bool expect_close) {
  HttpClient client(port, 10s);
  Exchange out;
  client.SendRaw(bytes);
  out.res = client.ReadResponse();
  if (expect_close) out.closed = client.WaitClosed();
  return out;
}

TEST(Hostile, LongHeaderNamesAndValuesGet431AndClose) {
  TestServer server(routes());
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  struct Case {
    std::string name;
    // `name_bytes` counts the leading X that the request text adds, so it must be at least 1: a 0
    // would wrap around in `name_bytes - 1`.
    size_t name_bytes, value_bytes;
    int status;
  };
  // The first two rows stand on both sides of the value limit. Names are held to the same
  // constant, so the fourth row goes one byte over it with a value of a single byte.
  const Case kCases[] = {
      {"value that fits", 1, kMaxHeaderValueBytes, 200},
      {"value one byte over", 1, kMaxHeaderValueBytes + 1, 431},
      {"value of 70,000", 1, 70000, 431},
      {"name one byte over", kMaxHeaderValueBytes + 1, 1, 431},
      {"name of 200,000", 200000, 1, 431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string request = fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nX{}: {}\r\n\r\n",
                                      std::string(c.name_bytes - 1, 'n'), std::string(c.value_bytes, 'v'));
    Exchange e = exchange(server.Port(), request, c.status == 431);
    EXPECT_EQ(e.res.status, c.status) << e.res.error;
    if (c.status == 431) {
      EXPECT_TRUE(e.closed);
    }
  }
  EXPECT_EQ(HttpGet(server.Port(), "/health").status, 200) << "the server still serves";
}

TEST(Hostile, ChunkExtensionsAndTrailersAreBounded) {
  ServerOptions opts;
  // Set low so that the trailer cases pass it with little data: 64 KiB is 65,536 bytes, less than
  // the single trailer of 70,000.
  opts.max_header_bytes = 64 * 1024;
  TestServer server(
      [](Router& r) {
        r.POST("/echo", echo);
        r.POST("/stream", [](RequestContext& c) {
          char buf[4096];
          size_t total = 0;
          while (true) {
            // A read has three outcomes: an error, 0 at the end of the body, or the number of
            // bytes placed in `buf`. The handler turns an error into a 400 with the error's text,
            // which is why this route never shows the 431 of the buffered one.
            auto n = c.ReadBody(buf, sizeof buf);
            if (!n) {
              c.String(400, n.error().text());
              return;
            }
            // The trailers must have been checked before this 0 is given out; otherwise the
            // oversized trailer cases would end in a 200 here.
            if (*n == 0) break;
            total += *n;
          }
          c.String(200, fmt::format("{} bytes", total));
        }).StreamBody();
      },
      opts);
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  const std::string head = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
    int status;  // for the buffered route; the streaming route fails its read
  };
  const Case kCases[] = {
      {"small extension and trailer", "3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 200},
      {"extension over 4 KiB", "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", 400},
      {"last chunk's extension over 4 KiB", "3\r\nabc\r\n0;" + std::string(5000, 'e') + "\r\n\r\n", 400},
      {"one trailer of 70,000", "3\r\nabc\r\n0\r\nX-Big: " + std::string(70000, 't') + "\r\n\r\n", 431},
      {"trailers over the header limit", "3\r\nabc\r\n0\r\n" + [] {
         std::string lines;
         // Lines of 18 to 21 bytes, none long in itself. The 5000 of them add up to 103,890 bytes,
         // so it is their sum that breaks the 65,536 limit.
         for (int i = 0; i < 5000; ++i) lines += fmt::format("X-T{}: 0123456789\r\n", i);
         return lines;
       }() + "\r\n", 431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exchange e = exchange(server.Port(), "POST /echo HTTP/1.1\r\n" + head + c.body, c.status != 200);
    EXPECT_EQ(e.res.status, c.status) << e.res.error;
    if (c.status == 200) {
      EXPECT_EQ(e.res.body, "3 bytes");
    } else {
      EXPECT_TRUE(e.closed);
    }
    // The same bytes to the streaming route. Here the handler writes the answer after its failed
    // read, so the test checks the text of the error and does not ask whether the connection
    // closes.
    e = exchange(server.Port(), "POST /stream HTTP/1.1\r\n" + head + c.body, false);
    if (c.status == 200) {
      EXPECT_EQ(e.res.body, "3 bytes");
    } else {
      EXPECT_EQ(e.res.status, 400);
      EXPECT_THAT(e.res.body, HasSubstr("failed to read request body"));
    }
  }
}

// A trailer section over the limit that arrives in two parts, the first
// just under the limit: the check between reads passes once, and the second
// read must not bring enough for the parser to take the whole section.
TEST(Hostile, TrailersOverTheLimitInTwoPartsAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 64 * 1024;
  TestServer server([](Router& r) { r.POST("/echo", echo); }, opts);
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  std::string trailers;
  for (int i = 0; trailers.size() < 100 * 1024; ++i) trailers += fmt::format("X-T{}: 0123456789\r\n", i);
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n";
  // The first blank line ends the request head, and the cut comes 61,440 bytes after it. Of these,
  // 11 are the chunk lines "3\r\nabc\r\n0\r\n", which leaves 61,429 bytes of trailers, under the
  // limit of 65,536. The remaining 40 KiB or so take the section over it.
  const size_t first = request.find("\r\n\r\n") + 4 + 60 * 1024;
  HttpClient client(server.Port(), 10s);
  ASSERT_TRUE(client.SendRaw(std::string_view(request).substr(0, first)));
  // Without the pause both parts could arrive in one read, and the case of a check that has
  // already passed once would not be tested.
  std::this_thread::sleep_for(200ms);  // the server reads the first part on its own
  // Not asserted, unlike the first send: the server may refuse and close while this part is still
  // on its way.
  client.SendRaw(std::string_view(request).substr(first));
  HttpResponse res = client.ReadResponse();
  EXPECT_EQ(res.status, 431) << res.error;
  EXPECT_TRUE(client.WaitClosed());
}

// Sends `total` bytes of an endless chunk extension (or trailer) and returns
// how much this process's resident memory grew meanwhile.
uint64_t residentGrowthWhileSending(uint16_t port, std::string_view start, char filler, size_t total) {
  // The server runs inside the test process, so its buffers count in this figure. So do the client
  // and the 1 MiB piece made below, which are small beside the bound the caller uses.
  uint64_t before = ResidentBytes();
  HttpClient client(port, 10s);
  client.SendRaw(start);
  std::string piece(1 << 20, filler);
  // `total` is an upper limit: the loop ends at the first failed send, which is how a server that
  // has closed the connection shows itself.
  for (size_t sent = 0; sent < total && client.SendRaw(piece); sent += piece.size()) {
  }
  client.WaitClosed();
  uint64_t after = ResidentBytes();
  // The values are unsigned, so memory that shrank would wrap around to a huge growth; it is
  // reported as 0 instead.
  return after > before ? after - before : 0;
}

TEST(Hostile, EndlessChunkLinesDoNotGrowMemory) {
  TestServer server(routes());
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  // Up to 256 MiB are offered and growth must stay under 32 MiB, so a server that went on storing
  // what it receives would pass the bound after about an eighth of the data.
  const size_t kSent = 256u << 20;
  const uint64_t kBound = 32u << 20;
  EXPECT_LT(residentGrowthWhileSending(server.Port(),
                                       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=",
                                       'e', kSent),
            kBound);
  // Trailer lines without end: 16-byte lines, far over the 1 MiB header limit.
  std::string lines;
  while (lines.size() < (1 << 20)) lines += "X-T: 0123456789\r\n";
  // Measured after `lines` is built, so the 1 MiB of test data is not taken for growth of the
  // server.
  uint64_t before = ResidentBytes();
  {
    HttpClient client(server.Port(), 10s);
    // One complete chunk and the last chunk, so that everything sent after this belongs to the
    // trailer section.
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n");
    for (size_t sent = 0; sent < kSent && client.SendRaw(lines); sent += lines.size()) {
    }
    client.WaitClosed();
  }
  uint64_t after = ResidentBytes();
  EXPECT_LT(after > before ? after - before : 0, kBound);
  EXPECT_EQ(HttpGet(server.Port(), "/health").status, 200);
}

TEST(Hostile, LongRedirectTargetsGet414OrAPlainRedirect) {
  testing::TempDir assets;
  std::filesystem::create_directories(assets / "docs");
  testing::WriteFile(assets / "docs" / "index.html", "<p>docs</p>");
  TestServer server([&](Router& r) {
    routes()(r);
    r.Static("/assets", assets.path().string());
  });
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  const std::string longer(70000, 'a');
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A redirect carries the query along, so a long query makes the Location too long even where the
  // path itself is short; such targets get 414. With a short query the same route answers 301 and
  // keeps "?q=short".
  const Case kCases[] = {
      {"/api/bots/?q=" + longer, 414, ""},
      {"/api/bots/" + longer + "/", 414, ""},
      {"/assets/docs/index.html?q=" + longer, 414, ""},
      {"/api/bots/?q=short", 301, "/api/bots?q=short"},
      {"/assets/docs/index.html", 301, "./"},
      {"/assets/docs" + std::string(70000, '/') + "index.html", 301, "./"},  // cleaned, it fits
  };
  for (const auto& c : kCases) {
    // Cut to 40 characters, since some targets run to 70,000 and would flood the output of a
    // failed check.
    SCOPED_TRACE(c.target.substr(0, 40));
    HttpResponse res = HttpGet(server.Port(), c.target);
    EXPECT_EQ(res.status, c.status) << res.error;
    // The 414 rows hold an empty location, so this also checks that a refused target gets no
    // redirect.
    EXPECT_EQ(res.Header("Location"), c.location);
  }
  EXPECT_EQ(server.Errors(), "") << "no crash report for a long target";
}

TEST(Hostile, HandlerStatusesOutsideThreeDigitsBecome500) {
  TestServer server([](Router& r) {
    r.GET("/status/:code", [](RequestContext& c) { c.String(std::stoi(std::string(c.Param("code"))), "text"); });
    r.GET("/set/:code", [](RequestContext& c) { c.SetStatus(std::stoi(std::string(c.Param("code")))); })
        .Inline();
  });
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  struct Case {
    std::string target;
    int status;
  };
  // 100 and 999 are the ends of the accepted range and go out unchanged; 99 and 1000 lie just
  // outside. Both ways of setting a status are covered, with a body through /status and without
  // one through /set.
  const Case kCases[] = {{"/status/99", 500},  {"/status/1000", 500}, {"/status/-1", 500},
                         {"/set/70000", 500},  {"/status/999", 999},  {"/status/100", 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    HttpClient client(server.Port(), 10s);
    HttpResponse res = client.Get(c.target);
    EXPECT_EQ(res.status, c.status) << res.error;
    // The handler's "text" must not go out under the replaced status.
    if (c.status == 500) {
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_THAT(server.Errors(), HasSubstr("invalid HTTP status code 1000"));
  EXPECT_EQ(HttpGet(server.Port(), "/status/200").status, 200);
}

TEST(Hostile, InlineStreamingRoutesAreRefused) {
  // Both orders are tried because a check placed in just one of the two setters would miss the
  // other order.
  for (bool stream_first : {false, true}) {
    Server server;
    auto ref = server.Routes().POST("/upload", echo);
    if (stream_first) {
      ref.StreamBody().Inline();
    } else {
      ref.Inline().StreamBody();
    }
    // The conflict is reported here and not by the calls that set up the route, when both settings
    // are known whatever their order. Port 0 lets the system choose a free port, so a busy port
    // cannot be the cause of the failure.
    auto port = server.Listen("127.0.0.1:0");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(),
              "invalid route: a route can not both run inline and stream its body in path '/upload'");
  }
}

TEST(Hostile, TransferCodingsThatDoNotEndInChunkedGet400AndClose) {
  TestServer server(routes());
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  struct Case {
    std::string coding;
    int status;
  };
  // What matters is that chunked comes last, since that is what marks the end of the body. "gzip,
  // chunked" is therefore accepted, and its body is not unpacked: the echo counts the 2 bytes of
  // "hi" as sent.
  const Case kCases[] = {{"gzip", 400}, {"identity", 400}, {"chunked, gzip", 400}, {"gzip, chunked", 200},
                         {"chunked", 200}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.coding);
    // A second request follows the chunked body: a request of its own after
    // a chunked body, a smuggled one when the body's end is unknown.
    HttpClient client(server.Port(), 10s);
    // The second request's path holds the row's index, because all rows share one server and one
    // log: /api/bots/2 can come from the third row alone.
    client.SendRaw(fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n"
                               "2\r\nhi\r\n0\r\n\r\nGET /api/bots/{} HTTP/1.1\r\nHost: x\r\n\r\n",
                               c.coding, i));
    HttpResponse res = client.ReadResponse();
    EXPECT_EQ(res.status, c.status) << res.error;
    if (c.status == 400) {
      // Waiting for the close comes before the look at the log, so the connection is over by the
      // time the second request's absence is checked.
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_THAT(server.Log(), Not(HasSubstr(fmt::format("/api/bots/{}\"", i)))) << "nothing smuggled reached a route";
    } else {
      EXPECT_EQ(res.body, "2 bytes");
      // The second answer on the same connection shows that the server found the exact end of the
      // chunked body.
      EXPECT_EQ(client.ReadResponse().status, 200);
    }
  }
}

TEST(Hostile, HostIsRequiredOnceInHTTP11) {
  TestServer server(routes());
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  struct Case {
    std::string request;
    int status;
  };
  // HTTP/1.0 may leave Host out, but two Host lines are refused in either version.
  const Case kCases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    Exchange e = exchange(server.Port(), c.request, c.status == 400);
    EXPECT_EQ(e.res.status, c.status) << e.res.error;
    // `closed` is filled in for the 400 rows alone, so the 200 rows must pass without it.
    EXPECT_TRUE(e.closed || c.status == 200);
  }
}

TEST(Hostile, StalledHeadersAndBodiesAreCutOff) {
  ServerOptions opts;
  opts.idle_timeout = 20s;  // far longer than the test: only the new time-outs end the connections
  opts.header_timeout = 300ms;
  opts.body_timeout = 300ms;
  // Atomic because the handler counts while the test's thread reads. Declared before the server,
  // so it outlives the handlers that hold a reference to it.
  std::atomic<int> stream_failures{0};
  TestServer server(
      [&](Router& r) {
        routes()(r);
        r.POST("/stream", [&](RequestContext& c) {
          char buf[64];
          while (true) {
            auto n = c.ReadBody(buf, sizeof buf);
            if (!n) {
              ++stream_failures;
              c.String(400, "broken");
              return;
            }
            if (*n == 0) break;
          }
          c.String(200, "ok");
        }).StreamBody();
      },
      opts);
  ASSERT_NE(server.Port(), 0) << server.ListenError();

  // A header that trickles in, a byte at a time, never completes in time.
  {
    HttpClient client(server.Port(), 10s);
    // At one byte every 20 ms, no gap comes near the 300 ms time-out, so a timer restarted by each
    // byte would never fire. Sending everything would take over 20 seconds; a deadline from the
    // first byte cuts it after about 15 bytes.
    std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 's');
    bool cut = false;
    for (char ch : request) {
      // A close by the server shows up here as a send that fails, some bytes after the deadline
      // has passed.
      if (!client.SendRaw(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
      if (cut) break;
    }
    EXPECT_TRUE(cut || client.WaitClosed()) << "the header deadline counts from the first byte";
  }
  // A body that stops arriving: buffered and streaming routes alike.
  for (std::string target : {"/echo", "/stream"}) {
    SCOPED_TRACE(target);
    HttpClient client(server.Port(), 10s);
    // One of the 100 announced bytes is sent, then nothing. The client waits up to 10 s, far
    // longer than the 300 ms body time-out.
    client.SendRaw("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");
    EXPECT_TRUE(client.WaitClosed());
  }
  // Exactly one, as /echo does not count and the /stream handler returns at its first failed read.
  // The count may rise a little after the client sees the close, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return stream_failures == 1; }));
  // A body that keeps arriving, slower than the time-out in total but never
  // pausing that long, is read whole.
  {
    HttpClient client(server.Port(), 10s);
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
    // Ten pauses of 60 ms make 600 ms, twice the time-out, so this passes only if the time-out
    // starts anew whenever bytes arrive.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(60ms);
      client.SendRaw("xx");
    }
    EXPECT_EQ(client.ReadResponse().body, "20 bytes");
  }
}

TEST(Hostile, ConnectionsBeyondTheCapAreClosedAndTheRestServed) {
  ServerOptions opts;
  opts.max_connections = 4;
  TestServer server(routes(), opts);
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpClient>(server.Port(), 10s));
    // A full request on each connection proves that the server has accepted it. A bare connect can
    // succeed while still waiting in the kernel's queue, and the fifth client might then not be
    // the one over the cap.
    ASSERT_EQ(held.back()->Get("/health").status, 200);
  }
  HttpClient over(server.Port(), 10s);
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(held[0]->Get("/health").status, 200) << "open connections keep being served";
  held.pop_back();
  // The server learns of the closed connection with some delay, so new connections are tried until
  // one is served.
  EXPECT_TRUE(WaitFor([&] { return HttpGet(server.Port(), "/health").status == 200; }))
      << "a freed place takes a new client";
}

TEST(Hostile, ShutdownWhileAHandlerReadsItsBody) {
  std::atomic<bool> reading{false};
  std::atomic<bool> failed{false};
  TestServer server([&](Router& r) {
    r.POST("/stream", [&](RequestContext& c) {
      std::string buf(64 * 1024, '\0');
      reading = true;
      while (true) {
        auto n = c.ReadBody(buf.data(), buf.size());
        if (!n) {
          failed = true;
          return;
        }
        if (*n == 0) return;
      }
    }).StreamBody();
  });
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  HttpClient client(server.Port(), 10s);
  // Announces 1,000,000 bytes, while the feeder adds at most 200 x 4096 to these 3, or 819,203 in
  // all. The body can never be complete, so the handler can leave its loop through a failed read
  // alone.
  client.SendRaw("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc");
  ASSERT_TRUE(WaitFor([&] { return reading.load(); }));
  std::thread feeder([&] {
    std::string piece(4096, 'x');
    for (int i = 0; i < 200 && client.SendRaw(piece); ++i) std::this_thread::sleep_for(1ms);
  });
  std::this_thread::sleep_for(20ms);
  server.Shutdown();
  // A check that does not return early: leaving the test before the join would destroy a running
  // thread object, which ends the whole process.
  EXPECT_TRUE(WaitFor([&] { return failed.load(); }));
  feeder.join();
}

TEST(Hostile, PerRouteBodyLimit) {
  TestServer server([](Router& r) {
    r.POST("/login", echo).MaxBody(64 * 1024);
    r.POST("/echo", echo);
  });
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  struct Case {
    std::string target;
    size_t bytes;
    bool chunked;
    int status;
  };
  // The limit itself, 65,536 bytes, is allowed, and one more is refused. The chunked row announces
  // no total length, so the server has to count as chunks arrive; the /echo row shows that the
  // limit belongs to its route.
  const Case kCases[] = {
      {"/login", 64 * 1024, false, 200},     {"/login", 64 * 1024 + 1, false, 413},
      {"/login", 64 * 1024 + 1, true, 413},  {"/echo", 64 * 1024 + 1, false, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} chunked={}", c.target, c.bytes, c.chunked));
    std::string body(c.bytes, 'b');
    std::string request =
        c.chunked ? fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                c.target, body.size(), body)
                  : fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", c.target, body.size(),
                                body);
    Exchange e = exchange(server.Port(), request, false);
    EXPECT_EQ(e.res.status, c.status) << e.res.error;
  }
}

TEST(RequestLogText, PathBytesThatAreNotUTF8AreEscaped) {
  struct Case {
    std::string path, quoted;
  };
  // Expected texts in R"(...)" hold a literal backslash, x and two digits for each refused byte.
  // Valid sequences of two to four bytes stay as they are, while control characters such as 0x7f
  // and 0x01 are escaped although they are valid UTF-8.
  const Case kCases[] = {
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/\xe2\x82\xac\xf0\x9f\x98\x80", "\"/\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"/\xff\xfe", R"("/\xff\xfe")"},
      {"/\xc3", R"("/\xc3")"},                    // cut short
      {"/\xc0\xaf", R"("/\xc0\xaf")"},            // overlong '/'
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},    // a surrogate
      {"/\xf4\x90\x80\x80", R"("/\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"/a\x7f\x01", R"("/a\x7f\x01")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(QuoteLogText(c.path), c.quoted) << c.quoted;
}

TEST(RequestLogText, ServerLogsEscapedPaths) {
  TestServer server(routes());
  ASSERT_NE(server.Port(), 0) << server.ListenError();
  EXPECT_EQ(HttpGet(server.Port(), "/%FF%C3%A9").status, 404);
  // The path is logged after percent-decoding: the FF byte becomes the four characters \xff, and
  // the valid pair C3 A9 stays raw. The second literal is not a raw string because it needs those
  // two real bytes.
  EXPECT_TRUE(server.WaitForLog(R"("/\xff)" "\xc3\xa9\"")) << server.Log();
}

// A pipe whose reader does not read: the writer must never block its callers.
TEST(LineWriterOutput, FullOrClosedOutputDropsAndCountsLines) {
  // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default. Ignored,
  // it leaves a failed write that the writer can count.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    LineWriter writer(fds[1], "[T]");
    const std::string line(100, 'l');
    // Nothing reads the pipe yet, so a Write that waited for room would hang the test here.
    for (int i = 0; i < 100000; ++i) writer.Write(line);  // 10 MB: far more than the pipe and the queue hold
    EXPECT_GT(writer.Dropped(), 0u);
    // Reading resumes: one warning gives the count.
    std::string got;
    // Started before the first Flush, which needs someone to empty the pipe. It reads until the
    // write end is closed below.
    std::thread reader([&] {
      char buf[65536];
      while (true) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    writer.Flush();
    writer.Write("after");
    writer.Flush();
    ::close(fds[1]);
    fds[1] = -1;
    // Joined before `got` is checked, as the reader appends to it without a lock.
    reader.join();
    uint64_t dropped = writer.Dropped();
    // The count in the warning must equal the final total, so no line may be lost once reading has
    // resumed.
    EXPECT_THAT(got, HasSubstr(fmt::format("[T] [WARNING] {} log lines dropped", dropped)));
    EXPECT_TRUE(got.ends_with("after\n"));
  }
  ::close(fds[0]);

  // The reader is gone: every write fails, and the lines count as dropped.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  LineWriter writer(fds[1]);
  for (int i = 0; i < 10; ++i) writer.Write("line");
  // Has to return although the output can take nothing; the ten lines are counted as dropped by
  // then.
  writer.Flush();
  EXPECT_EQ(writer.Dropped(), 10u);
  ::close(fds[1]);
}

// The real binary with its request log on a pipe whose reader has gone.
TEST(HostileBinary, ClosedStdoutDoesNotEndTheServer) {
  testing::TempDir cwd, home;
  int fds[2];
  // Close-on-exec matters for the read end: a child that inherited it would itself keep a reader
  // on the pipe, and its writes would not fail.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int port = testing::FreePort();
  testing::ProcessOptions opts;
  opts.cwd = cwd.path();
  opts.env = {{"HOME", home.path().string()}};
  // Taken out of the child's environment so that settings from the shell running the tests do not
  // reach it.
  opts.unset_env = {"ORVANTA_PASSWORD", "ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  opts.stdout_fd = fds[1];
  testing::ChildProcess child({testing::ServerBinary(), "-password", "pw", "-port", std::to_string(port)}, opts);
  ::close(fds[1]);
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"Starting server\"")) << child.Stderr();
  ASSERT_TRUE(WaitFor([&] { return HttpGet(static_cast<uint16_t>(port), "/health").status == 200; }));
  ::close(fds[0]);  // the reader goes away
  // Repeated so that the server goes on handling requests after its log output has begun to fail,
  // not just up to the first failed write.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpGet(static_cast<uint16_t>(port), "/health").status, 200);
  EXPECT_TRUE(child.Running()) << child.Stderr();
}

}  // namespace
}  // namespace orvanta::http
