/*
 * Reads a random secret from a file in the state directory. When the file is absent or of the
 * wrong size, a new secret is made and written before it is returned. The service's entry point
 * turns a failure of that path into a secret held in memory only.
 */
#include "auth/device_secret.hpp"

#include <cerrno>

#include "auth/crypto.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace hallorn::auth {

namespace {

constexpr const char* kFileName = "token.key";

}  // namespace

Result<std::string> LoadOrCreateDeviceSecret(const std::string& state_dir) {
  // Joined without a separator, so `state_dir` must end in a slash.
  const std::string path = state_dir + kFileName;
  // Left by a start that was killed while writing; never read.
  if (Error e = RemoveStaleTemporaries(path)) LogWarning("%v", e);
  int err = 0;
  Result<std::string> stored = ReadWholeFile(path, &err);
  if (stored.ok()) {
    if (stored->size() == kDeviceSecretBytes) return *stored;
    LogWarning("%s is damaged; making a new token secret", path);
  } else if (err != ENOENT) {
    // A file that exists but cannot be read is left alone: replacing it would discard the secret
    // that issued tokens rest on.
    return stored.error();
  }
  if (Error e = MakePrivateDir(state_dir)) return e;
  std::optional<std::string> secret = RandomBytes(kDeviceSecretBytes);
  if (!secret) return Error("random secret unavailable");
  if (Error e = WritePrivateFile(path, *secret)) return e;
  LogInfo("created the token secret in %s", state_dir);
  return *secret;
}

std::string DeviceSecretForService(const std::string& state_dir) {
  Result<std::string> stored = LoadOrCreateDeviceSecret(state_dir);
  if (stored.ok()) return *stored;
  LogError("token secret: %v; tokens last until the service restarts",
           stored.error());
  std::optional<std::string> fresh = RandomBytes(kDeviceSecretBytes);
  // Without any secret no token could be trusted.
  if (!fresh) LogFatal("random secret unavailable");
  return *fresh;
}

}  // namespace hallorn::auth
