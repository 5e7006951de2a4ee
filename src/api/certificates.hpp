// The HTTPS certificate: what is served, installing a certificate with its
// key, requesting one for a key the device makes, and going back to the
// built-in default identity.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// The served certificate (the first of its chain).
struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::vector<std::string> alt_names;
  std::string not_before;  // RFC 3339, UTC
  std::string not_after;
  std::string key_type;  // "RSA", "EC", …
  int64_t key_bits = 0;
  std::string key_curve;  // "P-256", "P-384" for EC keys
  std::string fingerprint_sha256;
  std::string serial_number;
  int64_t chain_length = 0;
  bool is_default = false;   // the built-in default identity
  bool csr_pending = false;  // a request key waits for its certificate
};
BOOST_DESCRIBE_STRUCT(CertificateInfo, (),
                      (subject, issuer, alt_names, not_before, not_after,
                       key_type, key_bits, key_curve, fingerprint_sha256,
                       serial_number, chain_length, is_default, csr_pending))

struct CertificateUpload {
  std::string certificate;  // PEM chain, the server's certificate first
  std::string private_key;  // PEM; empty: the waiting request key
};
BOOST_DESCRIBE_STRUCT(CertificateUpload, (), (certificate, private_key))

struct CertificateRequestInfo {
  std::string common_name;
  std::vector<std::string> alt_names;  // DNS names or IP addresses
};
BOOST_DESCRIBE_STRUCT(CertificateRequestInfo, (), (common_name, alt_names))

struct CertificateRequestReply {
  std::string csr;  // PEM
};
BOOST_DESCRIBE_STRUCT(CertificateRequestReply, (), (csr))

void GetCertificate(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);
void SetCertificate(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);
void CreateCsr(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);
void ResetCertificate(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);

}  // namespace hallorn::api
