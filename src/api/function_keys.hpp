// The default call line with the four speed-dial keys, and the settings of
// audio collection.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Each of the keys a to d has a pair of members, the number to dial and the line to use. All are
// plain strings, so an unset key is an empty text.
struct FunctionKeys {
  std::string line;
  std::string onekey_num_a;
  std::string onekey_line_a;
  std::string onekey_num_b;
  std::string onekey_line_b;
  std::string onekey_num_c;
  std::string onekey_line_c;
  std::string onekey_num_d;
  std::string onekey_line_d;
};
// Code that walks the description sees only the members listed here, so a new member has to be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(FunctionKeys, (),
                      (line, onekey_num_a, onekey_line_a, onekey_num_b,
                       onekey_line_b, onekey_num_c, onekey_line_c, onekey_num_d,
                       onekey_line_d))

// Holds a password: never logged.
struct AudioCollection {
  bool enable = false;
  std::string server;
  std::string username;
  std::string password;
  std::string name;
};
// The password is part of the description, so a handler that replies with this struct has to hide
// it first, as GetCollection does.
BOOST_DESCRIBE_STRUCT(AudioCollection, (),
                      (enable, server, username, password, name))

void GetFunctionKeys(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void SetFunctionKeys(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void GetCollection(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void SetCollection(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);

}  // namespace hallorn::api
