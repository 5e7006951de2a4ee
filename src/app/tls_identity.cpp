#include "app/tls_identity.hpp"

#include <cerrno>

#include "common/files.hpp"
#include "common/log.hpp"
#include "http/identity.hpp"
#include "http/key_pair_check.hpp"

namespace hallorn {

Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir) {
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
    Error unusable = http::CheckKeyPair(stored);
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

}  // namespace hallorn
