// The built-in web account: [secret] of speaker.conf, or the default.
#pragma once

#include <string>
#include <string_view>

#include "config/store.hpp"

namespace hallorn::auth {

inline constexpr std::string_view kDefaultUsername = "admin";

// The installation's default password (a build setting).
std::string_view DefaultPassword();

// The account in effect: [secret] ui_username and ui_password of
// speaker.conf when both are set, else the default account.
struct Account {
  std::string username;
  // The stored text (a hash or a clear password); for the default account
  // the default password.
  std::string password;
  bool is_default = false;
};
Account AccountInEffect(ConfigStore& store);

// Whether `candidate` is the account's password (PBKDF2 for a stored hash).
bool CheckPassword(const Account& account, std::string_view candidate);

}  // namespace hallorn::auth
