// Whether PEM key material on disk is a usable pair, before a server is
// handed it.
#pragma once

#include "common/error.hpp"
#include "http/server.hpp"

namespace hallorn::http {

// No error when the first certificate of `pem` and its private key parse
// and belong together. Thread-safe.
Error CheckKeyPair(const TlsKeyPair& pem);

}  // namespace hallorn::http
