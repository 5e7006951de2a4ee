/*
 * Wraps OpenSSL's hash, MAC and random functions for std::string and adds a base64url codec.
 * Strings carry raw bytes except on the text side of the codec. Failures of the decoder, the
 * generator and the MAC come back as values, nullopt or an empty string, which the caller has to
 * check.
 */
#include "auth/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace hallorn::auth {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The result is the character's index in kAlphabet, so the two must agree; -1 covers everything
// else, "=" and white space included.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* Digest(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha384:
      return EVP_sha384();
    case HashAlg::kSha512:
      return EVP_sha512();
    case HashAlg::kSha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Eight bits need two characters, the second padded with four zero bits: the byte 0xFF becomes
  // "_w".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A single character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they shift out at the top, and only the low `bits` bits still
    // count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits of the last character must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing brings both sides to 32 bytes, so the comparison below covers the same number of bytes
  // for texts of unequal length.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> da, db;
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  // Equal digests with different texts would need a SHA-256 collision.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string Sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::optional<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 only on success; with any other result the buffer is not handed out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                 static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string Hmac(HashAlg alg, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may hold a null pointer, which OpenSSL's HMAC interface can read as no key
  // given; a valid address with length 0 means an empty key.
  static const char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : key.data();
  if (HMAC(Digest(alg), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac, &len) == nullptr) {
    return "";
  }
  // The length follows the digest: 32, 48 or 64 bytes.
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace hallorn::auth
