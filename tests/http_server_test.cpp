// The HTTP engine over real sockets on 127.0.0.1: keep-alive, the layers
// around every request (request log, crash guard), limits, redirects,
// fallback, streaming bodies and handlers that block.
#include "http/server.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/cpus.h"
#include "http/worker_pool.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

// Outside the anonymous namespace, so that its name is in the symbol table
// that stack traces read.
[[gnu::noinline, gnu::noipa]] void throwFromDeepInside(int depth) {
  // A depth of 3 puts four frames of this function on the stack at the moment of the throw. The
  // crash report has to show its name.
  if (depth == 0) throw std::runtime_error("boom");
  throwFromDeepInside(depth - 1);
  asm volatile("");  // keeps the recursion from becoming a loop
}

namespace orvanta::http {
namespace {

using ::orvanta::testing::HttpClient;
using ::orvanta::testing::HttpGet;
using ::orvanta::testing::HttpRequest;
using ::orvanta::testing::HttpResponse;
using ::orvanta::testing::ReadFile;
using ::orvanta::testing::TempDir;
using ::orvanta::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts lines that contain the needle, not occurrences, so a line with two hits counts once. A
// last line without a newline is counted as well, which matters when a log is read while it is
// still being written.
size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, needle) == 0 ||
        std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) {
      ++n;
    }
    // Steps over the newline. After a last line without one, start ends up past the size and the
    // loop stops.
    start = end + 1;
  }
  return n;
}

// A server on 127.0.0.1:0 whose request log and crash reports go to files.
class ServerTest : public ::testing::Test {
 protected:
  // The server goes first because its threads write to the two descriptors. Closing them earlier
  // would leave those threads with numbers that are closed or already reused. It also works when a
  // test has reset the server itself or never called Start.
  void TearDown() override {
    server_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // The order matters: the descriptors must be in the options before the server is built, and the
  // routes must be registered before Listen, which is where route errors come out. opts is taken
  // by value so that the descriptors can be filled in here.
  void Start(const std::function<void(Router&)>& setup, ServerOptions opts = {}) {
    log_fd_ = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    err_fd_ = ::open((dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    opts.log_fd = log_fd_;
    opts.error_fd = err_fd_;
    server_ = std::make_unique<Server>(opts);
    setup(server_->Routes());
    // Port 0 lets the system pick a free port, and Listen returns the one it got. Tests therefore
    // do not collide with each other or with other programs.
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    server_->Start();
  }

  std::string Log() const { return ReadFile(dir_ / "out.log"); }
  std::string Errors() const { return ReadFile(dir_ / "err.log"); }
  // Waits until the request log holds `n` lines that contain `needle`.
  bool WaitForLog(const std::string& needle, size_t n = 1) {
    // Polls the file, because a client may have its answer before the test can see the log line.
    // More than n matching lines also satisfy the wait.
    return WaitFor([&] { return countLines(Log(), needle) >= n; });
  }

  // Declared before server_, so it is destroyed after it and the log files' folder outlives the
  // server.
  TempDir dir_;
  int log_fd_ = -1;
  int err_fd_ = -1;
  std::unique_ptr<Server> server_;
  // Stays 0 until Start has a listening server.
  uint16_t port_ = 0;
};

void health(RequestContext& c) { c.JSON(200, {{"status", "ok"}}); }

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // The peer address of every request that reached a route.
  std::mutex peers_mu;
  std::set<std::string> peers;
  size_t requests_seen = 0;
  Start([&](Router& r) {
    r.Use([&](RequestContext& c) {
      // The handlers of this test run on different threads, since /health is inline and the other
      // routes go to workers. The lock covers the set and the counter together.
      std::lock_guard lock(peers_mu);
      peers.insert(c.RemoteAddr());
      ++requests_seen;
    });
    // Inline runs the handler without handing it to a worker. Mixing it with worker routes sends
    // one connection back and forth between both ways of answering.
    r.GET("/health", health).Inline();
    r.POST("/echo", [](RequestContext& c) { c.Data(200, "application/octet-stream", c.Body()); });
    r.GET("/peer", [&](RequestContext& c) { c.String(200, c.RemoteAddr()); });
  });
  HttpClient client(port_);
  ASSERT_TRUE(client.Connected());
  std::string peer = client.Get("/peer").body;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HttpResponse res = client.Get("/health");
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, R"({"status":"ok"})");
    // {"status":"ok"} is 15 bytes long.
    EXPECT_EQ(res.Header("Content-Length"), "15");
    EXPECT_FALSE(res.Header("Date").empty());
    res = client.Request("POST", "/echo", {}, "body " + std::to_string(i));
    EXPECT_EQ(res.body, "body " + std::to_string(i));
  }
  // Same peer address: the connection was never replaced.
  EXPECT_EQ(client.Get("/peer").body, peer);
  // Two requests in one write (pipelined) get two answers in order.
  ASSERT_TRUE(client.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                             "Content-Length: 2\r\n\r\nhi"));
  // The first of the two is an inline route and the second needs a worker. The answers must still
  // arrive in the order of the requests.
  EXPECT_EQ(client.ReadResponse().body, R"({"status":"ok"})");
  EXPECT_EQ(client.ReadResponse().body, "hi");
  // "Connection: close" is honoured after the answer.
  HttpResponse last = client.Request("GET", "/health", {{"Connection", "close"}});
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
  // Every one of the 11 requests came over the one connection.
  std::lock_guard lock(peers_mu);
  // One /peer, three rounds of /health and /echo, the second /peer, the two pipelined requests and
  // the last one: 1 + 6 + 1 + 2 + 1 = 11.
  EXPECT_EQ(requests_seen, 11u);
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(ServerTest, HTTP10ClosesUnlessKeepAliveIsAsked) {
  Start([](Router& r) { r.GET("/health", health).Inline(); });
  HttpClient plain(port_);
  // HTTP/1.0 connections end after one answer by default, so with no Connection header the server
  // has to close.
  ASSERT_TRUE(plain.SendRaw("GET /health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(plain.ReadResponse().status, 200);
  EXPECT_TRUE(plain.WaitClosed());

  HttpClient keep(port_);
  ASSERT_TRUE(keep.SendRaw("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  HttpResponse res = keep.ReadResponse();
  // An HTTP/1.0 client may only reuse the connection when the answer says so. The request that
  // follows on the same socket shows that it really stayed open.
  EXPECT_EQ(res.Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.SendRaw("GET /health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(keep.ReadResponse().status, 200);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  ServerOptions opts;
  // Short enough to expire soon after the answer. The client then sends nothing more, so the close
  // that WaitClosed sees comes from the server.
  opts.idle_timeout = std::chrono::milliseconds(50);
  Start([](Router& r) { r.GET("/health", health).Inline(); }, opts);
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/health").status, 200);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ServerTest, AnswerHelpersSetTypesAndHeadSendsNoBody) {
  Start([](Router& r) {
    r.GET("/json", [](RequestContext& c) {
      c.JSON(201, {{"b", "<a&b>\u2028"}, {"a", 1}});
    });
    // Differs from the GET handler in status and body, so the 200 and the length of 7, for
    // {"a":1}, prove that this handler answered. The length is announced although no body follows.
    r.HEAD("/json", [](RequestContext& c) { c.JSON(200, {{"a", 1}}); });
    r.GET("/ordered", [](RequestContext& c) {
      // The ordered variant keeps insertion order, so "z" stays before "a" in the answer.
      nlohmann::ordered_json j;
      j["z"] = 1;
      j["a"] = nullptr;
      c.JSON(200, j);
    });
    r.GET("/text", [](RequestContext& c) { c.String(200, "hello"); });
    r.GET("/empty", [](RequestContext& c) { c.Empty(204); });
    r.GET("/header", [](RequestContext& c) {
      c.SetHeader("X-One", "1");
      c.AddHeader("X-Two", "a");
      c.String(200, std::string(c.Header("x-custom")));  // request headers ignore case
    });
  });
  HttpClient client(port_);
  HttpResponse res = client.Get("/json");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, R"({"a":1,"b":"\u003ca\u0026b\u003e\u2028"})");

  res = client.Request("HEAD", "/json");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), "7");
  EXPECT_EQ(res.body, "");

  EXPECT_EQ(client.Get("/ordered").body, R"({"z":1,"a":null})");
  res = client.Get("/text");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "hello");
  res = client.Get("/empty");
  EXPECT_EQ(res.status, 204);
  // HTTP does not allow a Content-Length on a 204 answer.
  EXPECT_FALSE(res.HasHeader("Content-Length"));
  res = client.Get("/header", {{"X-CUSTOM", "v"}});
  EXPECT_EQ(res.body, "v");
  EXPECT_EQ(res.Header("X-One"), "1");
  EXPECT_EQ(res.Header("X-Two"), "a");
}

TEST_F(ServerTest, MiddlewareStopsTheChainOrHandsOnValues) {
  Start([](Router& r) {
    auto requireAuth = [](RequestContext& c) {
      if (c.Header("Authorization").empty()) {
        c.AbortWithStatusJSON(401, {{"error", "Authentication required"}});
        return;
      }
      c.Set("pubkey", std::string(c.Header("Authorization")));
    };
    auto order = [](std::string step) {
      return [step](RequestContext& c) { c.AddHeader("X-Order", step); };
    };
    // Group middleware runs in the order given, so requireAuth can stop the request before the
    // first X-Order header is added.
    auto bots = r.Group("/api/bots", requireAuth, order("group"));
    bots.GET("/:id", order("route"), [](RequestContext& c) {
      c.AddHeader("X-Order", "handler");
      // The owner is the value that requireAuth stored under "pubkey". This is how a middleware
      // passes results to the handler.
      c.JSON(200, {{"id", c.Param("id")}, {"owner", c.GetString("pubkey")}});
    });
  });
  HttpClient client(port_);
  HttpResponse res = client.Get("/api/bots/7");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"Authentication required"})");
  EXPECT_FALSE(res.HasHeader("X-Order"));  // nothing after the middleware ran

  res = client.Get("/api/bots/7", {{"Authorization", "Bearer k"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"id":"7","owner":"Bearer k"})");
  std::vector<std::string> steps;
  // AddHeader appends a field instead of replacing the earlier one. All fields have to be walked
  // to see the three X-Order values, and their order is the order of the chain.
  for (const auto& f : res.headers) {
    if (f.name_string() == "X-Order") steps.emplace_back(f.value());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"group", "route", "handler"}));
}

TEST_F(ServerTest, FallbackTakesUnknownPathsAndUnsupportedMethods) {
  Start([](Router& r) {
    r.GET("/api/bots", [](RequestContext& c) { c.String(200, "list"); });
    // Answers 200 with the method in the body, so a row can tell the fallback from a route and see
    // that the method came through unchanged.
    r.NoRoute([](RequestContext& c) { c.String(200, "front end for " + std::string(c.Method())); });
  });
  struct Case {
    std::string_view name, method, target, body;
  };
  const Case cases[] = {
      {"known route", "GET", "/api/bots", "list"},
      {"unknown path", "GET", "/some/front-end/page", "front end for GET"},
      {"known path, other method: no 405", "PATCH", "/api/bots", "front end for PATCH"},
      {"method without any routes", "DELETE", "/x", "front end for DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = HttpRequest(port_, c.method, c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(ServerTest, WithoutAFallbackUnmatchedRequestsGet404) {
  // No NoRoute handler is registered, so the server's own 404 text has to appear.
  Start([](Router& r) { r.GET("/a", [](RequestContext& c) { c.String(200, "a"); }); });
  HttpResponse res = HttpGet(port_, "/b");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found");
}

TEST_F(ServerTest, TrailingSlashRedirectsKeepTheQuery) {
  Start([](Router& r) {
    r.GET("/api/bots", [](RequestContext& c) { c.String(200, "bots"); });
    r.POST("/api/bots", [](RequestContext& c) { c.String(200, "created"); });
    r.GET("/dir/", [](RequestContext& c) { c.String(200, "dir"); });
    r.GET("/files/*path", [](RequestContext& c) { c.String(200, std::string(c.Param("path"))); });
    // Routes are registered in decoded form. The request /a%20b/ matches this one after its slash
    // is removed, and the Location has to be escaped again to /a%20b.
    r.GET("/a b", [](RequestContext& c) { c.String(200, "space"); });
    r.GET("/", [](RequestContext& c) { c.String(200, "root"); });
  });
  struct Case {
    std::string_view name, method, target;
    int status;
    std::string_view location;
  };
  // GET is answered with 301, but POST with 307, because a client must repeat a 307 with the same
  // method and body. The query is passed on as it was sent: x=%20 stays escaped.
  const Case cases[] = {
      {"GET removes the slash", "GET", "/api/bots/", 301, "/api/bots"},
      {"POST keeps its method", "POST", "/api/bots/", 307, "/api/bots"},
      {"the query stays", "GET", "/api/bots/?page=2&x=%20", 301, "/api/bots?page=2&x=%20"},
      {"GET adds the slash", "GET", "/dir", 301, "/dir/"},
      {"catch-all needs its slash", "GET", "/files", 301, "/files/"},
      {"the location is escaped", "GET", "/a%20b/", 301, "/a%20b"},
      {"exact match: no redirect", "GET", "/dir/", 200, ""},
      {"root never redirects", "GET", "/", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = HttpRequest(port_, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
  }
  HttpResponse get = HttpGet(port_, "/api/bots/");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  // The body links to the new address for clients that do not follow the Location header by
  // themselves.
  EXPECT_EQ(get.body, "<a href=\"/api/bots\">Moved Permanently</a>.\n\n");
}

TEST_F(ServerTest, RoutesMatchTheDecodedPath) {
  Start([](Router& r) {
    r.GET("/api/bots/:id", [](RequestContext& c) { c.String(200, "id=" + std::string(c.Param("id"))); });
    r.GET("/files/*path", [](RequestContext& c) { c.String(200, "path=" + std::string(c.Param("path"))); });
    // Shows the decoded path the router saw, so the row with %2F can prove that the escape had
    // become a real slash.
    r.NoRoute([](RequestContext& c) { c.String(404, "none:" + c.Path()); });
  });
  struct Case {
    std::string_view name, target;
    int status;
    std::string_view body;
  };
  // Decoding comes before matching: /%61pi/bots/%37 becomes /api/bots/7. By the same rule 1%2F2
  // turns into two segments, which ":id" cannot hold. A "+" means a space only in a query, so in a
  // path it stays.
  const Case cases[] = {
      {"escaped space", "/api/bots/a%20b", 200, "id=a b"},
      {"plus stays plus", "/api/bots/a+b", 200, "id=a+b"},
      {"escaped letters", "/%61pi/bots/%37", 200, "id=7"},
      {"escaped slash splits the segment", "/api/bots/1%2F2", 404, "none:/api/bots/1/2"},
      {"catch-all takes decoded slashes", "/files/a%2Fb/c", 200, "path=/a/b/c"},
      {"query is not part of the path", "/api/bots/9?x=1", 200, "id=9"},
      {"absolute form", "http://example.com/api/bots/5", 200, "id=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = HttpGet(port_, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  HttpClient bad(port_);
  ASSERT_TRUE(bad.SendRaw("GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpResponse res = bad.ReadResponse();
  // The fallback would have answered 404 with "none:", so the 400 shows that a target with a
  // broken escape never reaches the routes.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "400 Bad Request");
  EXPECT_TRUE(bad.WaitClosed());
}

TEST_F(ServerTest, QueryParametersAndHeaders) {
  Start([](Router& r) {
    r.GET("/q", [](RequestContext& c) {
      nlohmann::json j;
      // With a=1&a=2, Query gives the first value and QueryArray gives both.
      j["a"] = c.Query("a");
      j["all"] = c.QueryArray("a");
      j["missing"] = c.GetQuery("missing").has_value();
      j["space"] = c.Query("s");
      // GetQuery tells "not there" from "empty". The request has a bare "e", so the value is ""
      // and the word "absent" must not appear.
      j["empty"] = c.GetQuery("e").value_or("absent");
      c.JSON(200, j);
    });
  });
  // "s" decodes to "x y!", as "+" is a space here and %21 is "!". The broken "bad=%zz" at the end
  // must not spoil the parameters before it.
  HttpResponse res = HttpGet(port_, "/q?a=1&a=2&s=x+y%21&e&bad=%zz");
  EXPECT_EQ(res.body, R"({"a":"1","all":["1","2"],"empty":"","missing":false,"space":"x y!"})");
}

TEST_F(ServerTest, GuardTurnsAThrowInto500AndReportsTheThrowersStack) {
  Start([](Router& r) {
    r.GET("/throw", [](RequestContext& c) {
      // Set before the throw, to check that the 500 is a new answer and takes over nothing the
      // handler had prepared.
      c.SetHeader("X-Before", "set");
      throwFromDeepInside(3);
    });
    // An int is no std::exception, so a guard that caught only that type would let it through. The
    // route is inline, which puts the throw outside the worker threads as well.
    r.GET("/throw-int", [](RequestContext&) { throw 42; }).Inline();
    r.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
    // The fallback must be covered by the guard in the same way as a registered route.
    r.NoRoute([](RequestContext&) { throw std::logic_error("in fallback"); });
  });
  HttpClient client(port_);
  HttpResponse res = client.Get("/throw");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.HasHeader("X-Before"));
  // The connection survives the crash.
  EXPECT_EQ(client.Get("/ok").body, "ok");
  EXPECT_EQ(client.Get("/throw-int").status, 500);
  EXPECT_EQ(client.Get("/missing").status, 500);

  // Three requests threw: /throw, /throw-int and /missing. All three reports have to be in the
  // file before it is read once for the checks below.
  ASSERT_TRUE(WaitFor([&] { return countLines(Errors(), "panic recovered") >= 3; }));
  std::string err = Errors();
  EXPECT_THAT(err, HasSubstr("GET \"/throw\"\nstd::runtime_error: boom\n"));
  EXPECT_THAT(err, HasSubstr("throwFromDeepInside"));  // the stack of the throw, not of the catch
  // A thrown int has a type but no message, so the type name stands alone on its line.
  EXPECT_THAT(err, HasSubstr("GET \"/throw-int\"\nint\n"));
  EXPECT_THAT(err, HasSubstr("std::logic_error: in fallback"));
  // The request log must have its line for a crashed request too, with the status the client
  // received.
  EXPECT_TRUE(WaitForLog("\"/throw\""));
  EXPECT_THAT(Log(), HasSubstr("| 500 |"));
}

TEST_F(ServerTest, RequestLogWritesOneLinePerRequest) {
  Start([](Router& r) {
    r.GET("/health", health).Name("healthCheck").Inline();
    r.GET("/api/bots", [](RequestContext& c) { c.String(200, "x"); }).Name("listBots");
    r.NoRoute([](RequestContext& c) { c.String(200, "fallback"); });
  });
  // Start-up lines: one per route, then the listen address.
  ASSERT_TRUE(WaitForLog("Listening and serving HTTP on 127.0.0.1:0"));
  std::string start = Log();
  // Method and path are padded to fixed columns, so the spaces are part of the expected text. The
  // number in brackets is the length of the route's chain.
  EXPECT_THAT(start, HasSubstr("[ORVANTA-debug] GET    /health                   --> healthCheck (1 handlers)\n"));
  EXPECT_THAT(start, HasSubstr("--> listBots (1 handlers)\n"));
  EXPECT_LT(start.find("healthCheck"), start.find("Listening"));

  HttpGet(port_, "/health");
  HttpGet(port_, "/api/bots/?page=1");  // redirected
  HttpGet(port_, "/nowhere", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  HttpGet(port_, "/health", {{"X-Real-IP", "198.51.100.2"}});
  // Text that is no IP address is ignored, and the log falls back to the address of the
  // connection.
  HttpGet(port_, "/health", {{"X-Forwarded-For", "not-an-ip"}});
  // %0A decodes to a newline. Written raw it would split the entry in two, so the log has to show
  // it as the two characters "\n".
  HttpGet(port_, "/line%0Abreak");
  // The closing bracket in the needle keeps the "[ORVANTA-debug]" start-up lines out of the count.
  // Six requests were sent, so six lines are due.
  ASSERT_TRUE(WaitForLog("[ORVANTA] ", 6));
  std::string log = Log();
  // Group 1 is the status, 2 the unit of the duration, 3 the client, 4 the method and 5 the
  // target. Time and duration change from run to run, so only their form is checked and group 2 is
  // not used further.
  const std::regex line(
      R"re(\[ORVANTA\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +[0-9.]+(ns|µs|ms|s) \| +([0-9a-f.:]+) \| (\w+) +"(.*)")re");
  std::vector<std::string> entries;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("[ORVANTA] ")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    entries.push_back(m[1].str() + " " + m[3].str() + " " + m[4].str() + " " + m[5].str());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "200 127.0.0.1 GET /health",
                         "301 127.0.0.1 GET /api/bots/?page=1",
                         "200 203.0.113.7 GET /nowhere",
                         "200 198.51.100.2 GET /health",
                         "200 127.0.0.1 GET /health",
                         "200 127.0.0.1 GET /line\\nbreak",
                     }));
}

TEST_F(ServerTest, OversizedHeadersGet431) {
  ServerOptions opts;
  // Leaves room for the 1000-byte header with the rest of the request around it, but not for the
  // 4000-byte one.
  opts.max_header_bytes = 2048;
  Start([](Router& r) { r.GET("/health", health).Inline(); }, opts);
  HttpResponse small = HttpGet(port_, "/health", {{"X-Pad", std::string(1000, 'a')}});
  EXPECT_EQ(small.status, 200);

  HttpClient client(port_);
  HttpResponse res = client.Get("/health", {{"X-Pad", std::string(4000, 'a')}});
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(res.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ServerTest, OversizedBodiesGet413) {
  ServerOptions opts;
  // The limit is inclusive: a body of exactly 1024 bytes is echoed as "1024", and one of 1025 is
  // refused.
  opts.max_body_bytes = 1024;
  Start([](Router& r) {
    r.POST("/echo", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); });
  }, opts);
  EXPECT_EQ(HttpRequest(port_, "POST", "/echo", {}, std::string(1024, 'x')).body, "1024");

  // Refused from the Content-Length alone, before any of the body is read.
  HttpClient declared(port_);
  // Only the header is sent. A server that waited for the body would never answer here.
  ASSERT_TRUE(declared.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"));
  HttpResponse res = declared.ReadResponse();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "413 Request Entity Too Large");
  EXPECT_TRUE(declared.WaitClosed());

  // A chunked body is cut off once it passes the limit.
  HttpClient chunked(port_);
  std::string chunk(600, 'y');
  // Chunk sizes are hexadecimal, and 258 is 600 bytes. Each chunk fits the limit of 1024, and only
  // their sum of 1200 passes it.
  ASSERT_TRUE(chunked.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                              "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.ReadResponse().status, 413);
  EXPECT_TRUE(chunked.WaitClosed());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start([](Router& r) {
    r.POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  });
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim 100 is read as an answer of its own, and the body is sent only after it. The route
  // is not a streaming one, so the server has to send the 100 while it collects the body, before
  // the handler starts.
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.SendRaw("hello"));
  HttpResponse res = client.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
}

TEST_F(ServerTest, InlineRoutesAnswerWhileHundredsOfHandlersBlock) {
  constexpr int kBlocked = 256;  // the default cap of the worker pool
  std::atomic<int> quick_ran{0};
  std::promise<void> release;
  // One set_value releases every handler that waits on the shared future, so a single call can end
  // all 256 of them.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Start([&](Router& r) {
    r.GET("/health", health).Inline();
    r.GET("/slow", [&](RequestContext& c) {
      ++entered;
      released.wait();
      c.String(200, "done");
    });
    r.GET("/quick", [&](RequestContext& c) {
      ++quick_ran;
      c.String(200, "quick");
    });
  });
  std::vector<std::unique_ptr<HttpClient>> clients;
  // Each blocked request needs its own connection, since requests on one connection are answered
  // one after another.
  for (int i = 0; i < kBlocked; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(clients.back()->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every blocked request has a worker of its own.
  ASSERT_TRUE(WaitFor([&] { return entered.load() == kBlocked; })) << entered.load();
  for (int i = 0; i < 20; ++i) {
    HttpResponse res = HttpGet(port_, "/health");
    ASSERT_EQ(res.status, 200) << res.error;
  }
  // Beyond the cap, worker routes wait their turn: no thread is started.
  HttpClient queued(port_);
  ASSERT_TRUE(queued.SendRaw("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  const WorkerPool& workers = server_->Workers();
  // Waits until the pool has really queued the request. Otherwise the zero in quick_ran could only
  // mean that the request had not arrived yet.
  ASSERT_TRUE(WaitFor([&] { return workers.Queued() == 1; }));
  EXPECT_EQ(workers.Threads(), size_t{kBlocked}) << "a 257th handler waits for a worker to finish";
  EXPECT_EQ(quick_ran.load(), 0);
  // Has to come before the reads below, because neither the queued request nor the blocked ones
  // can be answered until the handlers return.
  release.set_value();
  EXPECT_EQ(queued.ReadResponse().body, "quick");
  for (auto& c : clients) EXPECT_EQ(c->ReadResponse().body, "done");
}

TEST_F(ServerTest, StreamingRoutesReadLargeBodiesInPieces) {
  ServerOptions opts;
  opts.max_body_bytes = 1024;  // does not apply to streaming routes
  Start([](Router& r) {
    r.POST("/upload", [](RequestContext& c) {
       std::string name;
       uint64_t size = 0, sum = 0;
       // on_part gets the header of a part and on_data then gets its content piece by piece. A
       // default Status means success and lets the reading go on.
       Status st = c.ReadMultipart({
           .on_part = [&](const MultipartPart& p) { name = p.filename; return Status{}; },
           .on_data = [&](std::string_view d) {
             size += d.size();
             // The factor of 31 makes the sum depend on the order of the bytes, so swapped or lost
             // pieces show up. Unsigned overflow wraps, and the client side computes the same
             // formula.
             for (unsigned char ch : d) sum = sum * 31 + ch;
             return Status{};
           },
       });
       if (!st) {
         c.JSON(400, {{"error", st.error().text()}});
         return;
       }
       c.JSON(200, {{"name", name}, {"size", size}, {"sum", sum}});
     }).StreamBody();
    r.POST("/ignore", [](RequestContext& c) { c.String(200, "not read"); }).StreamBody();
    // Reports the largest piece one ReadBody gave.
    r.POST("/pieces", [](RequestContext& c) {
       std::string buf(1 << 20, '\0');
       size_t largest = 0, total = 0;
       // Stops on 0, the end of the body, and also when n holds an error. A failed read therefore
       // shows up as a total that is too small.
       for (auto n = c.ReadBody(buf.data(), buf.size()); n && *n > 0; n = c.ReadBody(buf.data(), buf.size())) {
         largest = std::max(largest, *n);
         total += *n;
       }
       c.JSON(200, {{"largest", largest}, {"total", total}});
     }).StreamBody();
    r.GET("/health", health).Inline();
  }, opts);
  // 3,000,000 bytes, far above the limit of 1024 set in the options, which must not apply to
  // streaming routes.
  std::string data(3 * 1000 * 1000, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // The pattern repeats every 251 bytes, a prime, so it never lines up with buffers whose size
    // is a power of two. A piece out of place then changes the sum.
    data[i] = static_cast<char>((i * 7919) % 251);
    // The cast matches the unsigned char loop in the handler. Where char is signed, values above
    // 127 would otherwise be added as negative numbers.
    sum = sum * 31 + static_cast<unsigned char>(data[i]);
  }
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" + data +
                     "\r\n--XyZ--\r\n";
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 100);  // sent once the handler reads
  ASSERT_TRUE(client.SendRaw(body));
  HttpResponse res = client.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, fmt::format(R"({{"name":"big.bin","size":3000000,"sum":{}}})", sum));
  EXPECT_EQ(client.Get("/health").status, 200);  // fully read: the connection goes on

  // On a connection that has been idle (its read buffer given back), a body
  // sent at once still comes in large pieces, not a few hundred bytes each.
  ASSERT_TRUE(client.SendRaw("POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) +
                             "\r\n\r\n" + data));
  auto pieces = nlohmann::json::parse(client.ReadResponse().body, nullptr, false);
  EXPECT_EQ(pieces["total"], data.size());
  // The handler offers a buffer of 1 MiB, so a small value here would come from the server's own
  // reads and not from the handler.
  EXPECT_GE(pieces["largest"].get<size_t>(), size_t{16384}) << pieces.dump();

  // The content type is refused by ReadMultipart itself, and the handler turns that error into the
  // JSON answer.
  HttpResponse wrong = HttpRequest(port_, "POST", "/upload", {{"Content-Type", "text/plain"}}, "x");
  EXPECT_EQ(wrong.body, R"({"error":"request Content-Type isn't multipart/form-data"})");

  // A body the handler never reads ends the connection after the answer.
  HttpClient ignored(port_);
  // Announces 100000 bytes and sends none. The answer must come all the same, and since the
  // announced body would stand before any further request, the connection has to close.
  ASSERT_TRUE(ignored.SendRaw("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  EXPECT_EQ(ignored.ReadResponse().body, "not read");
  EXPECT_TRUE(ignored.WaitClosed());
}

TEST_F(ServerTest, StreamingRoutesReadChunkedBodiesAndSeeBrokenOnes) {
  std::promise<std::string> outcome;
  Start([&](Router& r) {
    r.POST("/count", [&](RequestContext& c) {
       char buf[7];  // small reads: many round trips to the I/O thread
       size_t total = 0;
       while (true) {
         // There are three outcomes: no value means the read failed, 0 means the body is complete,
         // and any other number is the count of bytes in buf, at most 7.
         auto n = c.ReadBody(buf, sizeof buf);
         if (!n) {
           // Other errors pass on their own text, so a wrong kind shows in the failure message.
           // Only the broken request comes this way, and the promise can be set just once.
           outcome.set_value(n.error().is(kBodyReadFailed) ? "read failed" : n.error().text());
           return;
         }
         if (*n == 0) break;
         total += *n;
       }
       c.String(200, std::to_string(total));
     }).StreamBody();
  });
  HttpClient chunked(port_);
  ASSERT_TRUE(chunked.SendRaw("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"));
  // The chunks hold 5 and hexadecimal 10, which is 16, bytes. The framing around them must not be
  // counted: 5 + 16 = 21.
  EXPECT_EQ(chunked.ReadResponse().body, "21");

  // The client goes away halfway through: the handler's read fails instead
  // of waiting forever.
  {
    HttpClient broken(port_);
    // Sends 9 of the 1000 announced bytes. The end of the block destroys the client and with it
    // the connection.
    ASSERT_TRUE(broken.SendRaw("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly this"));
  }
  auto result = outcome.get_future();
  // The wait is bounded, so a read that never returns shows as a failed check and not as a test
  // that hangs.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), "read failed");
}

TEST(ServerListen, ReportsAPortInUseAndRouteErrors) {
  ServerOptions opts;
  opts.log_fd = -1;
  Server first(opts);
  // Listening alone takes the port. The first server is never started, yet the second must already
  // be refused.
  auto port = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  Server second(opts);
  std::string address = fmt::format("127.0.0.1:{}", *port);
  auto again = second.Listen(address);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), StartsWith("listen tcp " + address + ": bind: "));
  // The reason after "bind: " comes from the operating system, so only its key words are compared.
  EXPECT_THAT(again.error().text(), HasSubstr("in use"));

  Server bad_address(opts);
  EXPECT_EQ(bad_address.Listen("127.0.0.1").error().text(), "listen tcp 127.0.0.1: missing port in address");

  Server conflict(opts);
  conflict.Routes().GET("/a", [](RequestContext&) {});
  // The router merely stores the duplicate. Listen then has to return that error, so a server with
  // conflicting routes never opens its port.
  conflict.Routes().GET("/a", [](RequestContext&) {});
  auto refused = conflict.Listen("127.0.0.1:0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kInvalidRoute));
}

TEST(ServerListen, AllInterfacesFormListensOnLoopbackToo) {
  ServerOptions opts;
  opts.log_fd = -1;
  Server server(opts);
  server.Routes().GET("/health", health).Inline();
  // An empty host means all interfaces, and port 0 again leaves the choice to the system.
  auto port = server.Listen(":0");
  ASSERT_TRUE(port) << port.error().text();
  server.Start();
  EXPECT_EQ(HttpGet(*port, "/health").status, 200);
}

TEST(ServerListen, ShutdownFromAnotherThreadEndsServeAndTheListener) {
  ServerOptions opts;
  opts.log_fd = -1;
  auto server = std::make_unique<Server>(opts);
  server->Routes().GET("/health", health).Inline();
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  std::promise<void> served;
  // Serve blocks until the server is shut down, so it needs its own thread. The promise allows a
  // bounded wait for its return, which join alone does not offer.
  std::thread serving([&] {
    server->Serve();
    served.set_value();
  });
  // An answered request shows that Serve is running, so the Shutdown below ends a working server
  // and not one still starting.
  ASSERT_EQ(HttpGet(*port, "/health").status, 200);
  server->Shutdown();
  ASSERT_EQ(served.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Joined before the server is destroyed, because the thread still uses it inside Serve.
  serving.join();
  // Nothing accepts on the port any more, even before the server is destroyed.
  HttpClient after(*port);
  EXPECT_FALSE(after.Connected());
  server.reset();
}

TEST(WorkerPool, GrowsWhileAllAreBusyAndShrinksWhenIdle) {
  // At least 2 threads, at most 64, and a thread above the minimum leaves after 50 ms without
  // work.
  WorkerPool pool(2, 64, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.Threads(), 2u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      ++running;
      released.wait();
    });
  }
  // Every task blocks, so ten can be running at once only if the pool has grown to ten threads.
  ASSERT_TRUE(WaitFor([&] { return running.load() == 10; }));
  EXPECT_EQ(pool.Threads(), 10u);
  EXPECT_EQ(pool.Busy(), 10u);
  release.set_value();
  // The eight extra threads leave once their idle time is over, and the count must settle at the
  // minimum, not at zero.
  ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 2; }));
  EXPECT_EQ(pool.Busy(), 0u);

  // At the cap, tasks wait their turn instead of failing.
  WorkerPool capped(1, 2, std::chrono::milliseconds(1000));
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) capped.Submit([&] { ++done; });
  ASSERT_TRUE(WaitFor([&] { return done.load() == 20; }));
  EXPECT_LE(capped.Threads(), 2u);
}

// Marks its thread's end as the thread's last act, slowly: a pool that only
// waited for its workers' last step, not for their threads, returns first.
struct ThreadEndMark {
  // Stays null in threads that never set it, the main thread among them, and the destructor then
  // does nothing.
  std::atomic<int>* ended = nullptr;
  ~ThreadEndMark() {
    if (ended == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++*ended;
  }
};
// Each thread gets its own mark on first use, and its destructor runs while that thread is ending,
// which is before a join on it can return.
thread_local ThreadEndMark thread_end_mark;

TEST(WorkerPool, JoinsEveryWorkerIncludingThoseThatLeftIdle) {
  std::atomic<int> ended{0};
  {
    WorkerPool pool(1, 8, std::chrono::milliseconds(20));
    std::promise<void> release;  // destroyed before the pool: a failed check still frees the tasks
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 4; ++i) {
      pool.Submit([&] {
        // The four tasks all block at the same time, so they sit on four different threads and
        // each one leaves its own mark.
        thread_end_mark.ended = &ended;
        ++running;
        released.wait();
      });
    }
    ASSERT_TRUE(WaitFor([&] { return running.load() == 4; }));
    release.set_value();
    // Three workers leave idle while the pool lives; the fourth ends with it.
    ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 1; }));
  }
  // The pool's destructor has returned by now. Had it not joined a worker, the 20 ms sleep in the
  // mark would probably leave the count below 4.
  EXPECT_EQ(ended.load(), 4);
}

// The orderly end: the port refuses new connections at once, a request in
// flight is still answered (and told the connection ends), an idle
// keep-alive connection gets nothing more, and one that does not finish
// within the bound is left behind and counted.
TEST_F(ServerTest, DrainAnswersRequestsInFlightAndRefusesNewOnes) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set only once and a second set_value would throw, so only the first call of
  // /slow reports in.
  std::atomic<bool> first{true};
  Start([&](Router& r) {
    r.GET("/slow", [&](RequestContext& c) {
      if (first.exchange(false)) entered.set_value();
      released.wait();
      c.String(200, "done");
    });
    r.GET("/health", health);
  });
  HttpClient idle(port_);
  ASSERT_EQ(idle.Get("/health").status, 200);  // stays open, keep-alive
  HttpClient busy(port_);
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once the handler runs, the request is surely in flight. The idle connection is open as well
  // but must not be counted, hence exactly 1.
  entered.get_future().wait();
  ASSERT_EQ(server_->InFlight(), 1u);

  // Drain blocks until the running request is answered, and that request waits for this thread, so
  // Drain has to run on another one.
  auto drained = std::async(std::launch::async, [&] { return server_->Drain(std::chrono::seconds(30)); });
  // The refusal proves that draining has begun before the handler is released. Only then must the
  // answer carry "Connection: close".
  ASSERT_TRUE(WaitFor([&] { return !HttpClient(port_).Connected(); }));  // the listener is closed
  release.set_value();
  const HttpResponse answer = busy.ReadResponse();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(answer.Header("Connection"), "close");
  // Drain returns the number of requests it left behind. The slow one was answered within the
  // bound, so none remain.
  EXPECT_EQ(drained.get(), 0u);
  server_.reset();  // what is left of the idle connection goes with the server
  EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(ServerTest, DrainGivesUpOnARequestPastTheBound) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](Router& r) {
    r.GET("/stuck", [&](RequestContext& c) {
      entered.set_value();
      released.wait();
      c.String(200, "late");
    });
  });
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  // The handler is still waiting when the 50 ms are over, so Drain returns with this one request
  // counted.
  EXPECT_EQ(server_->Drain(std::chrono::milliseconds(50)), 1u);
  // Has to come before the reset: a worker pool joins its threads when it is destroyed, and this
  // one would otherwise still sit in wait().
  release.set_value();  // the worker ends; its answer has nowhere to go
  server_.reset();
  EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace orvanta::http

namespace orvanta::http {
namespace {

TEST(UsableCPUs, QuotaTextsAndTheAffinityMask) {
  struct Case {
    std::string_view text;
    std::optional<size_t> cpus;
  };
  // The text is quota and period. 200000 over 100000 gives 2, while 1.5 is rounded up to 2 and 0.5
  // up to 1. "max", unreadable text, an empty string and a period of 0 all mean that no limit is
  // known.
  const Case kCases[] = {{"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2},
                         {"50000 100000", 1},             {"", std::nullopt},    {"abc 100000", std::nullopt},
                         {"100000 0", std::nullopt}};
  for (const auto& c : kCases) EXPECT_EQ(CPUQuota(c.text), c.cpus) << c.text;

  // A thread allowed one CPU counts one, whatever the machine has.
  size_t seen = 0;
  // The mask is changed on a thread of its own, as sched_setaffinity with 0 applies to the calling
  // thread. The test's main thread keeps its CPUs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Starts from the CPUs the thread may use now and picks the first of them. CPU 0 need not be
    // allowed, for example in a container, and asking for it could fail.
    sched_getaffinity(0, sizeof one, &one);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // ASSERT leaves only the lambda here. seen then stays 0, so the check after the join fails
    // too.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    seen = UsableCPUs();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace orvanta::http
