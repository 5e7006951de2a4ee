#include "app/tls_identity.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/files.hpp"
#include "common/log.hpp"
#include "http/identity.hpp"
#include "http/key_pair_check.hpp"
#include "http/tls_identity_store.hpp"

namespace hallorn {

namespace {

// `check` run in a child process, so that what it loads and touches stays
// out of this process; in this process when no child can be made or the
// child gives no answer. The child writes "0", or "1" and the error text.
Error CheckInChild(const std::function<Error()>& check) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return check();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return check();
  }
  if (pid == 0) {
    close(fds[0]);
    Error err = check();
    std::string answer = err ? "1" + err.text() : "0";
    const char* data = answer.data();
    size_t left = answer.size();
    while (left > 0) {
      ssize_t n = write(fds[1], data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);  // no exit handlers or destructors of the parent's objects
  }
  close(fds[1]);
  std::string answer;
  char buffer[512];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer == "0") return Error();
  if (!answer.empty() && answer[0] == '1') return Error(answer.substr(1));
  return check();
}

}  // namespace

Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir, bool in_child) {
  const std::string cert_path = state_dir + "default.crt";
  const std::string key_path = state_dir + "default.key";
  // Left by a start that was killed while writing; never read.
  for (const std::string& path : {cert_path, key_path}) {
    if (Error e = RemoveStaleTemporaries(path)) LogWarning("%v", e);
  }

  int cert_err = 0;
  int key_err = 0;
  Result<std::string> cert = ReadWholeFile(cert_path, &cert_err);
  Result<std::string> key = ReadWholeFile(key_path, &key_err);
  // A file that is there but cannot be read is not replaced blindly.
  if (!cert.ok() && cert_err != ENOENT) return cert.error();
  if (!key.ok() && key_err != ENOENT) return key.error();
  if (cert.ok() && key.ok()) {
    http::TlsKeyPair stored{*cert, *key};
    auto check = [&stored] { return http::CheckKeyPair(stored); };
    Error unusable = in_child ? CheckInChild(check) : check();
    if (!unusable) return stored;
    LogWarning("default TLS identity in %s: %v; making a new one", state_dir,
               unusable);
  } else if (cert.ok() || key.ok()) {
    LogWarning("default TLS identity in %s: %s is missing; making a new pair",
               state_dir, cert.ok() ? "default.key" : "default.crt");
  }

  if (Error e = MakePrivateDir(state_dir)) return e;
  Result<http::Identity> made = http::CreateSelfSignedIdentity();
  if (!made.ok()) return made.error();
  // Each file is replaced whole; a kill between the two leaves a half pair,
  // which the next start replaces.
  if (Error e = WritePrivateFile(key_path, made->key_pem)) return e;
  if (Error e = WritePrivateFile(cert_path, made->certificate_pem)) return e;
  LogInfo("created the default TLS identity in %s", state_dir);
  return http::TlsKeyPair{made->certificate_pem, made->key_pem};
}

Result<HttpsKeyMaterial> LoadHttpsKeyMaterial(const std::string& tls_path,
                                              const std::string& state_dir) {
  HttpsKeyMaterial material;
  const std::string& prefix = tls_path.empty() ? state_dir : tls_path;
  if (Error e = http::FinishInterruptedInstall(prefix)) LogWarning("%v", e);
  const std::string cert_path = prefix + http::kInstalledCertificateName;
  const std::string key_path = prefix + http::kInstalledKeyName;
  if (!tls_path.empty()) {
    Result<std::string> cert = ReadWholeFile(cert_path);
    if (!cert.ok()) return cert.error();
    Result<std::string> key = ReadWholeFile(key_path);
    if (!key.ok()) return key.error();
    material = {{*cert, *key}, http::TlsFlavour::kFiles};
  } else {
    // Installed through the API; should it have become unusable, the
    // default identity keeps HTTPS up.
    int cert_err = 0;
    Result<std::string> cert = ReadWholeFile(cert_path, &cert_err);
    if (cert.ok() || cert_err != ENOENT) {
      Result<std::string> key = ReadWholeFile(key_path);
      Error unusable = !cert.ok() ? cert.error()
                       : !key.ok()
                           ? key.error()
                           : CheckInChild([&] {
                               return http::CheckTlsKeyPair(
                                   {*cert, *key}, http::TlsFlavour::kKeyPair);
                             });
      if (!unusable) {
        return HttpsKeyMaterial{{*cert, *key}, http::TlsFlavour::kKeyPair};
      }
      LogWarning("installed TLS identity %s: %v; serving the default identity",
                 cert_path, unusable);
    }
  }
  if (tls_path.empty()) {
    Result<http::TlsKeyPair> identity = LoadOrCreateDefaultIdentity(state_dir);
    if (!identity.ok()) return identity.error();
    material = {*identity, http::TlsFlavour::kKeyPair};
  }
  if (Error e = CheckInChild([&material] {
        return http::CheckTlsKeyPair(material.pem, material.flavour);
      })) {
    return e;
  }
  return material;
}

}  // namespace hallorn
