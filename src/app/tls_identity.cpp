#include "app/tls_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/identity.hpp"

namespace hallorn {

namespace {

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(Sprintf("open %s: %s", path, ErrnoText(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir) {
  const std::string cert_path = state_dir + "default.crt";
  const std::string key_path = state_dir + "default.key";
  Result<std::string> cert = ReadWhole(cert_path);
  Result<std::string> key = ReadWhole(key_path);
  if (cert.ok() && key.ok()) return http::TlsKeyPair{*cert, *key};

  if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(Sprintf("mkdir %s: %s", state_dir, ErrnoText(errno)));
  }
  Result<http::Identity> made = http::CreateSelfSignedIdentity();
  if (!made.ok()) return made.error();
  // The key first: a certificate without its key is never left behind.
  if (Error e = WritePrivate(key_path, made->key_pem)) return e;
  if (Error e = WritePrivate(cert_path, made->certificate_pem)) return e;
  LogInfo("created the default TLS identity in %s", state_dir);
  return http::TlsKeyPair{made->certificate_pem, made->key_pem};
}

}  // namespace hallorn
