// The device's own random secret behind the token keys: made once per
// device, kept in the state directory beside the configuration, readable by
// root only.
#pragma once

#include <string>

#include "common/error.hpp"

namespace hallorn::auth {

inline constexpr size_t kDeviceSecretBytes = 32;

// Loads "token.key" from `state_dir`; creates the directory (0700) and a new
// secret (0600) when the file is absent or not a secret of the right size.
Result<std::string> LoadOrCreateDeviceSecret(const std::string& state_dir);

// The secret for the service: the stored one, or, when it cannot be kept, a
// secret of this run only (logged; tokens then last until a restart).
std::string DeviceSecretForService(const std::string& state_dir);

}  // namespace hallorn::auth
