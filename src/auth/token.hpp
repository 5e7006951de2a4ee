// The login token: a JSON Web Token in compact form with the header
// {"alg":"HS256","typ":"JWT"} and an HMAC signature. A session's token
// carries its session id ("sid") and its issue and expiry times ("iat",
// "exp"); exp, nbf and iat are honoured on every token checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::auth {

// A token with the empty payload {}.
std::string MakeToken(std::string_view key);
// A session's token: the payload {"sid":…,"iat":…,"exp":…}.
std::string MakeSessionToken(std::string_view key, std::string_view session_id,
                             int64_t issued_at, int64_t expires_at);

// Chooses the key for the alg the token's header names, or refuses the
// method with an error (the middleware logs such refusals).
using KeyFunc = std::function<Result<std::string>(std::string_view alg)>;

// Checks a token the way the common JWT libraries do: exactly three
// unpadded base64url segments, a JSON object header with a text "alg", a
// JSON object payload, the key from `key_for`, the time claims against
// `now` (seconds since the epoch), and the signature (HS256, HS384 or
// HS512; compared in constant time). Returns the first failure. With
// `session_id`, a valid token's text claim "sid" ("" when absent) is stored
// there.
Error VerifyToken(std::string_view token, const KeyFunc& key_for, int64_t now,
                  std::string* session_id = nullptr);

// Whether `alg` names an HMAC method this verifier supports.
bool IsHmacAlg(std::string_view alg);

}  // namespace hallorn::auth
