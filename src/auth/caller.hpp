// Who sent an API request: the account (or, later, the key) the token check
// found, and the least role each route asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hallorn::auth {

// Access levels, lowest first: each one may do all that the ones below it
// may. kNone is a request admitted without a token (a public route, the
// device's own control callers, or control while authentication is off).
enum class Role : uint8_t { kNone = 0, kViewer, kOperator, kAdmin };

inline std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
    case Role::kNone:
      break;
  }
  return "";
}

// The role a name gives; nullopt for anything but the three names.
inline std::optional<Role> ParseRole(std::string_view name) {
  if (name == "viewer") return Role::kViewer;
  if (name == "operator") return Role::kOperator;
  if (name == "admin") return Role::kAdmin;
  return std::nullopt;
}

// Set by the token check on the request head and carried with the request
// to its handler.
struct Caller {
  std::string user;  // account name; "" when admitted without token
  Role role = Role::kNone;
  std::string session_id;  // "" for a key or no token
  bool api_key = false;    // authenticated by an API key, not a session
};

}  // namespace hallorn::auth
