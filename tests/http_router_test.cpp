// The route table without a network: matching (literals, parameters,
// catch-alls, priorities, backtracking), trailing-slash redirects,
// registration errors, groups and the handler chain.
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/url.h"

namespace orvanta::http {
namespace {

using ::testing::HasSubstr;

// The matching and registration tests only look routes up or register them, so this handler never
// runs there. The name is captured by copy because the handler outlives this call.
Handler named(std::string name) {
  return [name](RequestContext& c) { c.String(200, name); };
}

// Joins the parameters in the order the router returned them, so one string comparison checks
// keys, values and order: botId=3 and filename=x.jpg become "botId=3,filename=x.jpg". An empty
// list gives "", which is what the table expects for literal routes, redirects and fallbacks.
std::string paramsText(const std::vector<PathParam>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : ",") + p.key + "=" + p.value;
  return out;
}

// The routes are chosen to compete at the same position: "new" against ":id" below /api/bots,
// "fixed" against "*rest" below /mixed. Each route's Name equals the label in its handler, and the
// table compares the names.
class RouterMatch : public ::testing::Test {
 protected:
  RouterMatch() {
    r_.GET("/", named("root")).Name("root");
    r_.GET("/health", named("health")).Name("health");
    r_.GET("/api/bots", named("list")).Name("list");
    r_.GET("/api/bots/new", named("new")).Name("new");
    r_.GET("/api/bots/:id", named("get")).Name("get");
    r_.GET("/api/bots/:id/config", named("config")).Name("config");
    r_.GET("/api/content/:botId/:filename", named("file")).Name("file");
    // "list" shares its position with ":filename". The path /api/content/3/list/all has to go
    // through the literal, while /api/content/3/x.jpg goes through the parameter.
    r_.GET("/api/content/:botId/list/all", named("all")).Name("all");
    r_.GET("/dir/", named("dir")).Name("dir");
    r_.GET("/assets/*filepath", named("assets")).Name("assets");
    // The catch-all is registered before its literal sibling, whereas /api/bots/new comes before
    // ":id". Together they show that a literal wins whatever the order of registration.
    r_.GET("/mixed/*rest", named("mixed-rest")).Name("mixed-rest");
    r_.GET("/mixed/fixed", named("mixed-fixed")).Name("mixed-fixed");
    r_.POST("/api/bots", named("create")).Name("create");
    r_.PUT("/api/bots/:id", named("update")).Name("update");
    r_.Any("/any", named("any")).Name("any");
  }
  Router r_;
};

TEST_F(RouterMatch, Table) {
  using Kind = RouteMatch::Kind;
  struct Case {
    std::string_view name, method, path;
    Kind kind;
    std::string_view route;   // the matched route's name, or the redirect path
    std::string_view params;
  };
  // In the backtracking row, /api/bots/new/config first fits the literal "new", which has no
  // "config" below it. The search then has to return to ":id" and yield id=new. A redirect is
  // given only where adding or removing exactly one slash reaches a route of the same method, so
  // /api/bots// falls through to the fallback.
  const Case cases[] = {
      {"root", "GET", "/", Kind::kRoute, "root", ""},
      {"literal", "GET", "/health", Kind::kRoute, "health", ""},
      {"literal beats parameter", "GET", "/api/bots/new", Kind::kRoute, "new", ""},
      {"parameter", "GET", "/api/bots/42", Kind::kRoute, "get", "id=42"},
      {"parameter holds any bytes", "GET", "/api/bots/a b:c", Kind::kRoute, "get", "id=a b:c"},
      {"parameter then literal", "GET", "/api/bots/42/config", Kind::kRoute, "config", "id=42"},
      {"literal 'new' backtracks to the parameter", "GET", "/api/bots/new/config", Kind::kRoute, "config", "id=new"},
      {"two parameters", "GET", "/api/content/3/x.jpg", Kind::kRoute, "file", "botId=3,filename=x.jpg"},
      {"parameter then literals", "GET", "/api/content/3/list/all", Kind::kRoute, "all", "botId=3"},
      {"catch-all with leading slash", "GET", "/assets/css/app.css", Kind::kRoute, "assets",
       "filepath=/css/app.css"},
      {"catch-all of the folder itself", "GET", "/assets/", Kind::kRoute, "assets", "filepath=/"},
      {"catch-all keeps dot segments as they are", "GET", "/assets/../x", Kind::kRoute, "assets",
       "filepath=/../x"},
      {"literal beats catch-all", "GET", "/mixed/fixed", Kind::kRoute, "mixed-fixed", ""},
      {"catch-all next to a literal", "GET", "/mixed/other/x", Kind::kRoute, "mixed-rest", "rest=/other/x"},
      {"method picks the tree", "POST", "/api/bots", Kind::kRoute, "create", ""},
      {"PUT with a parameter", "PUT", "/api/bots/5", Kind::kRoute, "update", "id=5"},
      {"any method: DELETE", "DELETE", "/any", Kind::kRoute, "any", ""},
      {"any method: OPTIONS", "OPTIONS", "/any", Kind::kRoute, "any", ""},
      {"empty segment is no parameter", "GET", "/api/bots//config", Kind::kFallback, "NoRoute", ""},
      {"parameter is one segment only", "GET", "/api/content/3", Kind::kFallback, "NoRoute", ""},
      {"known path, other method", "DELETE", "/api/bots", Kind::kFallback, "NoRoute", ""},
      {"unknown method", "BREW", "/health", Kind::kFallback, "NoRoute", ""},
      {"case matters", "GET", "/Health", Kind::kFallback, "NoRoute", ""},
      {"extra slash removed", "GET", "/api/bots/", Kind::kRedirect, "/api/bots", ""},
      {"slash removed after a parameter", "GET", "/api/bots/42/", Kind::kRedirect, "/api/bots/42", ""},
      {"slash added", "GET", "/dir", Kind::kRedirect, "/dir/", ""},
      {"slash added for a catch-all", "GET", "/assets", Kind::kRedirect, "/assets/", ""},
      {"redirect stays within the method", "PUT", "/api/bots/5/", Kind::kRedirect, "/api/bots/5", ""},
      {"no redirect into another method's route", "DELETE", "/api/bots/", Kind::kFallback, "NoRoute", ""},
      {"two slashes is not one", "GET", "/api/bots//", Kind::kFallback, "NoRoute", ""},
      {"CONNECT never redirects", "CONNECT", "/any/", Kind::kFallback, "NoRoute", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteMatch m = r_.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // A redirect is judged by its path alone. An unmatched request still carries a route, the one
    // named "NoRoute", so the other two kinds share the branch below.
    if (c.kind == Kind::kRedirect) {
      EXPECT_EQ(m.redirect_path, c.route);
    } else {
      // ASSERT leaves the test at once, so the next line never reads through a null route.
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->name, c.route);
    }
    // Checked for redirects and fallbacks too: values collected on a branch that led nowhere must
    // not stay in the result. For /api/bots/42/ the list has to be empty although ":id" was tried.
    EXPECT_EQ(paramsText(m.params), c.params);
  }
}

// A bad registration does not throw. The router stores the error and accepts further calls, so the
// caller can register everything and ask Err() once at the end.
TEST(Router, RegistrationErrorsAreKeptAndTheFirstWins) {
  struct Case {
    std::string_view name, first, second, error;
  };
  // In the first two rows each path is valid alone and only the pair conflicts. In the others the
  // second path is wrong by itself, and "/ok" or a plain route merely comes before it.
  const Case cases[] = {
      {"duplicate", "/a/:id", "/a/:id", "handlers are already registered for path '/a/:id' (GET)"},
      {"parameter names differ", "/a/:id", "/a/:name/x", "':name' in new path '/a/:name/x' conflicts with existing wildcard ':id'"},
      {"catch-all not last", "/ok", "/a/*rest/b", "catch-all routes are only allowed at the end of the path in path '/a/*rest/b'"},
      {"unnamed parameter", "/ok", "/a/:", "wildcards must be named with a non-empty name in path '/a/:'"},
      {"wildcard inside a segment", "/ok", "/a/b:c", "wildcards must start a path segment in path '/a/b:c'"},
      {"two wildcards in a segment", "/ok", "/a/:b:c", "only one wildcard per path segment is allowed in path '/a/:b:c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored error stays with its router, so each row needs a new one.
    Router r;
    r.GET(c.first, named("1"));
    EXPECT_FALSE(r.Err().has_value());
    r.GET(c.second, named("2"));
    // The catch-all here has no name, which makes this call an error in its own right. Without it
    // the test could not tell "first wins" from "last wins".
    r.GET("/:x/:y/*", named("3"));  // a later error does not replace the first
    ASSERT_TRUE(r.Err().has_value());
    EXPECT_TRUE(r.Err()->is(kInvalidRoute));
    EXPECT_EQ(r.Err()->text(), "invalid route: " + std::string(c.error));
  }
  Router r;
  // Static adds its own catch-all below the prefix, and the refusal of ":x" arrives through the
  // same Err() as the errors of GET.
  r.Static("/assets/:x", "./web");
  ASSERT_TRUE(r.Err());
  EXPECT_THAT(r.Err()->text(), HasSubstr("URL parameters can not be used when serving a static folder"));
}

// A route's chain is put together when it is registered: the middleware its groups hold at that
// moment, outermost first, then the route's own handlers. The steps write to a shared trail, so
// the order of execution can be compared directly.
TEST(Router, GroupsJoinPrefixesAndStackMiddleware) {
  Router r;
  std::vector<std::string> trail;
  // The trail is held by reference so that all steps write to one list, but s is copied, because
  // the outer lambda's parameter is gone by the time the handler runs.
  auto step = [&trail](std::string s) { return [&trail, s](RequestContext&) { trail.push_back(s); }; };
  r.Use(step("root"));
  auto api = r.Group("/api", step("api"));
  // The prefix has no leading slash; joining puts one in, giving "/api/bots".
  auto bots = api.Group("bots", step("bots"));
  // An empty path means the group's own path, /api/bots, while "/" means /api/bots/. With both
  // registered, neither request is redirected.
  bots.GET("", step("list"));
  bots.GET("/", step("slash"));
  // The last argument is the handler and those before it are middleware for this route alone.
  bots.GET(":id", step("route-mw"), step("get"));
  // The joined path /api/../health is cleaned to /health. The route still runs the middleware of
  // the group it was registered on.
  api.GET("/../health", step("cleaned"));
  r.NoRoute(step("fallback"));
  r.Use(step("late"));  // reaches the fallback, not the routes already made
  ASSERT_FALSE(r.Err().has_value()) << r.Err()->text();

  struct Case {
    std::string_view path;
    std::vector<std::string> trail;
  };
  const Case cases[] = {
      {"/api/bots", {"root", "api", "bots", "list"}},
      {"/api/bots/", {"root", "api", "bots", "slash"}},
      {"/api/bots/9", {"root", "api", "bots", "route-mw", "get"}},
      {"/health", {"root", "api", "cleaned"}},
      {"/nowhere", {"root", "late", "fallback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // All rows write to the one trail the steps refer to, so it has to be emptied before each run.
    trail.clear();
    RouteMatch m = r.Find("GET", c.path);
    ASSERT_NE(m.route, nullptr);
    RequestContext ctx;
    ctx.RunChain(m.route->handlers);
    EXPECT_EQ(trail, c.trail);
  }
  EXPECT_EQ(bots.BasePath(), "/api/bots");
  // A trailing slash in a group's prefix is kept when the paths are joined.
  EXPECT_EQ(api.Group("/x/").BasePath(), "/api/x/");
}

TEST(RequestChain, AbortNextAndValues) {
  std::vector<std::string> trail;
  // The same chain runs twice, first for a context without a request and then for one with an
  // Authorization header. The handlers refer to the outer trail, which is cleared between the
  // runs.
  HandlersChain chain = {
      [&](RequestContext& c) {
        trail.push_back("log:before");
        // Next runs the remaining handlers inside this call, so the line after it sees the final
        // status. When a later handler aborts, Next still returns here, which is why the denied
        // run ends with "log:after status 401".
        c.Next();  // runs the rest now
        trail.push_back("log:after status " + std::to_string(c.StatusCode()));
      },
      [&](RequestContext& c) {
        trail.push_back("auth");
        if (c.Header("Authorization").empty()) {
          // Aborting keeps later handlers from starting but does not leave the current one, hence
          // the return.
          c.AbortWithStatusJSON(401, {{"error", "Authentication required"}});
          return;
        }
        c.Set("pubkey", std::string("abc"));
        // Stored as an int, so only GetAs<int> finds it. Asking for a string gives a null pointer
        // from GetAs and "" from GetString.
        c.Set("count", 3);
      },
      [&](RequestContext&) { trail.push_back("plain"); },  // returns without Next: the chain goes on
      [&](RequestContext& c) {
        trail.push_back("handler " + c.GetString("pubkey") + " " + std::to_string(*c.GetAs<int>("count")));
        EXPECT_EQ(c.Get("missing"), nullptr);
        EXPECT_EQ(c.GetAs<std::string>("count"), nullptr);  // wrong type
        EXPECT_EQ(c.GetString("count"), "");
        c.String(200, "ok");
      },
  };
  // No request is set, so the Authorization lookup comes back empty and the chain takes the 401
  // path.
  RequestContext denied;
  denied.RunChain(chain);
  EXPECT_EQ(trail, (std::vector<std::string>{"log:before", "auth", "log:after status 401"}));
  EXPECT_TRUE(denied.IsAborted());
  EXPECT_EQ(denied.ResponseBody(), R"({"error":"Authentication required"})");

  trail.clear();
  RequestContext allowed;
  RequestHeader h;
  h.method(boost::beast::http::verb::get);
  h.set("Authorization", "Bearer t");
  allowed.SetRequest(h, "/", "");
  allowed.RunChain(chain);
  EXPECT_EQ(trail, (std::vector<std::string>{"log:before", "auth", "plain", "handler abc 3", "log:after status 200"}));
  EXPECT_FALSE(allowed.IsAborted());
}

TEST(RequestContext, RedirectResolvesRelativeTargetsAndCleansDotSegments) {
  struct Case {
    std::string_view name, method, path, location, want_location, want_body;
  };
  // For "../c/./d/" on /a/b, the folder /a/ is put in front, /a/../c/./d/ is cleaned to /c/d, and
  // the final slash is restored. Only the GET rows expect a link as body. The link is
  // HTML-escaped, so "&" becomes "&amp;" there and stays "&" in Location.
  const Case cases[] = {
      {"absolute path", "GET", "/a/b", "/x/y", "/x/y", "<a href=\"/x/y\">Found</a>.\n\n"},
      {"relative to the folder", "GET", "/a/b", "c", "/a/c", "<a href=\"/a/c\">Found</a>.\n\n"},
      {"dot segments cleaned, slash kept", "POST", "/a/b", "../c/./d/", "/c/d/", ""},
      {"query kept", "GET", "/a", "/b?x=1&y=<", "/b?x=1&y=<", "<a href=\"/b?x=1&amp;y=&lt;\">Found</a>.\n\n"},
      {"full URL as given", "GET", "/", "https://example.com/a/../b", "https://example.com/a/../b", ""},
      {"non-ASCII escaped", "HEAD", "/", "/é", "/%C3%A9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestContext ctx;
    RequestHeader h;
    h.method_string(c.method);
    ctx.SetRequest(h, std::string(c.path), "");
    ctx.Redirect(302, c.location);
    EXPECT_EQ(ctx.StatusCode(), 302);
    EXPECT_EQ(ctx.ResponseHeader("Location"), c.want_location);
    // The full-URL row makes no statement about the body, so its empty want_body is not compared.
    if (c.name != "full URL as given") {
      EXPECT_EQ(ctx.ResponseBody(), c.want_body);
    }
  }
}

TEST(URL, CleanPathAndDotDot) {
  struct Case {
    std::string_view in, clean;
    bool dotdot;
  };
  // In "/a/../../b" the first ".." cancels "a" and the second is dropped at the root, giving "/b".
  // The relative form has no root to stop at and keeps "../b". Only a whole segment counts as
  // dot-dot, so "a..b" and "..." do not.
  const Case cases[] = {
      {"", ".", false},
      {"/", "/", false},
      {"/a//b/./c/", "/a/b/c", false},
      {"/a/../../b", "/b", true},
      {"a/../../b", "../b", true},
      {"/..", "/", true},
      {"/a..b/c", "/a..b/c", false},
      {"/a\\..\\b", "/a\\..\\b", true},  // a backslash counts as a separator for the check
      {"/...", "/...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    // The check reads the raw input, not the cleaned path: "/a/../../b" cleans to a plain "/b" and
    // must still be reported.
    EXPECT_EQ(ContainsDotDot(c.in), c.dotdot);
  }
}

TEST(URL, TargetsAndQueries) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query;
  };
  // The path is decoded but not cleaned, so %2e%2e arrives as ".."; the query stays raw, as in
  // x=%20. The row with %00 gives its length of 2 explicitly, since a plain literal would end at
  // the zero byte.
  const Case cases[] = {
      {"/a%20b/%2e%2e?x=%20", true, "/a b/..", "x=%20"},
      {"/a+b", true, "/a+b", ""},
      {"/%00", true, std::string_view("/\0", 2), ""},
      {"http://h:8/p?q", true, "/p", "q"},
      {"http://h", true, "/", ""},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"relative", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok);
    // A refused target has no value to look into, so its path and query columns are unused.
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }
  // Pairs with a broken escape (d=%zz) or a semicolon (e;f=2) are dropped, and so is the empty
  // piece between "&&". A lone "c" keeps an empty value, "=v" keeps an empty key, and the repeated
  // "a" stays twice, in order.
  auto q = ParseQuery("a=1&b=x+y&&c&d=%zz&e;f=2&=v&a=3");
  std::vector<std::string> got;
  for (const auto& p : q) got.push_back(p.key + ":" + p.value);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:x y", "c:", ":v", "a:3"}));
  // "?", "#" and "%" would change the meaning of a path and are escaped, while slashes stay as
  // separators. "é" is escaped byte by byte from its UTF-8 form.
  EXPECT_EQ(EscapePath("/a b/é?#%:@&=+$,;~"), "/a%20b/%C3%A9%3F%23%25:@&=+$,;~");
}

}  // namespace
}  // namespace orvanta::http
