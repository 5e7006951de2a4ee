// The device's default TLS identity: made once per device and kept in the
// state directory, readable by root only.
#pragma once

#include <string>

#include "common/error.hpp"
#include "http/server.hpp"

namespace hallorn {

// Loads "default.crt" and "default.key" from `state_dir`, creating the
// directory (0700) and a new self-signed pair (0600) when they are absent.
Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(const std::string& state_dir);

}  // namespace hallorn
