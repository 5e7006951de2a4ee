/*
 * Turns passwords into salted PBKDF2 texts and checks candidates against stored ones. HashPassword
 * draws a salt, derives the hash and joins the parts with dollar signs; VerifyPassword parses that
 * text and repeats the derivation with the stored salt and count. Text that does not parse is
 * compared directly as a clear password. Both derivations go through one helper that waits for a
 * turn, so callers may block while others hash.
 */
#include "auth/password.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <semaphore>

#include "auth/crypto.hpp"
#include "common/text.hpp"

namespace hallorn::auth {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kHashBytes = 32;
constexpr size_t kSaltBytes = 16;
// Below kSaltBytes, so a stored salt of 8 to 15 bytes is still accepted although new ones have 16.
constexpr size_t kMinSaltBytes = 8;
// Bounds what a hand-edited file can make a login cost.
constexpr int64_t kMaxIterations = 10000000;

std::counting_semaphore<kMaxConcurrentHashes> hash_turns(kMaxConcurrentHashes);
std::atomic<int> hashes_running{0};

// Holds one of the turns for the life of the scope.
class HashTurn {
 public:
  HashTurn() {
    hash_turns.acquire();
    hashes_running.fetch_add(1);
  }
  ~HashTurn() {
    // Counted down before the turn is given back; the other way round, a waiting thread could
    // start first and the count would pass kMaxConcurrentHashes.
    hashes_running.fetch_sub(1);
    hash_turns.release();
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
};

std::optional<std::string> Pbkdf2(std::string_view password,
                                  std::string_view salt, int iterations) {
  HashTurn turn;
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::nullopt;
  }
  return out;
}

// Splits off the text before the next "$".
std::string_view NextField(std::string_view& rest) {
  // From "a$b$c" this returns "a" and leaves "b$c"; without a "$" it returns the whole text and
  // leaves nothing, so missing later fields come out empty.
  size_t dollar = rest.find('$');
  std::string_view field = rest.substr(0, dollar);
  rest = dollar == std::string_view::npos ? std::string_view()
                                          : rest.substr(dollar + 1);
  return field;
}

}  // namespace

int PasswordHashesRunning() { return hashes_running.load(); }

std::optional<PasswordHash> ParsePasswordHash(std::string_view stored) {
  std::string_view rest = stored;
  if (NextField(rest) != kScheme) return std::nullopt;
  std::string_view count = NextField(rest);
  std::string_view salt = NextField(rest);
  std::string_view hash = rest;
  // Plain decimal digits only: no sign, and "0" alone is refused below.
  if (count.empty() ||
      count.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t iterations = ParseInt(count, -1);
  if (iterations < 1 || iterations > kMaxIterations) return std::nullopt;
  std::optional<std::string> salt_bytes = Base64UrlDecode(salt);
  std::optional<std::string> hash_bytes = Base64UrlDecode(hash);
  if (!salt_bytes || salt_bytes->size() < kMinSaltBytes || !hash_bytes ||
      hash_bytes->size() != kHashBytes) {
    return std::nullopt;
  }
  // The cast cannot overflow: the count is at most 10000000 here.
  return PasswordHash{static_cast<int>(iterations), std::move(*salt_bytes),
                      std::move(*hash_bytes)};
}

// `iterations` must lie between 1 and kMaxIterations, since ParsePasswordHash refuses a text with
// any other count.
Result<std::string> HashPassword(std::string_view password, int iterations) {
  std::optional<std::string> salt = RandomBytes(kSaltBytes);
  if (!salt) return Error("random salt unavailable");
  std::optional<std::string> hash = Pbkdf2(password, *salt, iterations);
  if (!hash) return Error("password hash failed");
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         Base64UrlEncode(*salt) + "$" + Base64UrlEncode(*hash);
}

bool VerifyPassword(std::string_view stored, std::string_view candidate) {
  std::optional<PasswordHash> parsed = ParsePasswordHash(stored);
  if (!parsed) return ConstantTimeEquals(stored, candidate);
  std::optional<std::string> hash =
      Pbkdf2(candidate, parsed->salt, parsed->iterations);
  // A failed derivation counts as a wrong password.
  return hash && ConstantTimeEquals(*hash, parsed->hash);
}

}  // namespace hallorn::auth
