// The audit records of the API: which routes are recorded, and the wrapping
// of a route that learns each reply's status (also of replies finished
// later from the device bus) and records what its token check refused.
#pragma once

#include <string_view>

#include "api/context.hpp"
#include "auth/caller.hpp"
#include "http/router.hpp"

namespace hallorn::api {

// What a route's requests leave in the audit log.
enum class AuditKind {
  kNone,
  kLogin,    // login, login_failed or login_throttled, by the reply
  kLogout,   // logout
  kRequest,  // request: the route changes something or exports secrets
};

// Routes whose least role is operator or admin change something, except
// the administrators' plain reads (/api/get-…); the configuration exports
// and the packet capture hand out secrets.
AuditKind AuditKindOf(std::string_view method, std::string_view path,
                      auth::Role least);

// Makes `route` record its requests in ctx.audit as AuditKindOf says.
// Refusals of its token check are recorded too (401 with no user, 403 with
// the caller found). Nothing without ctx.audit.
void AuditRoute(const ApiContext& ctx, auth::Role least, http::Route& route);

// Runs `handler` for a request that came another way than HTTP (a broker's
// command) and records it as a request of that route, under r.caller and
// r.peer_address. Only runs it without ctx.audit.
void RunAuditedCommand(const ApiContext& ctx, const http::Handler& handler,
                       http::Request& r, http::ResponseWriter& w);

}  // namespace hallorn::api
