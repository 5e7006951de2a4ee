/*
 * Keeps login sessions in a map and mirrors them to a JSON file. A login creates a session and a
 * signed token that embeds its id; Check finds the session by that id and compares the whole token
 * with the kept one. `write_mu_` orders the file writes and is taken before `mu_`, which guards
 * the map; the disk is written with `mu_` released. Check only marks the store dirty, and Flush
 * writes later. Expiry hooks run once both locks are released, so they may call back into the
 * store.
 */
#include "auth/sessions.hpp"

#include <openssl/crypto.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <chrono>

#include "auth/crypto.hpp"
#include "auth/token.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::auth {

namespace {

constexpr const char* kSessionsFile = "sessions.json";
constexpr const char* kSettingsFile = "session-settings.json";
constexpr size_t kSessionIdBytes = 16;

// One session as written to disk. The token is not among the fields: Load rebuilds it from the id,
// the times and the key, so after a change of the token secret the earlier tokens no longer match.
struct SessionRecord {
  std::string id;
  std::string user;
  std::string role;
  bool builtin = false;
  std::string stamp;
  int64_t created_ms = 0;
  int64_t last_used_ms = 0;
  int64_t expires = 0;  // the token's exp claim
};
BOOST_DESCRIBE_STRUCT(SessionRecord, (),
                      (id, user, role, builtin, stamp, created_ms, last_used_ms,
                       expires))

struct SessionsFile {
  std::vector<SessionRecord> sessions;
};
BOOST_DESCRIBE_STRUCT(SessionsFile, (), (sessions))

struct SettingsRecord {
  int64_t idle_timeout = 0;
  int64_t max_lifetime = 0;
};
BOOST_DESCRIBE_STRUCT(SettingsRecord, (), (idle_timeout, max_lifetime))

// The session id of a token this store made: the payload's first member,
// read without a JSON parser; "" for any other token.
std::string SessionIdOf(std::string_view token) {
  // For "h.p.s" the dots are at 1 and 3, and the part decoded is "p". The id is unproven at this
  // point: Check uses it only for the lookup and then compares the whole token.
  size_t first = token.find('.');
  size_t second =
      first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return "";
  std::optional<std::string> payload =
      Base64UrlDecode(token.substr(first + 1, second - first - 1));
  constexpr std::string_view kStart = R"({"sid":")";
  if (!payload || !payload->starts_with(kStart)) return "";
  size_t end = payload->find('"', kStart.size());
  if (end == std::string::npos) return "";
  return payload->substr(kStart.size(), end - kStart.size());
}

// Equality in a time that depends only on the lengths (public: every token
// of this store has the same length).
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool InBounds(int64_t seconds) {
  return seconds >= kMinSessionSeconds && seconds <= kMaxSessionSeconds;
}

// The file's text; nullopt, logged unless absent, when unreadable.
std::optional<std::string> ReadState(const std::string& path) {
  if (Error e = RemoveStaleTemporaries(path)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path, &err);
  if (text.ok()) return std::move(*text);
  if (err != ENOENT) LogError("sessions: %v", text.error());
  return std::nullopt;
}

}  // namespace

int64_t SessionStore::WallClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SessionStore::SessionStore(std::string state_dir, std::string_view token_secret,
                           Clock clock)
    : dir_(std::move(state_dir)),
      // A key of its own: a token signed for anything else never names a
      // session.
      key_(Hmac(HashAlg::kSha256, token_secret, "session tokens")),
      secret_(token_secret),
      clock_(std::move(clock)) {
  // The defaults stand unless the file decodes and both times are in bounds; one bad value rejects
  // the pair.
  SessionSettings defaults;
  idle_timeout_ = defaults.idle_timeout;
  max_lifetime_ = defaults.max_lifetime;
  if (std::optional<std::string> text = ReadState(dir_ + kSettingsFile)) {
    SettingsRecord r;
    if (Error e = json::DecodeJson(*text, r)) {
      LogError("%s: %v; default session times", dir_ + kSettingsFile, e);
    } else if (!InBounds(r.idle_timeout) || !InBounds(r.max_lifetime)) {
      LogError("%s: times out of bounds; default session times",
               dir_ + kSettingsFile);
    } else {
      idle_timeout_ = r.idle_timeout;
      max_lifetime_ = r.max_lifetime;
    }
  }
}

void SessionStore::Load(const AccountCheck& check) {
  std::optional<std::string> text = ReadState(dir_ + kSessionsFile);
  if (!text) return;
  SessionsFile file;
  if (Error e = json::DecodeJson(*text, file)) {
    LogError("%s: %v; no sessions kept", dir_ + kSessionsFile, e);
    return;
  }
  const int64_t now = clock_();
  std::vector<std::pair<std::string, Role>> expired;
  std::unique_lock write(write_mu_);
  {
    std::unique_lock lock(mu_);
    for (SessionRecord& r : file.sessions) {
      auto session = std::make_unique<Session>();
      session->user = r.user;
      session->builtin = r.builtin;
      session->stamp = r.stamp;
      session->created = r.created_ms;
      session->last_used = r.last_used_ms;
      session->expires = r.expires;
      // The same bytes as at the login: the claims are the stored ones.
      session->token =
          MakeSessionToken(key_, r.id, r.created_ms / 1000, r.expires);
      // An empty id or a role that does not parse drops the record; the smaller count then makes
      // Load rewrite the file at its end.
      std::optional<Role> role = ParseRole(r.role);
      if (r.id.empty() || !role) continue;
      // Tested before the account, so an expired session is reported with its stored role even if
      // the account is gone.
      if (Ended(*session, now)) {
        expired.emplace_back(r.user, *role);
        continue;
      }
      // Runs with both locks held: `check` may use Stamp and BuiltinStamp, which take neither, but
      // must not call methods that lock the store.
      std::optional<Role> current = check(r.user, r.builtin, r.stamp);
      if (!current) continue;
      session->role = *current;
      if (sessions_.size() >= kMaxSessions) break;
      sessions_.emplace(r.id, std::move(session));
    }
  }
  LogInfo("sessions: %d kept from before the start", static_cast<int>(size()));
  if (size() != file.sessions.size()) Store();
  write.unlock();
  TellExpired(expired);
}

SessionSettings SessionStore::settings() const {
  return SessionSettings{idle_timeout_.load(), max_lifetime_.load()};
}

Error SessionStore::SetSettings(SessionSettings s) {
  if (!InBounds(s.idle_timeout) || !InBounds(s.max_lifetime)) {
    return Error("time out of bounds");
  }
  std::lock_guard write(write_mu_);
  if (Error e = MakePrivateDir(dir_)) return e;
  if (Error e = WritePrivateFile(
          dir_ + kSettingsFile,
          json::EncodeJson(SettingsRecord{s.idle_timeout, s.max_lifetime}) +
              "\n")) {
    return e;
  }
  // Set only once the file is written, so a failed write leaves the old times in force. Ended
  // reads them at each test, so live sessions follow the change at once.
  idle_timeout_ = s.idle_timeout;
  max_lifetime_ = s.max_lifetime;
  return Error();
}

bool SessionStore::Ended(const Session& s, int64_t now) const {
  // `expires` is in seconds and fixed at the login; the other times are in milliseconds. Created
  // at 1000500 ms with a lifetime of 60 s, a session has `expires` 1060 and ends by its age at
  // 1060500 ms, while the `expires` test would wait until 1061000. That test decides when the
  // lifetime setting was raised after the login: the session still ends by its token's time.
  return now / 1000 > s.expires ||
         now - s.last_used.load(std::memory_order_relaxed) >
             idle_timeout_.load(std::memory_order_relaxed) * 1000 ||
         now - s.created >=
             max_lifetime_.load(std::memory_order_relaxed) * 1000;
}

Result<std::string> SessionStore::Create(const std::string& user, Role role,
                                         bool builtin, std::string stamp) {
  std::optional<std::string> random = RandomBytes(kSessionIdBytes);
  if (!random) return Error("random session id unavailable");
  std::string id = Base64UrlEncode(*random);
  std::string token;
  const int64_t now = clock_();
  std::vector<std::pair<std::string, Role>> expired;
  std::unique_lock write(write_mu_);
  {
    std::unique_lock lock(mu_);
    EraseEnded(now, expired);
    if (sessions_.size() >= kMaxSessions) {
      auto idlest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const Session& c = *it->second;
        const Session& i = *idlest->second;
        // Sessions read by Load and not used since have order 0, new ones at least 1, so in a tie
        // on the time the loaded ones go first.
        if (c.last_used < i.last_used ||
            (c.last_used == i.last_used &&
             c.last_use_order < i.last_use_order)) {
          idlest = it;
        }
      }
      LogInfoLimited("session of %s ended: %d sessions at most",
                     idlest->second->user, static_cast<int>(kMaxSessions));
      sessions_.erase(idlest);
    }
    auto session = std::make_unique<Session>();
    session->user = user;
    session->role = role;
    session->builtin = builtin;
    session->stamp = std::move(stamp);
    session->created = now;
    session->last_used = now;
    session->last_use_order = uses_.fetch_add(1, std::memory_order_relaxed) + 1;
    session->expires = now / 1000 + max_lifetime_.load();
    // Load calls this with the stored `created_ms / 1000` and `expires`, so the arguments here
    // must stay equal to those, or tokens would stop matching after a restart.
    session->token = MakeSessionToken(key_, id, now / 1000, session->expires);
    token = session->token;
    sessions_.emplace(id, std::move(session));
  }
  Store();
  write.unlock();
  TellExpired(expired);
  return token;
}

Error SessionStore::Check(std::string_view token,
                          const std::function<std::string()>& builtin_stamp,
                          Caller* caller) {
  const int64_t now = clock_();
  // A token is admitted only as the very bytes this store made for the
  // session it names (compared in constant time): that proves its
  // signature and claims without parsing them on every request.
  const std::string id = SessionIdOf(token);
  // The built-in account's stamp is read from the configuration store with
  // no lock of ours held: a password change holds the store while it ends
  // sessions here.
  std::optional<std::string> current_builtin;
  // At most two passes: the first may stop to fetch the built-in stamp, and with `current_builtin`
  // set the second must end. The lookup is repeated because the session may have gone while no
  // lock was held.
  for (;;) {
    {
      std::shared_lock lock(mu_);
      auto it = id.empty() ? sessions_.end() : sessions_.find(id);
      if (it == sessions_.end() || !SameBytes(it->second->token, token)) {
        break;
      }
      // The shared lock is enough to update the use fields, as they are atomic; the role changes
      // only under the exclusive one.
      Session& s = *it->second;
      if (Ended(s, now)) {
        // Erase needs the exclusive lock, so the shared one is released first. User and role are
        // copied before that, because another thread may then destroy the session.
        std::vector<std::pair<std::string, Role>> expired{{s.user, s.role}};
        lock.unlock();
        // Told once, by whichever request erased it.
        if (Erase(id)) TellExpired(expired);
        dirty_ = true;
        return Error("session has ended");
      }
      if (s.builtin && !current_builtin) {
        // Read below, then the session is looked up again.
      } else if (s.builtin && s.stamp != *current_builtin) {
        lock.unlock();
        Erase(id);
        dirty_ = true;
        return Error("session has ended");
      } else {
        // Kept as the latest of the requests that race here.
        int64_t last = s.last_used.load(std::memory_order_relaxed);
        while (last < now && !s.last_used.compare_exchange_weak(
                                 last, now, std::memory_order_relaxed)) {
        }
        // After a successful exchange `last` still holds the older value; if another request had
        // already stored an equal or later time, there is nothing new to write.
        if (last < now) dirty_.store(true, std::memory_order_relaxed);
        s.last_use_order.store(
            uses_.fetch_add(1, std::memory_order_relaxed) + 1,
            std::memory_order_relaxed);
        caller->user = s.user;
        caller->role = s.role;
        caller->session_id = id;
        caller->api_key = false;
        return Error();
      }
    }
    current_builtin = builtin_stamp();
  }
  // Not a live session's token: the full check names what is wrong with it
  // (and logs a refused signing method).
  auto key_for = [this](std::string_view alg) -> Result<std::string> {
    if (!IsHmacAlg(alg)) {
      LogErrorLimited("Unexpected signing method: %v", alg);
      return Error("unexpected signing method: " + std::string(alg));
    }
    return key_;
  };
  if (Error e = VerifyToken(token, key_for, now / 1000)) return e;
  // Reached by a well-signed, unexpired token whose session is gone: a valid signature alone does
  // not admit.
  return Error("session has ended");
}

// Takes `mu_` itself, so a caller must not hold it. The result tells which of several racing
// threads removed the session.
bool SessionStore::Erase(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  LogInfoLimited("session of %s ended", it->second->user);
  sessions_.erase(it);
  return true;
}

void SessionStore::EraseEnded(
    int64_t now, std::vector<std::pair<std::string, Role>>& ended) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (Ended(*it->second, now)) {
      ended.emplace_back(it->second->user, it->second->role);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// End, EndUser and the eviction of the idlest session do not come here: only running out of time
// is reported.
void SessionStore::TellExpired(
    const std::vector<std::pair<std::string, Role>>& ended) {
  if (!on_expired_) return;
  for (const auto& [user, role] : ended) on_expired_(user, role);
}

void SessionStore::End(const std::string& session_id) {
  std::lock_guard write(write_mu_);
  Erase(session_id);
  Store();
}

size_t SessionStore::EndUser(std::string_view user, bool builtin) {
  std::lock_guard write(write_mu_);
  size_t ended = 0;
  {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Without `builtin`, a built-in session that has the same user name is spared.
      bool match = builtin ? it->second->builtin
                           : !it->second->builtin && it->second->user == user;
      if (match) {
        it = sessions_.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
  }
  if (ended > 0) Store();
  return ended;
}

void SessionStore::SetUserRole(std::string_view user, Role role) {
  std::lock_guard write(write_mu_);
  {
    std::unique_lock lock(mu_);
    for (auto& [id, s] : sessions_) {
      if (s->user == user && !s->builtin) s->role = role;
    }
  }
  Store();
}

size_t SessionStore::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SessionStore::Flush() {
  std::vector<std::pair<std::string, Role>> expired;
  {
    std::unique_lock lock(mu_);
    EraseEnded(clock_(), expired);
  }
  // Marked so that the ended sessions leave the file too. A write that failed earlier left the
  // flag set and is retried here.
  if (!expired.empty()) dirty_ = true;
  if (dirty_.load()) {
    std::lock_guard write(write_mu_);
    Store();
  }
  TellExpired(expired);
}

void SessionStore::Store() {
  // Cleared first: a use that lands while the file is written marks it
  // again.
  dirty_ = false;
  SessionsFile file;
  {
    std::shared_lock lock(mu_);
    // Copied under the shared lock, then written without it, so requests go on during the disk
    // write. `write_mu_` keeps an older copy from overwriting a newer one.
    for (const auto& [id, s] : sessions_) {
      file.sessions.push_back(
          SessionRecord{id, s->user, std::string(RoleName(s->role)), s->builtin,
                        s->stamp, s->created, s->last_used.load(), s->expires});
    }
  }
  Error e = MakePrivateDir(dir_);
  if (!e) {
    e = WritePrivateFile(dir_ + kSessionsFile, json::EncodeJson(file) + "\n");
  }
  if (e) {
    // The sessions go on in memory; only a restart would lose them.
    LogErrorLimited("sessions: %v", e);
    dirty_ = true;
  }
}

std::string SessionStore::Stamp(std::string_view user,
                                std::string_view credential) const {
  // The first line keeps a named user apart from a built-in account of the same name, and the line
  // break parts name and credential: "ab" with "c" and "a" with "bc" would otherwise both give
  // "abc".
  std::string input = "user\n";
  input += user;
  input += '\n';
  input += credential;
  return Base64UrlEncode(Hmac(HashAlg::kSha256, secret_, input));
}

std::string SessionStore::BuiltinStamp(const Account& account) const {
  std::string input = account.is_default ? "builtin default\n" : "builtin\n";
  input += account.username;
  input += '\n';
  input += account.password;
  {
    std::shared_lock lock(stamp_mu_);
    // The cached text is empty at first but `input` never is, so the first call cannot match.
    if (input == stamp_input_) return stamp_;
  }
  std::string stamp = Base64UrlEncode(Hmac(HashAlg::kSha256, secret_, input));
  // Two threads may both get here; input and stamp are replaced under one lock, so the cached pair
  // belongs together.
  std::unique_lock lock(stamp_mu_);
  stamp_input_ = std::move(input);
  stamp_ = stamp;
  return stamp;
}

}  // namespace hallorn::auth
