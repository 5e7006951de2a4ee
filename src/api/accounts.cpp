/*
 * Handles the requests that end sessions, set their time limits, manage named users and API keys,
 * and hand out download tickets. The handlers keep no state: they work on the stores that
 * ApiContext points to, some of which may be null. A changing handler decodes the body, checks it,
 * changes the store and only then touches sessions, logs who did it and replies. Failures the
 * client can correct are answered as bad requests with their reason; others are logged and
 * answered with a general server error.
 */
#include "api/accounts.hpp"

#include <vector>

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "api/routes.hpp"
#include "auth/account.hpp"
#include "auth/api_keys.hpp"
#include "auth/download_tickets.hpp"
#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "auth/users.hpp"
#include "common/log.hpp"
#include "json/reply.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kSettingsDecodeFailure =
    "decode SessionSettingsInfo failure";
constexpr const char* kUserDecodeFailure = "decode UserSetting failure";
// Long enough for any pass phrase, short enough to bound the hashing.
constexpr size_t kMaxPasswordBytes = 256;

// The refusals of a user change that the store finds under its lock (a
// concurrent change may have made them true since the handler looked).
bool IsRefusal(const Error& e) {
  // Refusals are told from failures by their exact text, so these strings must stay equal to those
  // the user store returns. A text reworded there would turn a bad request into a server error.
  for (const char* text :
       {"invalid user name", "invalid role", "password required",
        "too many users", "last administrator", "no such user"}) {
    if (e.text() == text) return true;
  }
  return false;
}

// The built-in administrator always counts, so a change of the named users
// alone can never leave the device without one; it is written down here so
// that the rule holds should the built-in account ever become optional.
bool KeepsAnAdministrator(const std::vector<auth::User>& users) {
  int admins = 1;
  // A true comparison adds 1: one named administrator and two viewers give 2, and an empty list
  // leaves 1.
  for (const auth::User& u : users) admins += u.role == auth::Role::kAdmin;
  return admins > 0;
}

}  // namespace

void Logout(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  // A caller without a session, such as one using an API key, has nothing to end and still gets a
  // success reply.
  if (ctx.sessions && !r.caller.session_id.empty()) {
    ctx.sessions->End(r.caller.session_id);
  }
  RespondSuccess(w);
}

// Answers from what the token check left in the request, without reading a store.
void GetCurrentUser(const ApiContext&, http::Request& r,
                    http::ResponseWriter& w) {
  RespondData(
      w, CurrentUser{r.caller.user, std::string(auth::RoleName(r.caller.role)),
                     r.caller.api_key});
}

void GetSessionSettings(const ApiContext& ctx, http::Request&,
                        http::ResponseWriter& w) {
  // Without a session store the default times are reported; the setter below fails instead.
  auth::SessionSettings s =
      ctx.sessions ? ctx.sessions->settings() : auth::SessionSettings();
  RespondData(w, SessionSettingsInfo{s.idle_timeout, s.max_lifetime});
}

void SetSessionSettings(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w) {
  if (!ctx.sessions) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  auth::SessionSettings now = ctx.sessions->settings();
  // Members left out keep their value.
  SessionSettingsInfo in{now.idle_timeout, now.max_lifetime};
  // On false the handler just returns: DecodeBody was given the writer and the failure text to
  // answer with.
  if (!DecodeBody(r, w, kSettingsDecodeFailure, in)) return;
  // Both limits are themselves allowed. Values kept from the current settings pass through the
  // same test as those sent.
  if (in.idle_timeout < auth::kMinSessionSeconds ||
      in.idle_timeout > auth::kMaxSessionSeconds ||
      in.max_lifetime < auth::kMinSessionSeconds ||
      in.max_lifetime > auth::kMaxSessionSeconds) {
    BadRequest(w, "session time out of range");
    return;
  }
  // An Error converts to true when it holds a failure, so this branch is the failed save.
  if (Error e = ctx.sessions->SetSettings({in.idle_timeout, in.max_lifetime})) {
    LogError("session settings: %v", e);
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  LogInfo("session times set by %s: idle %d s, at most %d s", r.caller.user,
          in.idle_timeout, in.max_lifetime);
  RespondSuccess(w);
}

void GetUsers(const ApiContext& ctx, http::Request&, http::ResponseWriter& w) {
  std::vector<UserInfo> out;
  // The built-in administrator comes from the configuration, not from the user store, so it is
  // listed first and even when there is no user store.
  out.push_back(UserInfo{auth::AccountInEffect(*ctx.store).username,
                         std::string(auth::RoleName(auth::Role::kAdmin)),
                         true});
  if (ctx.users) {
    for (const auth::User& u : ctx.users->List()) {
      out.push_back(
          UserInfo{u.name, std::string(auth::RoleName(u.role)), false});
    }
  }
  RespondData(w, out);
}

// Creates a user or changes an existing one. The cheap checks come first, so that a request
// refused by them never costs a password hash.
void SetUser(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  UserSetting in;
  if (!DecodeBody(r, w, kUserDecodeFailure, in)) return;
  if (!ctx.users || !ctx.sessions) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  if (!auth::IsValidUserName(in.name)) {
    BadRequest(w, "invalid user name");
    return;
  }
  // The built-in account lives in the configuration. A named user of the same name would make one
  // name stand for two accounts.
  if (in.name == auth::AccountInEffect(*ctx.store).username) {
    BadRequest(w, "built-in administrator: use change-password");
    return;
  }
  std::optional<auth::Role> role = auth::ParseRole(in.role);
  if (!role) {
    BadRequest(w, "invalid role");
    return;
  }
  // Counted in bytes, not characters: 85 three-byte characters make 255 and pass, 86 make 258 and
  // are refused.
  if (in.password.size() > kMaxPasswordBytes) {
    BadRequest(w, "password too long");
    return;
  }
  // This look-up only gives an early answer before the slow hashing. The user may be deleted in
  // the meantime, so the store decides again when it makes the change.
  std::optional<auth::User> before = ctx.users->Find(in.name);
  if (!before && in.password.empty()) {
    BadRequest(w, "password required");
    return;
  }
  // Stays empty when no password was sent, which tells the store to keep the old one and, further
  // down, that the sessions may live on.
  std::string hash;
  if (!in.password.empty()) {
    // Slow on purpose; outside every lock.
    Result<std::string> hashed = auth::HashPassword(in.password);
    if (!hashed.ok()) {
      LogError("set user: %v", hashed.error());
      InternalServerError(w, "hash password failure");
      return;
    }
    hash = std::move(*hashed);
  }
  // The rule about administrators is passed in for the store to apply to the list of users. The
  // result is true for a new user and false for a changed one.
  Result<bool> created =
      ctx.users->Set(in.name, *role, hash, KeepsAnAdministrator);
  if (!created.ok()) {
    if (IsRefusal(created.error())) {
      BadRequest(w, created.error().text());
    } else {
      LogError("set user: %v", created.error());
      InternalServerError(w, kSaveConfigFailure);
    }
    return;
  }
  // A new password ends the user's sessions; a new role applies to them
  // from their next request.
  if (!hash.empty()) {
    // This also covers a role changed in the same request, as no session is left with the old
    // role.
    ctx.sessions->EndUser(in.name, false);
  } else {
    ctx.sessions->SetUserRole(in.name, *role);
  }
  LogInfo("user %s %s by %s as %s", in.name, *created ? "created" : "changed",
          r.caller.user, in.role);
  RespondSuccess(w);
}

void DeleteUser(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  UserName in;
  if (!DecodeBody(r, w, "decode UserName failure", in)) return;
  if (!ctx.users || !ctx.sessions) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  if (in.name == auth::AccountInEffect(*ctx.store).username) {
    BadRequest(w, "built-in administrator cannot be removed");
    return;
  }
  // The user is removed before the sessions end. In the other order, a login between the two steps
  // could leave a session for a deleted user, and a failed removal would already have logged the
  // user out.
  if (Error e = ctx.users->Delete(in.name, KeepsAnAdministrator)) {
    if (IsRefusal(e)) {
      BadRequest(w, e.text());
    } else {
      LogError("delete user: %v", e);
      InternalServerError(w, kSaveConfigFailure);
    }
    return;
  }
  ctx.sessions->EndUser(in.name, false);
  LogInfo("user %s deleted by %s", in.name, r.caller.user);
  RespondSuccess(w);
}

void CreateApiKey(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  ApiKeyRequest in;
  if (!DecodeBody(r, w, "decode ApiKeyRequest failure", in)) return;
  if (!ctx.api_keys) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  // Parsed early but judged after the name, so a request with both wrong is told about the name.
  std::optional<auth::Role> role = auth::ParseRole(in.role);
  if (!auth::IsValidUserName(in.name)) {
    BadRequest(w, "invalid key name");
    return;
  }
  if (!role) {
    BadRequest(w, "invalid role");
    return;
  }
  auth::ApiKeyInfo info;
  Result<std::string> key = ctx.api_keys->Create(in.name, *role, &info);
  if (!key.ok()) {
    // Only these two texts are the client's to correct; they must match the key store's wording
    // exactly.
    const std::string& why = key.error().text();
    if (why == "key name in use" || why == "too many keys") {
      BadRequest(w, why);
    } else {
      LogError("create api key: %v", key.error());
      InternalServerError(w, kSaveConfigFailure);
    }
    return;
  }
  LogInfo("api key %s (%s) created by %s", in.name, in.role, r.caller.user);
  // The key goes into this reply and nowhere else: the log line above holds just the name and
  // role.
  RespondData(w,
              ApiKeyCreated{info.name, in.role, std::move(*key), info.created});
}

void GetApiKeys(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  std::vector<ApiKeyListed> out;
  if (ctx.api_keys) {
    // The strings are moved out of the elements, which relies on List() handing over a list of the
    // caller's own.
    for (auth::ApiKeyInfo& k : ctx.api_keys->List()) {
      out.push_back(ApiKeyListed{std::move(k.name),
                                 std::string(auth::RoleName(k.role)), k.created,
                                 k.last_used, std::move(k.last_address)});
    }
  }
  RespondData(w, out);
}

void DeleteApiKey(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  UserName in;
  if (!DecodeBody(r, w, "decode UserName failure", in)) return;
  if (!ctx.api_keys) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  // An unknown name is the client's mistake; any other error counts as a failed save.
  if (Error e = ctx.api_keys->Delete(in.name)) {
    if (e.text() == "no such key") {
      BadRequest(w, e.text());
    } else {
      LogError("delete api key: %v", e);
      InternalServerError(w, kSaveConfigFailure);
    }
    return;
  }
  LogInfo("api key %s deleted by %s", in.name, r.caller.user);
  RespondSuccess(w);
}

void CreateDownloadTicket(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w) {
  TicketRequest in;
  if (!DecodeBody(r, w, "decode TicketRequest failure", in)) return;
  // A ticket is made for a session, so a caller without one gets none.
  if (!ctx.download_tickets || r.caller.session_id.empty()) {
    InternalServerError(w, "create ticket failure");
    return;
  }
  std::optional<ApiRouteInfo> route;
  // The path must equal a GET route marked for tickets exactly, so one with a query string added
  // does not match.
  for (ApiRouteInfo& info : ApiRoutes()) {
    if (info.ticket && info.method == "GET" && info.path == in.path) {
      route = std::move(info);
    }
  }
  if (!route) {
    BadRequest(w, "invalid path");
    return;
  }
  // Refused now rather than at the download, where the browser would only
  // show an error page.
  if (r.caller.role < route->least_role) {
    // The comparison above needs the values of auth::Role to rise with the rights they give.
    Respond(w, json::StatusReply(403, 403));
    return;
  }
  Result<std::string> ticket =
      ctx.download_tickets->Create(in.path, r.header.Get("Authorization"));
  if (!ticket.ok()) {
    LogError("download ticket: %v", ticket.error());
    InternalServerError(w, "create ticket failure");
    return;
  }
  // count() is in the unit of kTicketLifetime, which has to be seconds to agree with TicketInfo.
  RespondData(w, TicketInfo{std::move(*ticket), auth::kTicketLifetime.count()});
}

}  // namespace hallorn::api
