#include "auth/device_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth/crypto.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace hallorn::auth {

namespace {

constexpr const char* kFileName = "token.key";

Error WritePrivate(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Sprintf("open %s: %s", tmp, ErrnoText(errno)));
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()) &&
            fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Error(Sprintf("write %s: %s", path, ErrnoText(ok ? errno : err)));
  }
  return Error();
}

}  // namespace

Result<std::string> LoadOrCreateDeviceSecret(const std::string& state_dir) {
  const std::string path = state_dir + kFileName;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string secret = ss.str();
      if (secret.size() == kDeviceSecretBytes) return secret;
      LogWarning("%s is damaged; making a new token secret", path);
    } else if (errno != ENOENT) {
      return Error(Sprintf("open %s: %s", path, ErrnoText(errno)));
    }
  }
  if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(Sprintf("mkdir %s: %s", state_dir, ErrnoText(errno)));
  }
  std::optional<std::string> secret = RandomBytes(kDeviceSecretBytes);
  if (!secret) return Error("random secret unavailable");
  if (Error e = WritePrivate(path, *secret)) return e;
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
