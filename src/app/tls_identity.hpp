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
// Not safe against a concurrent call. A stored pair is checked in a
// short-lived child process (see LoadHttpsKeyMaterial) while the process
// has one thread; once it has more, `in_child` must be false.
Result<http::TlsKeyPair> LoadOrCreateDefaultIdentity(
    const std::string& state_dir, bool in_child = true);

// The HTTPS server's key material as read and checked at start.
struct HttpsKeyMaterial {
  http::TlsKeyPair pem;  // PEM texts
  http::TlsFlavour flavour;
};

// "server.crt" and "server.key" of `tls_path` when it is not empty (files
// flavour, joined without a separator), else the pair installed in
// `state_dir` (see http::TlsIdentityStore) or, without a usable one, the
// default identity of `state_dir`; checked as the server would use it, with
// the server's error texts. An installation a crash interrupted is
// completed first. The checks run in a short-lived child process, so that the
// service's own memory holds none of the TLS code and tables they touch
// until a client comes over HTTPS (Server::UseCheckedTlsKeyPair). Call
// while the process has one thread.
Result<HttpsKeyMaterial> LoadHttpsKeyMaterial(const std::string& tls_path,
                                              const std::string& state_dir);

}  // namespace hallorn
