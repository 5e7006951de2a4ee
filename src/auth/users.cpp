/*
 * Keeps the named web accounts in memory and mirrors them in a JSON file. The constructor loads
 * the file and filters its entries. A change copies the list, edits the copy, lets the caller veto
 * it, writes it to disk and then swaps it in. One mutex spans that whole sequence, while the
 * second is held just for copying or swapping, so readers do not wait for the disk.
 */
#include "auth/users.hpp"

#include <algorithm>
#include <boost/describe.hpp>
#include <cerrno>

#include "common/files.hpp"
#include "common/log.hpp"
#include "json/codec.hpp"

namespace hallorn::auth {

namespace {

constexpr const char* kFileName = "users.json";

struct UserRecord {
  std::string name;
  std::string role;
  std::string password;
};
// The codec works from this description, so a new field must be added to the list here as well as
// to the struct.
BOOST_DESCRIBE_STRUCT(UserRecord, (), (name, role, password))

struct UsersFile {
  std::vector<UserRecord> users;
};
BOOST_DESCRIBE_STRUCT(UsersFile, (), (users))

// The users of a file; entries that break the rules are dropped, so a hand
// edit can never open an account the routes could not have made.
std::vector<User> Parse(const std::string& path, std::string_view text) {
  UsersFile file;
  if (Error e = json::DecodeJson(text, file)) {
    LogError("%s: %v; no named users until the next change", path, e);
    return {};
  }
  std::vector<User> users;
  for (UserRecord& r : file.users) {
    std::optional<Role> role = ParseRole(r.role);
    bool duplicate = false;
    // Compares with the entries kept so far, so the first acceptable one wins. If "ann" comes
    // first without a password and then with one, the second is kept.
    for (const User& u : users) duplicate = duplicate || u.name == r.name;
    if (!IsValidUserName(r.name) || !role || r.password.empty() || duplicate ||
        users.size() >= kMaxUsers) {
      LogError("%s: user entry %q left out", path, r.name);
      continue;
    }
    // The strings are moved out after the last use of r.name in the checks and the log line.
    users.push_back(User{std::move(r.name), *role, std::move(r.password)});
  }
  return users;
}

}  // namespace

// Works on bytes with spelled-out ASCII ranges, so the locale has no influence and an accented
// letter in UTF-8 is refused.
bool IsValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The file name is appended as is, so state_dir must end in a slash: "/a/b/" gives
// "/a/b/users.json".
UserStore::UserStore(std::string state_dir)
    : path_(std::move(state_dir) + kFileName) {
  if (Error e = RemoveStaleTemporaries(path_)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> text = ReadWholeFile(path_, &err);
  if (text.ok()) {
    // No lock is needed, as no other thread can hold the object during construction.
    users_ = Parse(path_, *text);
  } else if (err != ENOENT) {
    LogError("users: %v", text.error());
  }
}

std::vector<User> UserStore::List() const {
  std::shared_lock lock(mu_);
  return users_;
}

std::optional<User> UserStore::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const User& u : users_) {
    if (u.name == name) return u;
  }
  return std::nullopt;
}

Error UserStore::Store(const std::vector<User>& users) {
  UsersFile file;
  for (const User& u : users) {
    file.users.push_back(
        UserRecord{u.name, std::string(RoleName(u.role)), u.password});
  }
  // Keeps the trailing slash: "/a/b/users.json" gives "/a/b/".
  std::string dir = path_.substr(0, path_.rfind('/') + 1);
  if (Error e = MakePrivateDir(dir)) return e;
  return WritePrivateFile(path_, json::EncodeJson(file) + "\n");
}

Result<bool> UserStore::Set(
    const std::string& name, Role role, const std::string& password_hash,
    const std::function<bool(const std::vector<User>&)>& keep_admin) {
  if (!IsValidUserName(name)) return Error("invalid user name");
  if (role == Role::kNone) return Error("invalid role");
  // Held from the copy to the swap; otherwise two changes could start from the same list and the
  // later one would undo the earlier.
  std::lock_guard write(write_mu_);
  std::vector<User> next = List();
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const User& u) { return u.name == name; });
  // Worked out before push_back, which may invalidate `it`.
  bool created = it == next.end();
  if (created) {
    if (password_hash.empty()) return Error("password required");
    // Applies to new names only, so with a full list existing users can still be changed.
    if (next.size() >= kMaxUsers) return Error("too many users");
    next.push_back(User{name, role, password_hash});
  } else {
    it->role = role;
    if (!password_hash.empty()) it->password = password_hash;
  }
  // Runs with write_mu_ held, so the callback must not call Set or Delete, which would deadlock.
  // List and Find remain usable.
  if (keep_admin && !keep_admin(next)) return Error("last administrator");
  if (Error e = Store(next)) return e;
  std::unique_lock lock(mu_);
  users_ = std::move(next);
  return created;
}

Error UserStore::Delete(
    const std::string& name,
    const std::function<bool(const std::vector<User>&)>& keep_admin) {
  std::lock_guard write(write_mu_);
  std::vector<User> next = List();
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const User& u) { return u.name == name; });
  // An unknown name fails before the callback is asked or the file is touched.
  if (it == next.end()) return Error("no such user");
  next.erase(it);
  if (keep_admin && !keep_admin(next)) return Error("last administrator");
  if (Error e = Store(next)) return e;
  std::unique_lock lock(mu_);
  users_ = std::move(next);
  return Error();
}

}  // namespace hallorn::auth
