#include "api/login.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "auth/account.hpp"
#include "auth/login_throttle.hpp"
#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "auth/users.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kDecodeFailure = "decode loginInfo failure";

}  // namespace

void Login(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  // Anyone may call this, as often as they like: the lines are limited.
  LogInfoLimited("login");
  // First of all: a refused address costs no decoding and no hashing.
  if (ctx.login_throttle) {
    if (int64_t wait = ctx.login_throttle->RetryAfter(r.peer_address)) {
      w.header().Set("Retry-After", std::to_string(wait));
      Respond(w, json::StatusReply(429, 429));
      return;
    }
  }
  loginInfo info;
  if (Error e = json::DecodeJson(r.body, info)) {
    LogErrorLimited("%v", e);
    BadRequest(w, kDecodeFailure);
    return;
  }
  auth::Account account = auth::AccountInEffect(*ctx.store);
  std::optional<auth::User> user;
  if (info.username != account.username && ctx.users) {
    user = ctx.users->Find(info.username);
  }
  // A password is checked even for an unknown user name, so that the
  // reply's timing does not tell which user names exist.
  bool password_ok = user ? auth::VerifyPassword(user->password, info.password)
                          : auth::CheckPassword(account, info.password);
  bool known = user || info.username == account.username;
  if (!known || !password_ok) {
    if (ctx.login_throttle) ctx.login_throttle->RecordFailure(r.peer_address);
    w.WriteHeader(401);
    return;
  }
  if (ctx.token_secret.empty() || !ctx.sessions) {
    w.WriteHeader(401);
    return;
  }
  Result<std::string> token =
      user ? ctx.sessions->Create(
                 user->name, user->role, false,
                 ctx.sessions->Stamp(user->name, user->password))
           : ctx.sessions->Create(account.username, auth::Role::kAdmin, true,
                                  ctx.sessions->BuiltinStamp(account));
  if (!token.ok()) {
    LogError("login: %v", token.error());
    InternalServerError(w, "session failure");
    return;
  }
  // A change of the user that landed during the slow check must not leave
  // a session of the old password or role behind.
  if (user) {
    std::optional<auth::User> now = ctx.users->Find(user->name);
    if (!now || now->password != user->password || now->role != user->role) {
      ctx.sessions->EndUser(user->name, false);
      w.WriteHeader(401);
      return;
    }
  }
  // Known from here on (the audit record names the role).
  r.caller.user = info.username;
  r.caller.role = user ? user->role : auth::Role::kAdmin;
  RespondData(w, TokenInfo{std::move(*token), info.username});
}

void ChangePassword(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w) {
  LogDebug("changepassword");
  passwordInfo info;
  if (!TakeSettings(r, w, kDecodeFailure, info)) return;
  // Compared with the stored value only: an empty one matches only an empty
  // old password, the default password is not consulted.
  std::string stored = ctx.store->ParseSpeakerIni("secret", "ui_password");
  bool match = stored.empty() ? info.old_password.empty()
                              : auth::VerifyPassword(stored, info.old_password);
  if (!match) {
    BadRequest(w, "old password not match");
    return;
  }
  // An empty new password stays empty: the default account then applies.
  std::string new_text;
  if (!info.new_password.empty()) {
    Result<std::string> hashed = auth::HashPassword(info.new_password);
    if (!hashed.ok()) {
      LogError("change password: %v", hashed.error());
      InternalServerError(w, "hash password failure");
      return;
    }
    new_text = std::move(*hashed);
  }
  // The slow hashing ran outside the edit scope; the stored value must still
  // be the one the old password was checked against.
  auto edit = ctx.store->BeginEdit();
  if (edit.ParseSpeakerIni("secret", "ui_password") != stored) {
    BadRequest(w, "old password not match");
    return;
  }
  if (Error e =
          edit.SetSpeakerIni("secret", "ui_password", std::move(new_text))) {
    Refuse(w, Refusal::BadRequestReply(kDecodeFailure), e);
    return;
  }
  if (edit.SaveSpeakerIni()) {
    InternalServerError(w, kSaveConfigFailure);
    return;
  }
  // Every session of the built-in account ends, the caller's own too.
  if (ctx.sessions) {
    ctx.sessions->EndUser("", /*builtin=*/true);
  }
  RespondSuccess(w);
}

}  // namespace hallorn::api
