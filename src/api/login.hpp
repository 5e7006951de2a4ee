// The web account: login for a token, and the password change.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct loginInfo {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(loginInfo, (), (username, password))

struct passwordInfo {
  // Either text may be empty: an empty new password clears the stored one, and an empty old
  // password matches only while none is stored.
  std::string new_password;
  std::string old_password;
};
BOOST_DESCRIBE_STRUCT(passwordInfo, (), (new_password, old_password))

struct TokenInfo {
  std::string token;
  // The name as the caller typed it at login, not one read back from the store.
  std::string username;
};
BOOST_DESCRIBE_STRUCT(TokenInfo, (), (token, username))

void Login(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void ChangePassword(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);

}  // namespace hallorn::api
