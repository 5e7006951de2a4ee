#include "http/key_pair_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace hallorn::http {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

int NoPassphrase(char*, int, int, void*) { return 0; }

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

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
