// The API's front door over real HTTP against the real binary: health,
// login, the authentication middleware, statistics, the front end's files,
// the fallback and trailing-slash redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "common/encoding.h"
#include "common/sha256.h"
#include "nostr/event.h"
#include "nostr/nip19.h"
#include "support/http_client.h"
#include "support/process.h"

namespace orvanta {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::HttpGet;
using testing::HttpRequest;
using testing::TempDir;

constexpr std::string_view kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr std::string_view kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9";
constexpr const char* kPassword = "front door secret";
const std::string kIndex = "<!doctype html><title>index</title>";

// A signed NIP-98 login event for this server's login route; a new one
// on every call, since each is accepted once.
nostr::Event loginEvent(int kind = 27235, int64_t createdAt = 0,
                        std::string url = "http://127.0.0.1/api/auth/login") {
  static int serial = 0;
  nostr::Event ev;
  ev.kind = kind;
  ev.created_at = createdAt != 0 ? createdAt : duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ev.tags = {{"u", std::move(url)}, {"method", "POST"}};
  ev.content = "login " + std::to_string(++serial);
  EXPECT_TRUE(nostr::Sign(ev, kOwnerKey).has_value());
  return ev;
}

// A fresh login event whose pubkey is the owner's key in upper-case hex,
// signed over that spelling.
nostr::Event upperCaseLoginEvent() {
  nostr::Event ev = loginEvent();
  for (char& c : ev.pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto hash = Sha256(nostr::Serialize(ev));
  const std::string_view msg(reinterpret_cast<const char*>(hash.data()), hash.size());
  ev.sig = HexEncode(nostr::detail::SchnorrSign(msg, HexDecode(kOwnerKey).value(), std::string(32, '\x07')).value());
  return ev;
}

std::string loginBody(const nostr::Event& ev) {
  return nlohmann::json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", nostr::ToJSON(ev)}}.dump();
}

// One server for the whole suite, in a working folder with a small front end.
class API : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::filesystem::create_directories(*dir_ / "web/assets");
    testing::WriteFile(*dir_ / "web/index.html", kIndex);
    testing::WriteFile(*dir_ / "web/content.html", "<title>content</title>");
    testing::WriteFile(*dir_ / "web/assets/app.js", "console.log(1);");
    testing::WriteFile(*dir_ / "secret.txt", "outside the web root");
    port_ = testing::FreePort();
    testing::ProcessOptions opts;
    opts.cwd = dir_->path();
    opts.env = {{"HOME", dir_->path().string()}};
    server_ = new ChildProcess({testing::ServerBinary(), "-password", kPassword, "-port", std::to_string(port_)}, opts);
    ASSERT_TRUE(server_->WaitForOutput("Listening and serving HTTP")) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static testing::HttpResponse get(std::string_view target, testing::HeaderList headers = {}) {
    return HttpGet(port_, target, headers);
  }

  static std::string token() {
    auto res = HttpRequest(port_, "POST", "/api/auth/login", {}, loginBody(loginEvent()));
    EXPECT_EQ(res.status, 200) << res.body;
    return nlohmann::json::parse(res.body).value("token", "");
  }

  static inline TempDir* dir_ = nullptr;
  static inline ChildProcess* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(API, HealthAnswersWithoutHeaders) {
  auto res = get("/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(API, Login) {
  auto good = loginEvent();
  auto anyCase = loginEvent();
  auto tampered = good;
  tampered.content = "changed";
  auto note = loginEvent(1);
  auto stale = loginEvent(27235, duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 301);
  auto upper = upperCaseLoginEvent(), upperAnyCase = upperCaseLoginEvent();

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: a token comes back
  };
  const Case kCases[] = {
      {"empty object", "{}", 400, "Invalid request"},
      {"no body", "", 400, "Invalid request"},
      {"not json", "{", 400, "Invalid request"},
      {"wrong type", R"({"pubkey":1,"signature":"s","event":"e"})", 400, "Invalid request"},
      {"empty member", R"({"pubkey":"","signature":"s","event":"e"})", 400, "Invalid request"},
      {"bad signature", loginBody(tampered), 401, "invalid signature"},
      {"a public note", loginBody(note), 401, "invalid login event"},
      {"stale", loginBody(stale), 401, "event timestamp is too far from current time"},
      {"keys in any case", nlohmann::json{{"PubKey", anyCase.pubkey}, {"SIGNATURE", anyCase.sig}, {"event", nostr::ToJSON(anyCase)}}.dump(), 200, ""},
      {"signed login event", loginBody(good), 200, ""},
      {"the same event again", loginBody(good), 401, "invalid login event"},
      {"pubkey in upper case", loginBody(upper), 401, "invalid login event"},
      {"pubkey in upper case, keys in any case",
       nlohmann::json{{"Pubkey", upperAnyCase.pubkey}, {"signature", upperAnyCase.sig}, {"EVENT", nostr::ToJSON(upperAnyCase)}}.dump(),
       401, "invalid login event"},
      {"nested too deeply", R"({"pubkey":)" + std::string(40, '[') + std::string(40, ']') + "}", 400,
       "Invalid request"},
      {"event nested too deeply", nlohmann::json{{"pubkey", good.pubkey}, {"signature", "s"},
                                                 {"event", std::string(40, '[') + std::string(40, ']')}}.dump(),
       401, "failed to parse event: invalid JSON: nested deeper than 32 levels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = HttpRequest(port_, "POST", "/api/auth/login", {}, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    if (c.error.empty()) {
      EXPECT_FALSE(body.value("token", "").empty()) << res.body;
    } else {
      EXPECT_EQ(res.body, (nlohmann::json{{"error", c.error}}.dump()));
    }
  }
}

// An unauthenticated client cannot make the server hold more than 64 KiB of
// login body, whether it says so in Content-Length or just keeps sending.
TEST_F(API, LoginBodyIsBounded) {
  const std::string padded = loginBody(loginEvent());
  const std::string atLimit = padded + std::string((64 << 10) - padded.size(), ' ');
  auto fits = HttpRequest(port_, "POST", "/api/auth/login", {}, atLimit);
  EXPECT_EQ(fits.status, 200) << fits.body;

  auto over = HttpRequest(port_, "POST", "/api/auth/login", {}, atLimit + " ");
  EXPECT_EQ(over.status, 413);

  // A declared 8 MiB body is refused before any of it is read.
  testing::HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n{"));
  auto declared = client.ReadResponse();
  EXPECT_EQ(declared.status, 413) << declared.error;

  // Chunked, without a length: cut off once past the limit.
  testing::HttpClient chunked(port_);
  std::string chunk = std::string("10000\r\n") + std::string(0x10000, '{') + "\r\n";
  ASSERT_TRUE(chunked.SendRaw("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunk + chunk));
  auto streamed = chunked.ReadResponse();
  EXPECT_EQ(streamed.status, 413) << streamed.error;
}

TEST_F(API, AuthenticationMiddleware) {
  std::string t = token();
  // A token of the same secret that expired an hour ago.
  std::ostringstream logs;
  Logger logger(logs);
  auto past = system_clock::now() - hours(25);
  auto oldService =
      auth::Service::NewService(nullptr, logger, kPassword, hours(24), "", {.clock = [past] { return past; }});
  auto oldEvent = loginEvent(27235, duration_cast<seconds>(past.time_since_epoch()).count());
  std::string expired = *oldService->Login(oldEvent.pubkey, "", nostr::ToJSON(oldEvent), {"127.0.0.1", "/api/auth/login"});

  struct Case {
    const char* name;
    std::string target, authorization;
    int status;
    std::string body;
  };
  const std::string pubkey = loginEvent().pubkey;
  const Case kCases[] = {
      {"no header", "/api/bots", "", 401, R"({"error":"Authentication required"})"},
      {"junk token", "/api/bots", "Bearer x", 401, R"({"error":"Invalid authentication token"})"},
      {"expired token", "/api/bots", "Bearer " + expired, 401, R"({"error":"Invalid authentication token"})"},
      {"verify", "/api/auth/verify", "Bearer " + t, 200, R"({"pubkey":")" + pubkey + R"("})"},
      {"verify without prefix", "/api/auth/verify", t, 200, R"({"pubkey":")" + pubkey + R"("})"},
      {"verify without token", "/api/auth/verify", "", 401, R"({"error":"Authentication required"})"},
      {"stats", "/api/stats", "Bearer " + t, 200,
       R"({"bots":0,"enabled_bots":0,"failed_24h":0,"failed_7d":0,"last_post_at":null,"published_24h":0,"published_7d":0})"},
      {"bot stats", "/api/stats/3", "Bearer " + t, 404, R"({"error":"Bot not found"})"},
      {"stats without token", "/api/stats", "", 401, R"({"error":"Authentication required"})"},
      {"content without token", "/api/content/1", "", 401, R"({"error":"Authentication required"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::HeaderList headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto res = get(c.target, headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// The whole route table, checked against the table the server printed at
// start: every owner route refuses a request without a token and reaches its
// handler with one (its own JSON answer, whatever its status, never 401 and
// never the front end's fallback); every public route answers without one. A
// route added, removed or mistyped on either side fails the comparison.
TEST_F(API, RouteTable) {
  struct Route {
    const char* method;
    const char* pattern;  // as the server lists it
    const char* target;   // a request path that matches it
    bool owner;           // requireAuth runs first
  };
  const Route kRoutes[] = {
      {"GET", "/health", "/health", false},
      {"POST", "/api/auth/login", "/api/auth/login", false},
      {"GET", "/api/auth/verify", "/api/auth/verify", true},
      {"GET", "/api/bots", "/api/bots", true},
      {"POST", "/api/bots", "/api/bots", true},
      {"GET", "/api/bots/:id", "/api/bots/7", true},
      {"PUT", "/api/bots/:id", "/api/bots/7", true},
      {"DELETE", "/api/bots/:id", "/api/bots/7", true},
      {"GET", "/api/bots/:id/config", "/api/bots/7/config", true},
      {"PUT", "/api/bots/:id/config", "/api/bots/7/config", true},
      {"GET", "/api/bots/:id/relays", "/api/bots/7/relays", true},
      {"PUT", "/api/bots/:id/relays", "/api/bots/7/relays", true},
      {"POST", "/api/bots/:id/profile/publish", "/api/bots/7/profile/publish", true},
      {"POST", "/api/bots/:id/run", "/api/bots/7/run", true},
      {"POST", "/api/bots/:id/enable", "/api/bots/7/enable", true},
      {"POST", "/api/bots/:id/disable", "/api/bots/7/disable", true},
      {"POST", "/api/bots/:id/post", "/api/bots/7/post", true},
      {"POST", "/api/bots/:id/check", "/api/bots/7/check", true},
      {"GET", "/api/bots/:id/posts", "/api/bots/7/posts", true},
      {"GET", "/api/bots/:id/queue", "/api/bots/7/queue", true},
      {"POST", "/api/bots/:id/queue/next", "/api/bots/7/queue/next", true},
      {"GET", "/api/content/:botId", "/api/content/7", true},
      {"POST", "/api/content/:botId/upload", "/api/content/7/upload", true},
      {"DELETE", "/api/content/:botId/:filename", "/api/content/7/a.jpg", true},
      {"POST", "/api/content/:botId/uploadToMediaServer", "/api/content/7/uploadToMediaServer", true},
      {"GET", "/api/content/:botId/details", "/api/content/7/details", true},
      {"GET", "/api/content/:botId/file/:filename", "/api/content/7/file/a.jpg", true},
      {"PUT", "/api/content/:botId/:filename/caption", "/api/content/7/a.jpg/caption", true},
      {"GET", "/api/content/:botId/archive", "/api/content/7/archive", true},
      {"GET", "/api/content/:botId/archive/file/:filename", "/api/content/7/archive/file/a.jpg", true},
      {"POST", "/api/content/:botId/archive/:filename/requeue", "/api/content/7/archive/a.jpg/requeue", true},
      {"GET", "/api/stats", "/api/stats", true},
      {"GET", "/api/stats/:botId", "/api/stats/7", true},
      {"GET", "/", "/", false},
      {"HEAD", "/", "/", false},
      {"GET", "/content.html", "/content.html", false},
      {"HEAD", "/content.html", "/content.html", false},
      {"GET", "/assets/*filepath", "/assets/app.js", false},
      {"HEAD", "/assets/*filepath", "/assets/app.js", false},
  };

  // "[ORVANTA-debug] GET    /api/bots/:id             --> getBot (2 handlers)"
  std::set<std::pair<std::string, std::string>> listed, tabled;
  std::istringstream out(server_->Stdout());
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string prefix, method, pattern, arrow;
    if (words >> prefix >> method >> pattern >> arrow && prefix == "[ORVANTA-debug]" && arrow == "-->") {
      listed.emplace(method, pattern);
    }
  }
  for (const auto& r : kRoutes) tabled.emplace(r.method, r.pattern);
  EXPECT_EQ(tabled, listed);

  const std::string t = token();
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto anonymous = HttpRequest(port_, r.method, r.target);
    if (r.owner) {
      EXPECT_EQ(anonymous.status, 401);
      EXPECT_EQ(anonymous.body, R"({"error":"Authentication required"})");
      auto owned = HttpRequest(port_, r.method, r.target, {{"Authorization", "Bearer " + t}});
      EXPECT_NE(owned.status, 401) << owned.body;
      EXPECT_EQ(owned.Header("Content-Type"), "application/json; charset=utf-8") << owned.status << " " << owned.body;
      EXPECT_NE(owned.body, kIndex);
    } else {
      EXPECT_GE(anonymous.status, 200);
      EXPECT_LT(anonymous.status, 500);
      EXPECT_NE(anonymous.status, 401);
    }
  }
}

TEST_F(API, FrontEndFilesAndFallback) {
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string body;      // checked when not empty
    std::string location;  // checked when not empty
  };
  const Case kCases[] = {
      {"index", "GET", "/", 200, kIndex, ""},
      {"content page", "GET", "/content.html", 200, "<title>content</title>", ""},
      {"asset", "GET", "/assets/app.js", 200, "console.log(1);", ""},
      {"missing asset falls back", "GET", "/assets/missing.js", 200, kIndex, ""},
      {"front-end path", "GET", "/some/front-end/page", 200, kIndex, ""},
      {"unsupported method", "PATCH", "/api/bots", 200, kIndex, ""},
      {"index.html redirect", "GET", "/index.html", 301, "", "./"},
      {"dot-dot segment", "GET", "/x/../secret.txt", 400, "invalid URL path\n", ""},
      {"encoded traversal", "GET", "/assets/%2e%2e/%2e%2e/secret.txt", 400, "invalid URL path\n", ""},
      {"trailing slash GET", "GET", "/api/bots/", 301, "", "/api/bots"},
      {"trailing slash POST", "POST", "/api/bots/", 307, "", "/api/bots"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = HttpRequest(port_, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location"), c.location);
    }
    EXPECT_THAT(res.body, ::testing::Not(HasSubstr("outside the web root")));
  }
  // The request log names each request on stdout, IPv4 clients of the
  // dual-stack listener as IPv4 addresses.
  EXPECT_TRUE(server_->WaitForOutput("\"/some/front-end/page\""));
  EXPECT_THAT(server_->Stdout(), HasSubstr(" 127.0.0.1 | GET "));
  EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr("::ffff:")));
}

// A server of its own in `dir` with extra environment, for the settings that
// change sign-in; the caller waits for it to serve.
std::unique_ptr<ChildProcess> startServer(const TempDir& dir, int port,
                                          std::vector<std::pair<std::string, std::string>> env = {}) {
  testing::ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = std::move(env);
  opts.env.emplace_back("HOME", dir.path().string());
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{testing::ServerBinary(), "-password", kPassword, "-port", std::to_string(port)}, opts);
}

std::string loginRequest(std::string_view host, const std::string& body) {
  return "POST /api/auth/login HTTP/1.1\r\nHost: " + std::string(host) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An event that the owner signed for another site, replayed here with that
// site's name as Host: accepted when the Host header is all the server knows,
// refused once public_url names the server's own origin.
TEST(SignIn, PublicURLClosesCrossSiteReplay) {
  TempDir dir;
  const int port = testing::FreePort();
  auto server = startServer(dir, port, {{"ORVANTA_PUBLIC_URL", "https://bots.example.org"}});
  ASSERT_TRUE(server->WaitForOutput("Listening and serving HTTP")) << server->Stderr();

  struct Case {
    const char* name;
    std::string url, host;
    int status;
  };
  const Case kCases[] = {
      {"event for another site", "https://other-site.example/api/auth/login", "other-site.example", 401},
      {"event for this server, Host as the proxy sends it", "https://bots.example.org/api/auth/login", "127.0.0.1",
       200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = loginEvent(27235, 0, c.url);
    testing::HttpClient client(port);
    ASSERT_TRUE(client.SendRaw(loginRequest(c.host, loginBody(ev))));
    auto res = client.ReadResponse();
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"error":"invalid login event"})");
    }
  }
}

// A token issued while anyone could log in stops working once a restart
// sets allowed_npub to another key (same key password, so the MAC verifies).
TEST(SignIn, TokensFollowAllowedNpubAcrossRestart) {
  TempDir dir;
  const int port = testing::FreePort();
  std::string token;
  {
    auto server = startServer(dir, port);
    ASSERT_TRUE(server->WaitForOutput("Listening and serving HTTP")) << server->Stderr();
    auto ev = loginEvent();
    auto res = HttpRequest(port, "POST", "/api/auth/login", {}, loginBody(ev));
    ASSERT_EQ(res.status, 200) << res.body;
    token = nlohmann::json::parse(res.body).value("token", "");
    EXPECT_EQ(HttpGet(port, "/api/auth/verify", {{"Authorization", "Bearer " + token}}).status, 200);
  }
  const std::string otherNpub = *nostr::EncodeNpub(*nostr::PublicKeyFromPrivate(kOtherKey));
  auto server = startServer(dir, port, {{"ORVANTA_ALLOWED_NPUB", otherNpub}});
  ASSERT_TRUE(server->WaitForOutput("Listening and serving HTTP")) << server->Stderr();
  auto res = HttpGet(port, "/api/auth/verify", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"Invalid authentication token"})");
}

// The engine's limits come from the server section of the configuration.
TEST(Serving, ServerLimitsFromTheConfiguration) {
  // Two connections open at once; a third is closed without an answer. (A
  // server of its own, whose idle connections stay open however slow the
  // machine is.)
  {
    TempDir dir;
    const int port = testing::FreePort();
    auto server = startServer(dir, port, {{"ORVANTA_SERVER.MAX_CONNECTIONS", "2"}});
    ASSERT_TRUE(server->WaitForOutput("Listening and serving HTTP")) << server->Stderr();
    testing::HttpClient first(port), second(port);
    EXPECT_EQ(first.Get("/health").status, 200);
    EXPECT_EQ(second.Get("/health").status, 200);
    testing::HttpClient third(port, seconds(10));
    third.SendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(third.ReadResponse().status, 0);
  }

  // A client that never finishes its headers is cut off after 2 s, not 60.
  TempDir dir;
  const int port = testing::FreePort();
  auto server = startServer(dir, port, {{"ORVANTA_SERVER.HEADER_TIMEOUT", "2"}});
  ASSERT_TRUE(server->WaitForOutput("Listening and serving HTTP")) << server->Stderr();
  testing::HttpClient slow(port, seconds(20));
  ASSERT_TRUE(slow.SendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(slow.WaitClosed());  // within the client's 20 s
}

TEST(Serving, PortInUseIsFatal) {
  TempDir dir;
  testing::ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"HOME", dir.path().string()}};
  int port = testing::FreePort();
  ChildProcess first({testing::ServerBinary(), "-password", "x", "-port", std::to_string(port)}, opts);
  ASSERT_TRUE(first.WaitForOutput("Listening and serving HTTP")) << first.Stderr();
  TempDir otherDir;  // a folder of its own: one key file serves one server
  opts.cwd = otherDir.path();
  auto second = testing::RunProcess({testing::ServerBinary(), "-password", "x", "-port", std::to_string(port)}, opts);
  EXPECT_EQ(second.exit_code, 1);
  std::istringstream lines(second.err);
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(nlohmann::json::parse(line));
  ASSERT_GE(entries.size(), 2u) << second.err;
  EXPECT_EQ(entries[entries.size() - 2]["msg"], "Starting server");
  EXPECT_EQ(entries[entries.size() - 2]["address"], ":" + std::to_string(port));
  EXPECT_EQ(entries.back()["level"], "fatal");
  EXPECT_EQ(entries.back()["msg"], "Failed to start server");
}

}  // namespace
}  // namespace orvanta
