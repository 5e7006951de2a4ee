/*
 * Holds the steps a request passes before its handler: the redirect between HTTP and HTTPS, the
 * response headers, and the check of who is calling. Each factory returns a function that either
 * answers the request itself or calls `next`. The token check finds the caller from a ticket, an
 * API key or a session, compares the role with the rule of the route, and leaves the caller in the
 * request. Settings that may change at run time are read from the store on each request.
 */
#include "api/middleware.hpp"

#include <string>

#include "api/respond.hpp"
#include "auth/account.hpp"
#include "auth/api_keys.hpp"
#include "auth/download_tickets.hpp"
#include "auth/sessions.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

namespace {

// 127.0.0.1 itself, also as an IPv4-mapped address of a dual-stack server.
bool IsLoopbackPeer(std::string_view address) {
  return address == "127.0.0.1" || address == "::ffff:127.0.0.1";
}

// A permanent redirect as browsers expect it: GET and HEAD get a short HTML
// body naming the new address.
void MovedPermanently(http::Request& r, http::ResponseWriter& w,
                      const std::string& location) {
  w.header().Set("Location", location);
  // Other methods get the status and the Location header alone. The content type has to be set
  // before WriteHeader sends the head.
  bool body = r.method == "GET" || r.method == "HEAD";
  if (body) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (body) {
    // The address holds host, path and query of the request, so it is escaped before it goes into
    // HTML.
    w.Write("<a href=\"" + HtmlEscape(location) +
            "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

std::string HostName(std::string_view host) {
  // For "[::1]:8080" the closing bracket is at 4, so three characters from 1 are taken: "::1".
  // Without a closing bracket the rules below apply.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      return std::string(host.substr(1, close - 1));
    }
  }
  // First and last colon are the same in "cam:8080", which gives "cam". In a bare "::1" they
  // differ, so the text is returned whole.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      host.find(':') == colon) {  // one colon: name:port
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

// The reverse of HostName: "::1" and "443" give "[::1]:443", "cam" and "443" give "cam:443".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

http::Middleware Redirect(const ApiContext& ctx) {
  // The ports are copied when the middleware is made, while access_type is read anew for each
  // request. The store must outlive the returned function.
  ConfigStore* store = ctx.store;
  std::string http_port = std::to_string(ctx.http_port);
  std::string https_port = std::to_string(ctx.https_port);
  return [=](http::Request& r, http::ResponseWriter& w,
             const http::Handler& next) {
    std::string host = HostName(r.host);
    std::string access = store->ParseSpeakerIni("system", "access_type");
    std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
    // "1" sends TLS requests to plain HTTP, "2" sends plain ones to HTTPS. With other values, or
    // when the scheme already fits, the request goes on.
    if (access == "1" && r.tls) {
      MovedPermanently(
          r, w, "http://" + JoinHostPort(host, http_port) + r.path + query);
      return;
    }
    if (access == "2" && !r.tls) {
      std::string new_host = JoinHostPort(host, https_port);
      LogDebug("r.Host:%s host:%s u.Host:%s", r.host, host, new_host);
      MovedPermanently(r, w, "https://" + new_host + r.path + query);
      return;
    }
    next(r, w);
  };
}

http::Middleware UpdateHeader() {
  return
      [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
        w.header().Set("Access-Control-Allow-Headers",
                       "content-type, authorization");
        w.header().Set("Access-Control-Allow-Origin", "*");
        w.header().Set("Access-Control-Max-Age", "86400");
        next(r, w);
      };
}

http::Middleware CommonMiddleware() {
  return
      [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
        w.header().Add("Content-Type", "application/json");
        next(r, w);
      };
}

http::Middleware CheckToken(const ApiContext& ctx, std::string route_path,
                            AccessRule access) {
  // Only the pointer is captured, so the context must outlive the middleware.
  const ApiContext* context = &ctx;
  return [context, access, route_path = std::move(route_path)](
             http::Request& r, http::ResponseWriter& w,
             const http::Handler& next) {
    // Routes that go on without a token reach their handler with this empty caller.
    r.caller = auth::Caller();
    // Public routes: the request target exactly as sent, so never with a
    // query string.
    if (access.token == TokenRule::kPublic && r.target == route_path) {
      return next(r, w);
    }
    if (access.token == TokenRule::kControl) {
      // The device's own processes drive the control endpoints unasked.
      if (r.host == "127.0.0.1" && IsLoopbackPeer(r.peer_address)) {
        return next(r, w);
      }
      // With authentication on, a control route goes through the same check as any other.
      if (!IniBool(context->store->ParseSpeakerIni("api", "auth_enable"))) {
        return next(r, w);
      }
    }
    std::string authorization = r.header.Get("Authorization");
    Error e;
    if (access.ticket && authorization.empty() &&
        r.raw_query.find("ticket=") != std::string::npos) {
      // Redeemed whatever follows: a ticket is good once.
      Result<std::string> token =
          context->download_tickets == nullptr
              ? Result<std::string>(Error("no download tickets"))
              : context->download_tickets->Redeem(
                    QueryValues(r.raw_query).Get("ticket"), route_path);
      if (token.ok()) {
        // From here the redeemed token is treated as if it had come in the Authorization header.
        authorization = std::move(*token);
      } else {
        e = token.error();
      }
    }
    // Keeps the ticket's error. Without this branch the session check would run on the empty token
    // and overwrite it.
    if (e) {
      // Reported below.
    } else if (auth::IsApiKey(authorization)) {
      e = context->api_keys == nullptr
              ? Error("no API keys")
              : context->api_keys->Check(authorization, r.peer_address,
                                         &r.caller);
    } else if (context->sessions == nullptr || context->token_secret.empty()) {
      e = Error("no sessions");
    } else {
      e = context->sessions->Check(
          authorization,
          [context] {
            // Read afresh: a password changed by a configuration import or
            // by hand ends the built-in account's sessions too.
            return context->sessions->BuiltinStamp(
                auth::AccountInEffect(*context->store));
          },
          &r.caller);
    }
    if (e) {
      LogErrorLimited("Unexpected error: %v", e);
      // Drops whatever a failed check may have filled in.
      r.caller = auth::Caller();
      Respond(w, json::StatusReply(401, 401));
      return;
    }
    // Relies on the roles being ordered from the least to the most powerful. Requests let through
    // above without a token never get here.
    if (r.caller.role < access.least ||
        (access.sessions_only && r.caller.api_key)) {
      LogWarningLimited("%s (%s%s) refused %s %s", r.caller.user,
                        auth::RoleName(r.caller.role),
                        r.caller.api_key ? " key" : "", r.method, route_path);
      Respond(w, json::StatusReply(403, 403));
      return;
    }
    next(r, w);
  };
}

}  // namespace hallorn::api
