// A self-signed TLS identity made in memory, for the HTTPS server's default
// key pair. Thread-safe.
#pragma once

#include <string>

#include "common/error.hpp"

namespace hallorn::http {

struct Identity {
  std::string certificate_pem;  // "-----BEGIN CERTIFICATE-----"
  std::string key_pem;          // PKCS#1: "-----BEGIN RSA PRIVATE KEY-----"
};

// A 2048-bit RSA key and an X.509 v3 server certificate for it, self-signed
// with SHA-256, valid for ten years from now, with `common_name` as subject
// and DNS name.
Result<Identity> CreateSelfSignedIdentity(
    const std::string& common_name = "hallorn");

}  // namespace hallorn::http
