// Sessions and accounts: logout, the session times, and the named users
// beside the built-in administrator.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Seconds without a request before a session ends, and seconds after its
// login at which it ends at the latest.
struct SessionSettingsInfo {
  int64_t idle_timeout = 0;
  int64_t max_lifetime = 0;
};
BOOST_DESCRIBE_STRUCT(SessionSettingsInfo, (), (idle_timeout, max_lifetime))

// A user as listed: never its password hash.
struct UserInfo {
  std::string name;
  std::string role;
  bool builtin = false;  // the administrator of [secret] in speaker.conf
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (name, role, builtin))

// Holds a password: never logged.
struct UserSetting {
  std::string name;
  std::string role;
  std::string password;  // "" keeps the stored one of an existing user
};
BOOST_DESCRIBE_STRUCT(UserSetting, (), (name, role, password))

// The caller of a request: the front end shapes its menus by the role.
struct CurrentUser {
  std::string name;
  std::string role;
  bool api_key = false;  // authenticated by an API key, not a login
};
BOOST_DESCRIBE_STRUCT(CurrentUser, (), (name, role, api_key))

struct UserName {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(UserName, (), (name))

// An API key as listed: never the key. Times in seconds since the epoch,
// 0 for never.
struct ApiKeyListed {
  std::string name;
  std::string role;
  int64_t created = 0;
  int64_t last_used = 0;
  std::string last_address;
};
BOOST_DESCRIBE_STRUCT(ApiKeyListed, (),
                      (name, role, created, last_used, last_address))

struct ApiKeyRequest {
  std::string name;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(ApiKeyRequest, (), (name, role))

// The one reply that holds the key.
struct ApiKeyCreated {
  std::string name;
  std::string role;
  std::string key;
  int64_t created = 0;
};
BOOST_DESCRIBE_STRUCT(ApiKeyCreated, (), (name, role, key, created))

struct TicketRequest {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(TicketRequest, (), (path))

struct TicketInfo {
  std::string ticket;
  int64_t expires_in = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(TicketInfo, (), (ticket, expires_in))

void Logout(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetCurrentUser(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);
void GetSessionSettings(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w);
void SetSessionSettings(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w);
void GetUsers(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetUser(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void DeleteUser(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void CreateApiKey(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void GetApiKeys(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void DeleteApiKey(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
// A one-time ticket for a browser download (`path`, a route that takes
// one), for the caller's session; the route's own role rule applies.
void CreateDownloadTicket(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w);

}  // namespace hallorn::api
