#include "app/tls_identity.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "http/identity.hpp"

namespace hallorn {

Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir) {
  const std::string cert_path = state_dir + "default.crt";
  const std::string key_path = state_dir + "default.key";
  Result<std::string> cert = ReadWholeFile(cert_path);
  Result<std::string> key = ReadWholeFile(key_path);
  if (cert.ok() && key.ok()) return http::TlsKeyPair{*cert, *key};

  if (Error e = MakePrivateDir(state_dir)) return e;
  Result<http::Identity> made = http::CreateSelfSignedIdentity();
  if (!made.ok()) return made.error();
  // The key first: a certificate without its key is never left behind.
  if (Error e = WritePrivateFile(key_path, made->key_pem)) return e;
  if (Error e = WritePrivateFile(cert_path, made->certificate_pem)) return e;
  LogInfo("created the default TLS identity in %s", state_dir);
  return http::TlsKeyPair{made->certificate_pem, made->key_pem};
}

}  // namespace hallorn
