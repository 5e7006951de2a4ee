// X.509 server certificates: what one says, whether a chain and key may
// serve HTTPS, and certificate signing requests. Plain C++ over OpenSSL;
// every function is thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn::http {

// The first certificate of a PEM chain, as a person reads it.
struct CertificateSummary {
  std::string subject;  // RFC 2253 ("CN=speaker,O=Hall")
  std::string issuer;
  // DNS names and IP addresses as written ("speaker.lan", "10.0.0.5");
  // other kinds with their type ("email:a@b").
  std::vector<std::string> alt_names;
  std::string not_before;  // "2026-12-18T01:25:46Z"
  std::string not_after;
  std::string key_type;  // "RSA", "EC", or OpenSSL's name of another kind
  int64_t key_bits = 0;
  std::string key_curve;           // "P-256" or "P-384" for EC keys
  std::string fingerprint_sha256;  // "AB:CD:…", as `openssl x509` prints it
  std::string serial_number;       // hexadecimal
  int64_t chain_length = 0;        // certificates in the PEM text
};

Result<CertificateSummary> SummarizeCertificate(std::string_view chain_pem);

// A chain and key re-encoded as plain PEM (text dumps and other blocks
// dropped; the key as PKCS #8).
struct ServerIdentity {
  std::string chain_pem;
  std::string key_pem;
};

// Checks a PEM certificate chain (the server's certificate first, each one
// issued by the next) and its unencrypted PEM private key, in this order:
// both parse, the key belongs to the first certificate, every certificate
// is valid at `now`, the key is RSA of at least 2048 bits or EC on P-256 or
// P-384, and the chain is in order. The error says which rule failed, and
// for which certificate; on success the pair comes back re-encoded.
Result<ServerIdentity> CheckServerIdentity(std::string_view chain_pem,
                                           std::string_view key_pem,
                                           time_t now);

// True when the key parses and belongs to the chain's first certificate.
bool KeyMatchesCertificate(std::string_view chain_pem,
                           std::string_view key_pem);

// Why `name` is neither a DNS name (letters, digits and "-" in labels of up
// to 63 characters, 253 at most in all, an optional leading "*." label) nor
// an IPv4 or IPv6 address; "" when it is one.
std::string AltNameFault(std::string_view name);

// Why a certificate request cannot be made for these names: the common
// name must be 1 to 64 bytes without control characters, and each of at
// most 32 alternative names pass AltNameFault. No error when it can.
Error CheckRequestNames(std::string_view common_name,
                        const std::vector<std::string>& alt_names);

// A new EC P-256 key and a SHA-256 signed request for a certificate of it,
// with `common_name` as the subject and `alt_names` (CheckRequestNames
// first) as its subject alternative names; without any, the common name
// when it is a DNS name or an address.
struct CertificateRequest {
  std::string key_pem;  // PKCS #8
  std::string csr_pem;  // "-----BEGIN CERTIFICATE REQUEST-----"
};
Result<CertificateRequest> CreateCertificateRequest(
    std::string_view common_name, const std::vector<std::string>& alt_names);

}  // namespace hallorn::http
