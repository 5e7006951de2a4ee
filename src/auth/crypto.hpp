// Small cryptographic pieces on top of OpenSSL: unpadded base64url, constant
// time comparison, random bytes and HMAC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hallorn::auth {

// RFC 4648 section 5 alphabet, without "=" padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict inverse of Base64UrlEncode: only the url alphabet, no padding, no
// white space, no length of 1 modulo 4 and no stray bits in the last
// character (so every byte string has exactly one encoding). nullopt when
// the text breaks any of these rules.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Equality whose time does not depend on where the texts differ nor on their
// lengths (both are hashed first).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `n` bytes from the OpenSSL generator; nullopt when it fails.
std::optional<std::string> RandomBytes(size_t n);

// The SHA-256 digest (32 bytes).
std::string Sha256(std::string_view bytes);

enum class HashAlg { kSha256, kSha384, kSha512 };
// The MAC, or "" when OpenSSL fails (callers treat that as a mismatch).
std::string Hmac(HashAlg alg, std::string_view key, std::string_view data);

}  // namespace hallorn::auth
