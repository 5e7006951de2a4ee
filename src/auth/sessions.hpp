// Login sessions: each login makes one, its token names it, and a token is
// valid only while its session lives. A session ends after a time without
// requests, at the latest a fixed time after the login, on logout, and when
// its account's password changes; at most 64 live at once (a login past
// that ends the session idle the longest).
//
// Kept in "sessions.json" of the service's state folder (0600, atomic
// writes) so that they survive a restart. Logins and ends are written at
// once; the last-use times only by Flush (once a minute and at stop, so a
// restart may shorten a session's idle time by up to that much). The times
// (seconds) are in "session-settings.json" beside it.
//
// Thread-safe. Check, on every request, takes a shared lock and looks the
// session up in memory; it never touches the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/account.hpp"
#include "auth/caller.hpp"
#include "common/error.hpp"

namespace hallorn::auth {

inline constexpr size_t kMaxSessions = 64;

// Seconds.
struct SessionSettings {
  int64_t idle_timeout = 30 * 60;
  int64_t max_lifetime = 24 * 60 * 60;
};
// Bounds of both settings: short enough times lock everybody out between
// two clicks, so none below this; none beyond a month.
inline constexpr int64_t kMinSessionSeconds = 5;
inline constexpr int64_t kMaxSessionSeconds = 30 * 24 * 60 * 60;

class SessionStore {
 public:
  // Milliseconds since the epoch (a session's times outlive a restart;
  // logins within one second still tell which session is the idlest).
  using Clock = std::function<int64_t()>;
  static int64_t WallClock();

  // Reads the settings from `state_dir` (the token secret's folder); the
  // sessions come with Load. `token_secret` keys the tokens.
  SessionStore(std::string state_dir, std::string_view token_secret,
               Clock clock = WallClock);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The current role of an account whose session was stamped with `stamp`,
  // or nullopt when the account is gone or its password changed.
  using AccountCheck = std::function<std::optional<Role>(
      const std::string& user, bool builtin, const std::string& stamp)>;
  // Reads the stored sessions, keeping those that have not ended and whose
  // account `check` still knows (with its current role).
  void Load(const AccountCheck& check);

  SessionSettings settings() const;
  Error SetSettings(SessionSettings settings);

  // A new session; returns its token. `stamp` identifies the credential
  // the login used (Stamp, BuiltinStamp).
  Result<std::string> Create(const std::string& user, Role role, bool builtin,
                             std::string stamp);

  // Admits a token: the one made for a live session (which proves its
  // signature and claims); the request counts as the session's last use.
  // `builtin_stamp` gives the built-in account's current stamp and is called
  // for its sessions only: a password changed behind the service's back (a
  // configuration import, a hand edit) ends them too. Fills `caller`.
  Error Check(std::string_view token,
              const std::function<std::string()>& builtin_stamp,
              Caller* caller);

  // Ends one session (logout).
  void End(const std::string& session_id);
  // Ends every session of a named user, or with `builtin` every session of
  // the built-in account (whatever its name); returns how many.
  size_t EndUser(std::string_view user, bool builtin);
  // Gives the account's live sessions a new role.
  void SetUserRole(std::string_view user, Role role);
  size_t size() const;

  // Ends the sessions past their idle time or lifetime, then writes the
  // sessions when a last-use time changed or a session ended since the
  // last write.
  void Flush();

  // Told of every session found ended by its idle time or lifetime (by
  // Load, Check, Create or Flush), with no lock of the store held. Set
  // before the store is shared.
  using ExpiredHook = std::function<void(const std::string& user, Role role)>;
  void set_on_expired(ExpiredHook hook) { on_expired_ = std::move(hook); }

  // The stamp of a named user's credential (its hash text), and of the
  // built-in account in effect: a keyed hash that changes with the
  // password and tells nothing about it.
  std::string Stamp(std::string_view user, std::string_view credential) const;
  std::string BuiltinStamp(const Account& account) const;

 private:
  struct Session {
    std::string user;
    Role role = Role::kViewer;
    bool builtin = false;
    std::string stamp;
    int64_t created = 0;  // milliseconds
    int64_t expires = 0;  // seconds: the token's exp claim
    std::string token;    // as handed out at the login
    std::atomic<int64_t> last_used{0};
    // The order of the last uses, which the clock may not tell apart: the
    // session whose use came first ends when the store is full.
    std::atomic<uint64_t> last_use_order{0};
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<Session>>;

  bool Ended(const Session& s, int64_t now) const;
  // Writes the sessions as they are now. Needs `write_mu_`.
  void Store();
  // False when the session was gone already.
  bool Erase(const std::string& id);
  // Needs `mu_` held exclusively: erases the ended sessions into `ended`.
  void EraseEnded(int64_t now,
                  std::vector<std::pair<std::string, Role>>& ended);
  void TellExpired(const std::vector<std::pair<std::string, Role>>& ended);

  std::atomic<uint64_t> uses_{0};
  const std::string dir_;
  const std::string key_;     // signs the session tokens
  const std::string secret_;  // keys the stamps
  const Clock clock_;
  std::atomic<int64_t> idle_timeout_;
  std::atomic<int64_t> max_lifetime_;
  std::atomic<bool> dirty_{false};
  ExpiredHook on_expired_;

  std::mutex write_mu_;  // one writer of the files at a time
  mutable std::shared_mutex mu_;
  Map sessions_;

  // The last built-in account seen and its stamp.
  mutable std::shared_mutex stamp_mu_;
  mutable std::string stamp_input_;
  mutable std::string stamp_;
};

}  // namespace hallorn::auth
