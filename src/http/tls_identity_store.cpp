/*
 * Replaces the HTTPS pair while the server runs. A new pair passes every check before a file is
 * touched, then goes to disk under temporary names, is renamed into place and is handed to the
 * server last, so a pair is served only once its files are settled. Install, CreateRequest and
 * Reset hold one mutex while they work on files, which keeps the waiting key, the installed files
 * and the pair in use in step. The start-up recovery takes no lock and relies on the order in
 * which the files were written.
 */
#include "http/tls_identity_store.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace hallorn::http {

namespace {

// Shared by WritePair and FinishInterruptedInstall: recovery finds an unfinished installation by
// this suffix alone.
constexpr char kNewSuffix[] = ".new";

using Outcome = TlsIdentityStore::Outcome;

// For outcomes decided before any file has changed; once writing has begun, errors go through
// Failed.
Outcome Refused(std::string message) {
  return {Outcome::Kind::kRefused, std::move(message)};
}
Outcome Failed(const Error& error) {
  return {Outcome::Kind::kFailed, error.text()};
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A file that is already gone counts as removed, so clean-up can name files that were never
// written and can be repeated.
Error RemoveIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error(Sprintf("remove %s: %s", path, ErrnoText(errno)));
  }
  return Error();
}

// The installation described in the header: both ".new" files whole, then
// the key, then the certificate.
Error WritePair(const std::string& prefix, const TlsKeyPair& pair) {
  // The prefix is joined as it stands, with no separator added: "/a/" gives "/a/server.crt", while
  // "/a/b-" gives "/a/b-server.crt".
  const std::string cert = prefix + kInstalledCertificateName;
  const std::string key = prefix + kInstalledKeyName;
  const std::string cert_new = cert + kNewSuffix;
  const std::string key_new = key + kNewSuffix;
  Error err = WritePrivateFile(key_new, pair.private_key);
  if (!err) err = WritePrivateFile(cert_new, pair.certificate);
  if (err) {
    // The certificate goes first here too. A crash between the two removals then leaves a lone new
    // key, which the next start drops; a lone new certificate would be renamed over the old one
    // and no longer match the old key.
    RemoveIfPresent(cert_new);
    RemoveIfPresent(key_new);
    return err;
  }
  if (Error e = RenameFile(key_new, key)) {
    RemoveIfPresent(cert_new);
    RemoveIfPresent(key_new);
    return e;
  }
  // Should this fail, the key is new and the certificate old: the ".new"
  // certificate stays for the next start to complete the pair.
  return RenameFile(cert_new, cert);
}

// Empty when the text does not parse, so callers must rule out empty before comparing two results.
std::string Fingerprint(const std::string& chain_pem) {
  Result<CertificateSummary> summary = SummarizeCertificate(chain_pem);
  return summary.ok() ? summary->fingerprint_sha256 : "";
}

}  // namespace

Error FinishInterruptedInstall(const std::string& prefix) {
  const std::string cert = prefix + kInstalledCertificateName;
  const std::string key = prefix + kInstalledKeyName;
  const std::string cert_new = cert + kNewSuffix;
  const std::string key_new = key + kNewSuffix;
  Error result;
  // Both paths are tried even if the first fails; the first error is the one returned, and it
  // stops recovery before any rename.
  for (const std::string& path : {cert_new, key_new}) {
    if (Error e = RemoveStaleTemporaries(path); e && !result) result = e;
  }
  if (result) return result;
  // The ".new" certificate is written after the ".new" key: with it there,
  // both were whole and only the renames are left to do.
  if (Exists(cert_new)) {
    // No new key beside the new certificate means the key was already renamed, so only the
    // certificate's rename remains.
    if (Exists(key_new)) {
      if (Error e = RenameFile(key_new, key)) return e;
    }
    if (Error e = RenameFile(cert_new, cert)) return e;
    LogInfo("completed the installation of %s", cert);
    return Error();
  }
  // A key alone: the installation stopped before its certificate was
  // written, and the old pair is untouched.
  return RemoveIfPresent(key_new);
}

// Reads the pair from options_, as the parameter has been moved from by then; this needs options_
// declared before in_use_.
TlsIdentityStore::TlsIdentityStore(Options options)
    : options_(std::move(options)), in_use_(options_.in_use) {}

void TlsIdentityStore::set_server(Server* server) {
  std::lock_guard lock(mutex_);
  server_ = server;
}

TlsIdentityStore::Status TlsIdentityStore::Current() const {
  Status status;
  {
    // Held just to copy the pair and look for the key; the file read and the parsing below do not
    // hold up an installation.
    std::lock_guard lock(mutex_);
    status.in_use = in_use_;
    status.request_key_waiting = Exists(options_.state_dir + kRequestKeyName);
  }
  if (!status.in_use.certificate.empty()) {
    Result<std::string> default_pem =
        ReadWholeFile(options_.state_dir + kDefaultCertificateName);
    std::string in_use = Fingerprint(status.in_use.certificate);
    status.is_default = default_pem.ok() && !in_use.empty() &&
                        Fingerprint(*default_pem) == in_use;
  }
  return status;
}

Outcome TlsIdentityStore::Install(const std::string& chain_pem,
                                  const std::string& key_pem) {
  std::lock_guard lock(mutex_);
  const std::string request_key_path = options_.state_dir + kRequestKeyName;
  std::string key = key_pem;
  if (key.empty()) {
    int err = 0;
    Result<std::string> waiting = ReadWholeFile(request_key_path, &err);
    if (!waiting.ok()) {
      // No waiting key is the caller's mistake; any other read error is the device's.
      if (err != ENOENT) return Failed(waiting.error());
      return Refused("private_key: missing, and no request key is waiting");
    }
    key = *waiting;
    // A chain that does not parse is reported as such below.
    if (!KeyMatchesCertificate(chain_pem, key) &&
        SummarizeCertificate(chain_pem).ok()) {
      return Refused(
          "the certificate does not belong to the waiting request key");
    }
  }
  Result<ServerIdentity> checked =
      CheckServerIdentity(chain_pem, key, options_.now());
  if (!checked.ok()) return Refused(checked.error().text());
  // Built from the texts the check returned, not those sent, so the files and the server get the
  // same pair.
  TlsKeyPair pair{checked->chain_pem, checked->key_pem};
  // What the server itself would refuse (this also loads the pair as the
  // server will).
  if (Error e = CheckTlsKeyPair(pair, options_.flavour)) {
    return Refused(e.text());
  }

  const std::string& prefix =
      options_.tls_path.empty() ? options_.state_dir : options_.tls_path;
  if (options_.tls_path.empty()) {
    if (Error e = MakePrivateDir(options_.state_dir)) return Failed(e);
  }
  if (Error e = WritePair(prefix, pair)) return Failed(e);

  // Read again because the key may have come with the call. A waiting key that does not match the
  // installed certificate stays for its own. Failing to remove it is just logged, since the pair
  // is already in place.
  Result<std::string> waiting = ReadWholeFile(request_key_path);
  if (waiting.ok() && KeyMatchesCertificate(pair.certificate, *waiting)) {
    if (Error e = RemoveIfPresent(request_key_path)) LogWarning("%v", e);
  }
  Result<CertificateSummary> summary = SummarizeCertificate(pair.certificate);
  LogInfo("installed the HTTPS certificate %s (%s)",
          summary.ok() ? summary->subject : "",
          prefix + kInstalledCertificateName);
  return Serve(std::move(pair));
}

Outcome TlsIdentityStore::CreateRequest(
    const std::string& common_name, const std::vector<std::string>& alt_names,
    std::string* csr_pem) {
  if (Error e = CheckRequestNames(common_name, alt_names)) {
    return Refused(e.text());
  }
  // The key is generated before the lock is taken, so other operations need not wait for it.
  Result<CertificateRequest> made =
      CreateCertificateRequest(common_name, alt_names);
  if (!made.ok()) return Failed(made.error());
  std::lock_guard lock(mutex_);
  if (Error e = MakePrivateDir(options_.state_dir)) return Failed(e);
  // The key must be on disk before the caller gets the request, or a certificate could come back
  // for a key that was lost.
  if (Error e = WritePrivateFile(options_.state_dir + kRequestKeyName,
                                 made->key_pem)) {
    return Failed(e);
  }
  LogInfo("made a certificate request key for %q", common_name);
  *csr_pem = std::move(made->csr_pem);
  return {};
}

Outcome TlsIdentityStore::Reset() {
  std::lock_guard lock(mutex_);
  // Fetched before anything is removed, so a failure here leaves the installed pair as it was.
  Result<TlsKeyPair> pair = options_.default_identity();
  if (!pair.ok()) return Failed(pair.error());
  if (options_.tls_path.empty()) {
    // The certificate first: a key alone is never read.
    for (const char* name : {kInstalledCertificateName, kInstalledKeyName}) {
      if (Error e = RemoveIfPresent(options_.state_dir + name)) {
        return Failed(e);
      }
    }
  } else if (Error e = WritePair(options_.tls_path, *pair)) {
    return Failed(e);
  }
  LogInfo("serving the default TLS identity again");
  return Serve(std::move(*pair));
}

// Called with mutex_ held, after the files are settled. The pair is copied into in_use_ before it
// is moved to the server, so Current reports it even when no server is set.
Outcome TlsIdentityStore::Serve(TlsKeyPair pair) {
  in_use_ = pair;
  if (server_) server_->ReplaceTlsKeyPair(std::move(pair), options_.flavour);
  return {};
}

}  // namespace hallorn::http
