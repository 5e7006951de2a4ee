// The service's middleware, outermost first: the HTTP/HTTPS redirect of
// [system] access_type, the cross-origin headers of debug mode, the JSON
// content type of API replies and the token check.
#pragma once

#include "api/context.hpp"
#include "auth/caller.hpp"
#include "http/router.hpp"

namespace hallorn::api {

http::Middleware Redirect(const ApiContext& ctx);
http::Middleware UpdateHeader();
http::Middleware CommonMiddleware();
// Who may call a route without a token.
enum class TokenRule {
  kToken,    // nobody
  kPublic,   // everyone, when the request target is exactly the path
  kControl,  // the local caller, and everyone while [api] auth_enable is off
};

// Who may call one route.
struct AccessRule {
  TokenRule token = TokenRule::kToken;
  // A caller's role must be at least this one.
  auth::Role least = auth::Role::kAdmin;
  // Only a login session, never an API key (the account, key and
  // certificate routes: a key that leaked must not make itself new ones).
  bool sessions_only = false;
  // A one-time download ticket in the query ("ticket=") stands for the
  // session that asked for it (browser downloads).
  bool ticket = false;
};

// The token check of one route at `path`; it runs on the request head. A
// request that needs a token needs one of a live session or an API key
// whose role is at least `access.least`; a lower role (or a key where only
// sessions may) is answered HTTP 403 {"status":403}. The caller found is
// left in the request for its handler.
http::Middleware CheckToken(const ApiContext& ctx, std::string path,
                            AccessRule access);

// The host name of a Host header: without its port, and without the brackets
// of an IPv6 literal.
std::string HostName(std::string_view host);
// host and port joined, an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hallorn::api
