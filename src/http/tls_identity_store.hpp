// The HTTPS server's certificate and key as the API manages them: the pair
// in use, its files, a key waiting for the certificate of its request, and
// the hand-over of a new pair to the server without a restart.
//
// Where the installed pair lives: with a TLS directory (-tlsPath) in its
// "server.crt" and "server.key" (the files the server reads at start);
// without one in the service's own state folder, under the same names,
// where they take the place of the built-in default identity
// ("default.crt", "default.key" there). A waiting request key is
// "csr.key" in the state folder. Every file is 0600.
//
// A pair is installed as: "server.key.new" and "server.crt.new" written
// whole (temporary, fsync, rename), then renamed over "server.key" and
// then "server.crt". FinishInterruptedInstall, run at start before the
// pair is read, completes an installation a crash cut short, so that the
// pair read is always one that was installed whole.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "http/certificate.hpp"
#include "http/server.hpp"

namespace hallorn::http {

inline constexpr char kInstalledCertificateName[] = "server.crt";
inline constexpr char kInstalledKeyName[] = "server.key";
inline constexpr char kRequestKeyName[] = "csr.key";
inline constexpr char kDefaultCertificateName[] = "default.crt";

// Completes or drops an installation into `prefix` (a directory path
// ending in "/", or the TLS directory's prefix) that a crash interrupted,
// and removes temporaries writers left there. Only while no installation
// runs (start-up).
Error FinishInterruptedInstall(const std::string& prefix);

// Thread-safe; one operation at a time.
class TlsIdentityStore {
 public:
  struct Options {
    // The -tlsPath prefix; empty when the server serves the state folder's
    // pair or the default identity.
    std::string tls_path;
    // The service's own folder, ending in "/".
    std::string state_dir;
    TlsFlavour flavour = TlsFlavour::kKeyPair;
    // The pair the server was started with; empty when HTTPS has none.
    TlsKeyPair in_use;
    // The built-in default pair, made when absent; called under the
    // store's lock.
    std::function<Result<TlsKeyPair>()> default_identity;
    // The time certificates are checked against.
    std::function<time_t()> now = [] { return time(nullptr); };
  };

  explicit TlsIdentityStore(Options options);
  TlsIdentityStore(const TlsIdentityStore&) = delete;
  TlsIdentityStore& operator=(const TlsIdentityStore&) = delete;

  // The server new pairs go to; set before it serves. None: only the files
  // change.
  void set_server(Server* server);

  struct Status {
    TlsKeyPair in_use;        // empty when HTTPS has no pair
    bool is_default = false;  // the built-in default identity is served
    bool request_key_waiting = false;
  };
  Status Current() const;

  // What an operation came to: done, refused for what was sent (nothing
  // changed), or failed on the device.
  struct Outcome {
    enum class Kind { kDone, kRefused, kFailed };
    Kind kind = Kind::kDone;
    std::string message;
  };

  // Checks (CheckServerIdentity, then the server's own set-up), installs
  // and serves `chain_pem` with `key_pem`; an empty key means the waiting
  // request key, which the chain must belong to. A waiting key the
  // installed certificate belongs to is done with and removed.
  Outcome Install(const std::string& chain_pem, const std::string& key_pem);

  // Makes a new request key, keeps it waiting (replacing one that waited)
  // and returns the request's PEM text in `csr_pem`.
  Outcome CreateRequest(const std::string& common_name,
                        const std::vector<std::string>& alt_names,
                        std::string* csr_pem);

  // Serves the built-in default identity again: without a TLS directory
  // the installed pair is removed, with one the default pair is installed
  // into it.
  Outcome Reset();

 private:
  Outcome Serve(TlsKeyPair pair);

  const Options options_;
  mutable std::mutex mutex_;
  TlsKeyPair in_use_;
  Server* server_ = nullptr;
};

}  // namespace hallorn::http
