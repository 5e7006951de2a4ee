// The web accounts beside the built-in administrator: up to 32 named users,
// each with a role and a PBKDF2 password hash, kept in "users.json" of the
// service's state folder (0600), never in speaker.conf.
//
// Thread-safe: reads copy under a shared lock; changes are serialised and
// reach the file (written atomically) before memory, so a change that could
// not be stored never takes effect.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "common/error.hpp"

namespace hallorn::auth {

inline constexpr size_t kMaxUsers = 32;

// 1 to 32 characters of A-Z, a-z, 0-9, ".", "_" and "-".
bool IsValidUserName(std::string_view name);

struct User {
  std::string name;
  Role role = Role::kViewer;
  std::string password;  // hash text (password.hpp)
};

class UserStore {
 public:
  // Reads "users.json" of `state_dir` (the token secret's folder); a
  // missing file is no users, a damaged one is logged and kept aside until
  // the next change replaces it.
  explicit UserStore(std::string state_dir);
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  std::vector<User> List() const;
  std::optional<User> Find(std::string_view name) const;

  // Creates `name` or changes it. `password_hash` empty keeps the stored
  // one and is refused for a new user. `keep_admin` sees the users as they
  // would be after the change and refuses it by returning false (the last
  // administrator). Returns whether the user is new.
  Result<bool> Set(const std::string& name, Role role,
                   const std::string& password_hash,
                   const std::function<bool(const std::vector<User>&)>&
                       keep_admin = nullptr);
  // Removes `name`; an error when there is no such user or `keep_admin`
  // refuses the result.
  Error Delete(const std::string& name,
               const std::function<bool(const std::vector<User>&)>& keep_admin =
                   nullptr);

 private:
  // Needs `write_mu_`.
  Error Store(const std::vector<User>& users);

  const std::string path_;
  std::mutex write_mu_;  // one change at a time, file before memory
  mutable std::shared_mutex mu_;
  std::vector<User> users_;
};

}  // namespace hallorn::auth
