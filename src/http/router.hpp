// Request dispatch: path cleaning, middleware chains, exact-match API routes
// with fall-through, the proxy prefix and the fallback handler. Built once;
// immutable afterwards, so Serve may run on any number of threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.hpp"

namespace hallorn::http {

// Runs around a handler; calls `next` to go on, or answers itself.
using Middleware =
    std::function<void(Request&, ResponseWriter&, const Handler& next)>;

struct Route {
  std::string method;
  std::string path;  // exact
  Handler handler;
  RouteOptions options;
  // Innermost, around this route only (after the router's middleware).
  std::vector<Middleware> middleware;
};

struct RouterSpec {
  // Around every request that reaches a handler, outermost first.
  std::vector<Middleware> middleware;
  // Routes under `api_prefix`, tried in order: path and method must both
  // match. A request matching none goes on to the proxy and the fallback.
  std::string api_prefix = "/api";
  std::vector<Route> api_routes;
  // Inside `middleware`, around API routes only.
  std::vector<Middleware> api_middleware;
  // `proxy_path` itself and everything under `proxy_path` + "/".
  std::string proxy_path;
  Handler proxy;
  RouteOptions proxy_options;
  // Every other request.
  Handler fallback;
  RouteOptions fallback_options;
};

// The middleware of a route runs on the request head (Admit); the handler
// runs later, once the connection has its body.
class Router final : public RequestRouter {
 public:
  explicit Router(RouterSpec spec);

  const RouteTarget* Admit(Request& head, ResponseWriter& w) const override;

  // Admit and handler in one go, for a request whose body is already in
  // `request.body` (tests, and servers built around a plain handler).
  void Serve(Request& request, ResponseWriter& writer) const;

 private:
  struct Entry {
    std::string method;
    Handler gate;  // the middleware chain, ending in "admitted"
    RouteTarget target;
  };

  static Entry MakeEntry(const RouterSpec& spec, bool api, std::string method,
                         Handler handler, RouteOptions options,
                         const std::vector<Middleware>& own);

  std::string api_prefix_;
  std::string proxy_path_;
  std::unordered_map<std::string, std::vector<Entry>> api_;
  std::optional<Entry> proxy_;
  Entry fallback_;
};

// Percent-decodes a URL path; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string* out);
// Escapes a path the way URLs are written ("/a b" -> "/a%20b").
std::string EscapePath(std::string_view path);
// The canonical form of a path: rooted, no repeated slashes, no "." or ".."
// segments; a final slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace hallorn::http
