// The login token: a JSON Web Token in compact form with the header
// {"alg":"HS256","typ":"JWT"}, the empty payload {} and an HMAC signature.
// It carries no claims of its own, so one key always yields the same token;
// tokens from elsewhere may carry exp, nbf and iat, which are honoured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::auth {

std::string MakeToken(std::string_view key);

// Chooses the key for the alg the token's header names, or refuses the
// method with an error (the middleware logs such refusals).
using KeyFunc = std::function<Result<std::string>(std::string_view alg)>;

// Checks a token the way the common JWT libraries do: exactly three
// unpadded base64url segments, a JSON object header with a text "alg", a
// JSON object payload, the key from `key_for`, the time claims against
// `now` (seconds since the epoch), and the signature (HS256, HS384 or
// HS512; compared in constant time). Returns the first failure.
Error VerifyToken(std::string_view token, const KeyFunc& key_for, int64_t now);

// Whether `alg` names an HMAC method this verifier supports.
bool IsHmacAlg(std::string_view alg);

}  // namespace hallorn::auth
