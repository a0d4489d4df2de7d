/*
 * Builds one tree of path segments per HTTP method and looks requests up in it. Registration calls
 * on a group join its prefix and middleware with the given path and handlers, then pass the result
 * to Router::add, which stores the route and hangs it on a tree node. Errors don't interrupt
 * registration: the first is kept in the router, and the call returns a RouteRef without the
 * failed route. Find walks the tree, then tries the path with its trailing slash toggled, and
 * finally settles for the fallback chain.
 */
#include "http/router.h"

#include <fmt/format.h>

#include "http/static_files.h"
#include "http/url.h"

namespace orvanta::http {
namespace {

// A group prefix joined with a relative path and cleaned; the relative
// path's trailing slash is kept, since "/a" and "/a/" are different routes.
std::string joinPaths(std::string_view absolute, std::string_view relative) {
  // An empty relative path means the prefix itself, with no slash added: "" in group "/api"
  // registers "/api".
  if (relative.empty()) return std::string(absolute);
  std::string joined = CleanPath(std::string(absolute) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

// The path must start with '/', as scanning begins at index 1. "/a/b" gives "a", "b" with starts 1
// and 3; "/a/" gives "a" and an empty segment, which is how the tree tells it from "/a". The views
// point into `path`, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path, std::vector<size_t>* starts) {
  std::vector<std::string_view> segs;
  size_t i = 1;
  while (true) {
    size_t j = path.find('/', i);
    segs.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (starts != nullptr) starts->push_back(i);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return segs;
}

bool hasWildcard(std::string_view s) { return s.find_first_of(":*") != std::string_view::npos; }

}  // namespace

RouteRef& RouteRef::Name(std::string_view name) {
  // After a failed registration the list may be empty; the option calls then do nothing and can
  // still be chained.
  for (Route* r : routes_) r->name = std::string(name);
  return *this;
}

RouteRef& RouteRef::Inline(bool on) {
  for (Route* r : routes_) r->inline_run = on;
  // Checked by both setters, so the conflict is found whichever option is set first.
  checkInlineStream();
  return *this;
}

RouteRef& RouteRef::StreamBody(bool on) {
  for (Route* r : routes_) r->stream_body = on;
  checkInlineStream();
  return *this;
}

RouteRef& RouteRef::MaxBody(size_t bytes) {
  for (Route* r : routes_) r->max_body = bytes;
  return *this;
}

void RouteRef::checkInlineStream() {
  for (Route* r : routes_) {
    if (r->inline_run && r->stream_body) {
      router_->fail(fmt::format("a route can not both run inline and stream its body in path '{}'", r->path));
    }
  }
}

RouteGroup RouteGroup::group(std::string_view prefix, HandlersChain middleware) const {
  return RouteGroup(router_, absolutePath(prefix), combine(middleware));
}

void RouteGroup::use(HandlersChain middleware) {
  for (auto& h : middleware) middleware_.push_back(std::move(h));
  // The fallback chain holds a copy of the root's middleware, so it must be rebuilt when that
  // changes. Other groups don't feed it.
  if (this == static_cast<RouteGroup*>(router_)) router_->rebuildFallback();
}

HandlersChain RouteGroup::combine(const HandlersChain& handlers) const {
  // A copy, so a route's chain is fixed when it is registered, and a sub-group's middleware when
  // it is created; a later Use on the parent reaches neither.
  HandlersChain out = middleware_;
  out.insert(out.end(), handlers.begin(), handlers.end());
  return out;
}

std::string RouteGroup::absolutePath(std::string_view relative) const { return joinPaths(prefix_, relative); }

RouteRef RouteGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  if (handlers.empty()) {
    router_->fail(fmt::format("there must be at least one handler in path '{}'", path));
    return RouteRef(router_, {});
  }
  Route* r = router_->add(std::string(method), absolutePath(path), combine(handlers));
  return RouteRef(router_, r ? std::vector<Route*>{r} : std::vector<Route*>{});
}

RouteRef RouteGroup::any(std::string_view path, HandlersChain handlers) {
  std::vector<Route*> routes;
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    // A method that is already taken for this path records an error, but the remaining methods are
    // still registered.
    if (Route* r = router_->add(m, absolutePath(path), combine(handlers))) routes.push_back(r);
  }
  return RouteRef(router_, std::move(routes));
}

RouteRef RouteGroup::StaticFile(std::string_view path, std::string file) {
  if (hasWildcard(path)) {
    router_->fail(fmt::format("URL parameters can not be used when serving a static file in path '{}'", path));
    return RouteRef(router_, {});
  }
  // Must come before the lambda, which moves `file` away.
  std::string name = fmt::format("StaticFile({})", file);
  Handler h = [file = std::move(file)](RequestContext& c) { c.File(file); };
  std::vector<Route*> routes;
  for (const char* m : {"GET", "HEAD"}) {
    if (Route* r = router_->add(m, absolutePath(path), combine({h}))) routes.push_back(r);
  }
  RouteRef ref(router_, std::move(routes));
  ref.Name(name).Inline();
  return ref;
}

RouteRef RouteGroup::Static(std::string_view prefix, std::string root) {
  if (hasWildcard(prefix)) {
    router_->fail(fmt::format("URL parameters can not be used when serving a static folder in path '{}'", prefix));
    return RouteRef(router_, {});
  }
  std::string name = fmt::format("Static({})", root);
  // Shared, because the handler is copied into both the GET and the HEAD chain; the copies use the
  // same StaticRoot.
  auto folder = std::make_shared<StaticRoot>(std::move(root));
  Handler h = [folder](RequestContext& c) { ServeStaticFolder(c, *folder, c.Param("filepath")); };
  std::string pattern = joinPaths(absolutePath(prefix), "/*filepath");
  std::vector<Route*> routes;
  for (const char* m : {"GET", "HEAD"}) {
    if (Route* r = router_->add(m, pattern, combine({h}))) routes.push_back(r);
  }
  RouteRef ref(router_, std::move(routes));
  ref.Name(name).Inline();
  return ref;
}

Router::Router() : RouteGroup(this, "/", {}) {
  fallback_.method = "*";
  fallback_.path = "(no route)";
  fallback_.name = "NoRoute";
  // Gives the fallback its default 404 handler before anything is registered, so Find has a chain
  // to return even for an empty table.
  rebuildFallback();
}

void Router::fail(std::string detail) {
  // Later errors are dropped, so Err() reports the first one in registration order.
  if (!err_) err_ = Error(kInvalidRoute, fmt::format("{}: {}", kInvalidRoute.text, detail));
}

Route* Router::add(std::string method, std::string path, HandlersChain handlers) {
  if (method.empty()) {
    fail(fmt::format("HTTP method can not be empty in path '{}'", path));
    return nullptr;
  }
  if (path.empty() || path.front() != '/') {
    fail(fmt::format("path must begin with '/' in path '{}'", path));
    return nullptr;
  }
  // A pattern rejected further down can leave nodes behind. They carry no route, so they match
  // nothing by themselves.
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segs = splitSegments(path, nullptr);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      std::string_view name = seg.substr(1);
      if (name.empty()) {
        fail(fmt::format("wildcards must be named with a non-empty name in path '{}'", path));
        return nullptr;
      }
      if (hasWildcard(name)) {
        fail(fmt::format("only one wildcard per path segment is allowed in path '{}'", path));
        return nullptr;
      }
      bool catch_all = seg.front() == '*';
      if (catch_all && i + 1 != segs.size()) {
        fail(fmt::format("catch-all routes are only allowed at the end of the path in path '{}'", path));
        return nullptr;
      }
      auto& child = catch_all ? node->catch_all : node->param;
      std::string& child_name = catch_all ? node->catch_all_name : node->param_name;
      // A node has one parameter child and one catch-all child, each with a single name. After
      // "/bots/:id", "/bots/:id/log" shares the child, while "/bots/:name/log" is an error.
      if (child && child_name != name) {
        fail(fmt::format("'{}' in new path '{}' conflicts with existing wildcard '{}{}'", seg, path, seg.front(),
                         child_name));
        return nullptr;
      }
      if (!child) {
        child = std::make_unique<Node>();
        child_name = std::string(name);
      }
      node = child.get();
      continue;
    }
    if (hasWildcard(seg)) {
      fail(fmt::format("wildcards must start a path segment in path '{}'", path));
      return nullptr;
    }
    auto it = node->statics.find(seg);
    if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  // Trees are separate per method, so only the same method and pattern collide; GET and POST of
  // one path can coexist.
  if (node->route != nullptr) {
    fail(fmt::format("handlers are already registered for path '{}' ({})", path, method));
    return nullptr;
  }
  // A deque doesn't move its elements when it grows at the end, so the Route pointers held by tree
  // nodes and RouteRefs stay valid.
  Route& r = routes_.emplace_back();
  r.method = std::move(method);
  // The segments are views into `path`, so it may be moved only once the walk is over.
  r.path = std::move(path);
  r.name = "handler";
  r.handlers = std::move(handlers);
  node->route = &r;
  return &r;
}

RouteRef Router::noRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  rebuildFallback();
  // Rebuilding replaces only the handlers, so options set through this reference survive a later
  // Use on the root.
  return RouteRef(this, {&fallback_});
}

void Router::rebuildFallback() {
  // Starts again from the root middleware each time, so repeated calls don't pile up handlers.
  fallback_.handlers = middleware_;
  if (no_route_.empty()) {
    fallback_.handlers.emplace_back([](RequestContext& c) { c.String(404, "404 page not found"); });
  } else {
    fallback_.handlers.insert(fallback_.handlers.end(), no_route_.begin(), no_route_.end());
  }
}

bool Router::match(std::string_view method, std::string_view path, const Route** route,
                   std::vector<PathParam>* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || path.empty() || path.front() != '/') return false;
  std::vector<size_t> starts;
  auto segs = splitSegments(path, &starts);
  // Depth-first with backtracking: a literal segment first, then a
  // parameter, then a catch-all.
  auto search = [&](auto& self, const Node& n, size_t i) -> bool {
    if (i == segs.size()) {
      if (n.route == nullptr) return false;
      *route = n.route;
      return true;
    }
    // A literal match that leads nowhere falls through to the wildcards. With "/a/b/c" and
    // "/a/:x/d", the path "/a/b/d" first enters "b", fails at "d", then comes back and matches
    // with x = "b".
    if (auto it = n.statics.find(segs[i]); it != n.statics.end() && self(self, *it->second, i + 1)) return true;
    // An empty segment is no parameter value, so "/bots/" does not match "/bots/:id".
    if (n.param && !segs[i].empty()) {
      params->push_back({n.param_name, std::string(segs[i])});
      if (self(self, *n.param, i + 1)) return true;
      // Undoes the push, so that a failed branch leaves no parameter in the result.
      params->pop_back();
    }
    if (n.catch_all && n.catch_all->route != nullptr) {
      params->push_back({n.catch_all_name, std::string(path.substr(starts[i] - 1))});
      *route = n.catch_all->route;
      return true;
    }
    return false;
  };
  return search(search, *tree->second, 0);
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  RouteMatch m;
  const Route* r = nullptr;
  if (match(method, path, &r, &m.params)) {
    m.kind = RouteMatch::Kind::kRoute;
    m.route = r;
    return m;
  }
  m.params.clear();
  if (method != "CONNECT" && path != "/" && !path.empty()) {
    // "/a/" is tried as "/a", and "/a" as "/a/". The lookup uses the same method, so a path known
    // only under another method gives no redirect.
    std::string alt = path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    // A redirect carries only the path; the parameters are found again when the new path is
    // requested.
    std::vector<PathParam> ignored;
    if (!alt.empty() && match(method, alt, &r, &ignored)) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.redirect_path = std::move(alt);
      return m;
    }
  }
  m.kind = RouteMatch::Kind::kFallback;
  m.route = &fallback_;
  return m;
}

std::vector<const Route*> Router::Routes() const {
  // The pointers refer to the router's own routes and are valid only while it lives.
  std::vector<const Route*> out;
  for (const Route& r : routes_) out.push_back(&r);
  return out;
}

}  // namespace orvanta::http
