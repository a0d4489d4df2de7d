// The route table: routes by method and path pattern, route groups with a
// path prefix and middleware, per-route middleware, a fallback chain for
// anything unmatched, and trailing-slash redirects. Patterns are matched
// against the percent-decoded path, segment by segment: a literal segment
// beats ":name" (one non-empty segment), which beats "*name" (the rest of the
// path, always last; its value starts with '/'). Registration happens before
// serving, on one thread; afterwards the table is read-only and safe to share.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request_context.h"

namespace orvanta::http {

inline constexpr ErrorCode kInvalidRoute{"invalid route"};

struct Route {
  std::string method;
  std::string path;           // the full pattern, "/api/bots/:id"
  std::string name;           // shown in the start-up listing
  HandlersChain handlers;     // group middleware, route middleware, handler
  bool inline_run = false;    // runs on the I/O thread: must be quick, never block
  bool stream_body = false;   // the body is not buffered; read it with ReadBody
  std::optional<size_t> max_body;  // the body limit when not the server's (413 beyond)
};

class Router;

// Options of the routes just registered; returned by the registration calls.
class RouteRef {
 public:
  RouteRef(Router* router, std::vector<Route*> routes) : router_(router), routes_(std::move(routes)) {}
  // The name shown in the start-up listing of routes.
  RouteRef& Name(std::string_view name);
  // Runs the whole chain on the I/O thread, for handlers that answer at once
  // without blocking (health checks, small static files). Its body is read
  // before the chain runs, like any buffered body.
  RouteRef& Inline(bool on = true);
  // Leaves the body unread until the handler reads it with ReadBody or
  // ReadMultipart; no body size limit applies unless MaxBody sets one. For
  // uploads. A streaming route can not be inline (its reads need the I/O
  // thread the chain would hold): the pair is a registration error.
  RouteRef& StreamBody(bool on = true);
  // The most body bytes this route takes, instead of the server's
  // max_body_bytes: larger bodies get 413 before the chain runs (a streaming
  // route's reads fail beyond it).
  RouteRef& MaxBody(size_t bytes);

 private:
  void checkInlineStream();

  Router* router_;
  std::vector<Route*> routes_;
};

// A path prefix and the middleware that every route registered through the
// group runs first. Cheap to copy; refers to its router, which must outlive it.
class RouteGroup {
 public:
  // A sub-group: this group's prefix and middleware, then the given ones.
  template <class... H>
  RouteGroup Group(std::string_view prefix, H&&... middleware) const {
    return group(prefix, chainOf(std::forward<H>(middleware)...));
  }
  // Adds middleware to the routes registered through this group from now on
  // (on the root group: to the fallback chain as well).
  template <class... H>
  RouteGroup& Use(H&&... middleware) {
    use(chainOf(std::forward<H>(middleware)...));
    return *this;
  }

  // Registers the handlers (route middleware first, the handler last).
  template <class... H>
  RouteRef GET(std::string_view path, H&&... h) { return Handle("GET", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef POST(std::string_view path, H&&... h) { return Handle("POST", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef PUT(std::string_view path, H&&... h) { return Handle("PUT", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef DELETE(std::string_view path, H&&... h) { return Handle("DELETE", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef PATCH(std::string_view path, H&&... h) { return Handle("PATCH", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef HEAD(std::string_view path, H&&... h) { return Handle("HEAD", path, chainOf(std::forward<H>(h)...)); }
  template <class... H>
  RouteRef OPTIONS(std::string_view path, H&&... h) { return Handle("OPTIONS", path, chainOf(std::forward<H>(h)...)); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  template <class... H>
  RouteRef Any(std::string_view path, H&&... h) { return any(path, chainOf(std::forward<H>(h)...)); }
  RouteRef Handle(std::string_view method, std::string_view path, HandlersChain handlers);

  // GET and HEAD of `path` send the one file `file` (ServeFile's rules). Inline.
  RouteRef StaticFile(std::string_view path, std::string file);
  // GET and HEAD of "<prefix>/*filepath" send the files under the folder
  // `root` (ServeStaticFolder's rules: no listings, misses go to the
  // fallback). Inline.
  RouteRef Static(std::string_view prefix, std::string root);

  const std::string& BasePath() const { return prefix_; }

  template <class... H>
  static HandlersChain chainOf(H&&... h) {
    HandlersChain chain;
    chain.reserve(sizeof...(H));
    (chain.emplace_back(std::forward<H>(h)), ...);
    return chain;
  }

 protected:
  RouteGroup(Router* router, std::string prefix, HandlersChain middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  RouteGroup group(std::string_view prefix, HandlersChain middleware) const;
  void use(HandlersChain middleware);
  RouteRef any(std::string_view path, HandlersChain handlers);
  HandlersChain combine(const HandlersChain& handlers) const;
  std::string absolutePath(std::string_view relative) const;

  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

// What a request's method and path lead to.
struct RouteMatch {
  enum class Kind { kRoute, kRedirect, kFallback };
  Kind kind = Kind::kFallback;
  const Route* route = nullptr;        // kRoute, and the fallback route for kFallback
  std::vector<PathParam> params;       // kRoute
  std::string redirect_path;           // kRedirect: the decoded path to go to
};

// The root group and the table. Not copyable; routes keep stable addresses.
class Router : public RouteGroup {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The chain for requests that match no route — including a known path with
  // a method it does not serve (there is no 405). Without one, such requests
  // get 404 "404 page not found". Root middleware runs first.
  template <class... H>
  RouteRef NoRoute(H&&... handlers) {
    return noRoute(chainOf(std::forward<H>(handlers)...));
  }

  // The first registration error (a conflict, a malformed pattern); the
  // server refuses to start with it. Text: "invalid route: <detail>".
  const std::optional<Error>& Err() const { return err_; }

  // Matches a request. A path that matches nothing, but would after adding
  // or removing one trailing slash, gives kRedirect (not for "/" or CONNECT).
  RouteMatch Find(std::string_view method, std::string_view path) const;

  // Every route in registration order.
  std::vector<const Route*> Routes() const;
  const Route& Fallback() const { return fallback_; }

 private:
  friend class RouteGroup;
  friend class RouteRef;

  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catch_all;
    std::string catch_all_name;
    Route* route = nullptr;
  };

  Route* add(std::string method, std::string path, HandlersChain handlers);
  void fail(std::string detail);
  RouteRef noRoute(HandlersChain handlers);
  void rebuildFallback();
  bool match(std::string_view method, std::string_view path, const Route** route,
             std::vector<PathParam>* params) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  std::deque<Route> routes_;
  HandlersChain no_route_;
  Route fallback_;
  std::optional<Error> err_;
};

}  // namespace orvanta::http
