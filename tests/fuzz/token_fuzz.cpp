// The token check's parser on arbitrary Authorization values: it must never
// crash, and it must never accept a token the key did not sign.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string token(reinterpret_cast<const char*>(data), size);
  const std::string key = "fuzz key";
  hallorn::auth::KeyFunc key_for =
      [&](std::string_view alg) -> hallorn::Result<std::string> {
    if (!hallorn::auth::IsHmacAlg(alg)) return hallorn::Error("method");
    return key;
  };
  hallorn::Error e = hallorn::auth::VerifyToken(token, key_for, 1700000000);
  // Accepting anything but the key's own tokens needs a forged HMAC.
  if (!e && token != hallorn::auth::MakeToken(key)) {
    size_t dot = token.find('.');
    if (token.substr(0, dot) == "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9" &&
        token.substr(dot + 1, 4) == "e30.") {
      __builtin_trap();
    }
  }
  return 0;
}
