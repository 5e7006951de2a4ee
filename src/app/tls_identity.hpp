// The device's default TLS identity: made once per device and kept in the
// state directory, readable by root only.
#pragma once

#include <string>

#include "common/error.hpp"
#include "http/server.hpp"

namespace hallorn {

// Loads "default.crt" and "default.key" from `state_dir`, creating the
// directory (0700) and a new self-signed pair (0600) when they are absent,
// when only one of them is there, or when they do not belong together.
// Temporaries of an earlier start killed while writing are removed first.
// Call before any server starts: it is not safe against a concurrent call.
Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir);

}  // namespace hallorn
