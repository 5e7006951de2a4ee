/*
 * Picks the handler for a request and decides whether the request may reach it. The constructor
 * folds the middleware lists into one gate per route, each ending in a link that sets a
 * thread-local flag. Admit decodes and cleans the path, chooses an API route, the proxy or the
 * fallback, runs that gate and reads the flag; a null result means the handler must not run. Serve
 * adds the handler call for requests whose body is already there.
 */
#include "http/router.hpp"

namespace hallorn::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Set by the innermost link of a gate chain: every middleware let the
// request through. Gate chains run synchronously on one thread.
thread_local bool t_admitted = false;

// Builds from the inside out, hence the reverse iteration: with outer {A, B} and own {C}, calls
// run A, B, C and then the link that sets t_admitted.
Handler Compose(const std::vector<Middleware>& outer,
                const std::vector<Middleware>& inner,
                const std::vector<Middleware>& own) {
  Handler chain = [](Request&, ResponseWriter&) { t_admitted = true; };
  auto wrap = [&chain](const Middleware& m) {
    // The old chain is moved into the new link before the assignment replaces it, so each link
    // owns everything inside it.
    chain = [m, next = std::move(chain)](Request& r, ResponseWriter& w) {
      m(r, w, next);
    };
  };
  for (auto it = own.rbegin(); it != own.rend(); ++it) wrap(*it);
  for (auto it = inner.rbegin(); it != inner.rend(); ++it) wrap(*it);
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) wrap(*it);
  return chain;
}

// Lexical cleaning of a rooted path, segment by segment.
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

bool UnescapePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // An escape cut off by the end of the input gives -1 and fails like a bad digit; `out` then
    // holds what was decoded so far.
    int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                 c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                 c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted =
      path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanRooted(rooted);
  // CleanRooted drops the final slash, so it is put back: "/a/b/../" becomes "/a" and then "/a/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

Router::Entry Router::MakeEntry(const RouterSpec& spec, bool api,
                                std::string method, Handler handler,
                                RouteOptions options,
                                const std::vector<Middleware>& own) {
  static const std::vector<Middleware> kNone;
  return Entry{std::move(method),
               Compose(spec.middleware, api ? spec.api_middleware : kNone, own),
               RouteTarget{std::move(handler), options}};
}

Router::Router(RouterSpec spec)
    : api_prefix_(spec.api_prefix),
      proxy_path_(spec.proxy_path),
      fallback_(MakeEntry(spec, false, "", std::move(spec.fallback),
                          spec.fallback_options, {})) {
  for (Route& route : spec.api_routes) {
    // Entries sharing a path keep the order of the spec, and Admit takes the first whose method
    // matches.
    api_[route.path].push_back(MakeEntry(spec, true, route.method,
                                         std::move(route.handler),
                                         route.options, route.middleware));
  }
  if (spec.proxy) {
    proxy_ = MakeEntry(spec, false, "", std::move(spec.proxy),
                       spec.proxy_options, {});
  }
}

// The returned pointer leads into this router's own entries, so it is valid as long as the router
// lives.
const RouteTarget* Router::Admit(Request& request,
                                 ResponseWriter& writer) const {
  if (request.method == "OPTIONS" && request.target == "*") {
    writer.header().Set("Content-Length", "0");
    writer.WriteHeader(200);
    return nullptr;
  }
  std::string path;
  if (!UnescapePath(request.path, &path)) {
    writer.header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(400);
    writer.Write("400 Bad Request");
    return nullptr;
  }
  std::string clean = CleanPath(path);
  if (clean != path) {
    // `clean` is decoded and must be escaped again for the header: "/a//b%20c" redirects to
    // "/a/b%20c".
    std::string location = EscapePath(clean);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    writer.header().Set("Location", location);
    writer.WriteHeader(301);
    return nullptr;
  }
  const Entry* entry = &fallback_;
  bool found = false;
  if (path.starts_with(api_prefix_)) {
    auto it = api_.find(path);
    if (it != api_.end()) {
      for (const Entry& e : it->second) {
        if (e.method == request.method) {
          entry = &e;
          found = true;
          break;
        }
      }
    }
  }
  // The added slash keeps a proxy path "/app" from catching "/apple".
  if (!found && proxy_ &&
      (path == proxy_path_ || path.starts_with(proxy_path_ + "/"))) {
    entry = &*proxy_;
  }
  // Cleared first, so that a middleware answering without calling `next` leaves it false.
  t_admitted = false;
  entry->gate(request, writer);
  bool admitted = t_admitted;
  t_admitted = false;
  return admitted ? &entry->target : nullptr;
}

void Router::Serve(Request& request, ResponseWriter& writer) const {
  if (const RouteTarget* target = Admit(request, writer)) {
    target->handler(request, writer);
  }
}

}  // namespace hallorn::http
