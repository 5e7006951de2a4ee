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

// The token check of one route at `path`; it runs on the request head. A
// request that needs a token needs one of a live session whose role is at
// least `least`; a lower role is answered HTTP 403 {"status":403}. The
// caller found is left in the request for its handler.
http::Middleware CheckToken(const ApiContext& ctx, TokenRule rule,
                            std::string path, auth::Role least);

// The host name of a Host header: without its port, and without the brackets
// of an IPv6 literal.
std::string HostName(std::string_view host);
// host and port joined, an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hallorn::api
