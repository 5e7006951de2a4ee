/*
 * Resolves the web account from the store on each call and checks a candidate password in the way
 * that fits where the password came from.
 */
#include "auth/account.hpp"

#include "auth/crypto.hpp"
#include "auth/password.hpp"

namespace hallorn::auth {

std::string_view DefaultPassword() { return HALLORN_DEFAULT_PASSWORD; }

Account AccountInEffect(ConfigStore& store) {
  Account account;
  account.username = store.ParseSpeakerIni("secret", "ui_username");
  account.password = store.ParseSpeakerIni("secret", "ui_password");
  // One missing half discards the other: a stored name without a password gives the default pair,
  // not a mix.
  if (account.username.empty() || account.password.empty()) {
    account.username = std::string(kDefaultUsername);
    account.password = std::string(DefaultPassword());
    account.is_default = true;
  }
  return account;
}

bool CheckPassword(const Account& account, std::string_view candidate) {
  if (account.is_default)
    return ConstantTimeEquals(account.password, candidate);
  return VerifyPassword(account.password, candidate);
}

}  // namespace hallorn::auth
