#include "http/key_pair_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/openssl_ptr.hpp"

namespace hallorn::http {

using ossl::BioPtr;
using ossl::MemBio;
using ossl::NoPassphrase;
using ossl::PkeyPtr;
using ossl::X509Ptr;

Error CheckKeyPair(const TlsKeyPair& pem) {
  BioPtr cert_bio = MemBio(pem.certificate);
  BioPtr key_bio = MemBio(pem.private_key);
  // The PEM reader skips any text before the block.
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr,
                                            &NoPassphrase, nullptr)
                        : nullptr);
  PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr,
                                                &NoPassphrase, nullptr)
                      : nullptr);
  Error err;
  if (!cert) {
    err = Error("tls: failed to parse certificate PEM data");
  } else if (!key) {
    err = Error("tls: failed to parse private key");
  } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
    err = Error("tls: private key does not match public key");
  }
  ERR_clear_error();
  return err;
}

}  // namespace hallorn::http
