// The one web account and the key of its tokens.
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

// The key that signs and checks the account's tokens: HMAC-SHA256 under the
// device's secret of the credential in effect (the stored text, or a marker
// of the default account). It changes whenever the stored text does, so
// every older token is refused; and without the device's secret a captured
// token tells nothing about the password. Cheap: no PBKDF2.
std::string TokenKey(std::string_view device_secret, const Account& account);

}  // namespace hallorn::auth
