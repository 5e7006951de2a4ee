#include "http/identity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "http/openssl_ptr.hpp"

namespace hallorn::http {

namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(std::string("create identity: ") + what + ": " + text);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<Identity> CreateSelfSignedIdentity(const std::string& common_name) {
  constexpr long kTenYears = 3650L * 24 * 60 * 60;

  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return OpenSslError("generate key");

  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random positive 127-bit serial, as RFC 5280 recommends.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return OpenSslError("serial");
  }
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool serial_ok =
      serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!serial_ok) return OpenSslError("serial");

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return OpenSslError("public key");
  }
  std::string alt_name = "DNS:" + common_name;
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, alt_name.c_str())) {
    return OpenSslError("extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return OpenSslError("sign");
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return OpenSslError("write certificate");
  }
  // The traditional form of an RSA key is PKCS#1 ("RSA PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr,
                                           nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("write key");
  }
  return Identity{BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace hallorn::http
