// The web account's password as kept in [secret] ui_password: a salted
// PBKDF2-HMAC-SHA256 hash in a self-describing text,
//   pbkdf2-sha256$<iterations>$<salt>$<hash>
// (salt and hash in unpadded base64url). A stored value in any other form
// is a clear password (an imported file, a hand edit, inival); it is
// replaced by a hash at the next password change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::auth {

// The cost of a new hash; verification uses the count stored with it.
inline constexpr int kPbkdf2Iterations = 100000;

// PBKDF2 computations that run at once in the process; further ones wait
// for a turn, so that a burst of logins cannot take every core.
inline constexpr int kMaxConcurrentHashes = 2;

// How many PBKDF2 computations run now (for tests and diagnostics).
int PasswordHashesRunning();

struct PasswordHash {
  int iterations = 0;
  std::string salt;
  std::string hash;  // 32 bytes
};

// The parts of a stored hash; nullopt when `stored` is not in the hash form
// (it is then a clear password).
std::optional<PasswordHash> ParsePasswordHash(std::string_view stored);

// A new hash text of `password` with a fresh random salt.
Result<std::string> HashPassword(std::string_view password,
                                 int iterations = kPbkdf2Iterations);

// Whether `candidate` is the password that `stored` holds, hashed or clear.
// Runs PBKDF2 for a hash: deliberately slow.
bool VerifyPassword(std::string_view stored, std::string_view candidate);

}  // namespace hallorn::auth
