/*
 * Reads and checks PEM certificates and private keys with OpenSSL, and creates new keys with
 * signing requests. The functions that take a chain begin with ParseChain and treat its first
 * certificate as the server's own. CheckServerIdentity then tests key match, validity, key
 * strength and chain order, and encodes the pair again from the parsed objects.
 * CreateCertificateRequest has its names checked before it generates a key. OpenSSL's error queue
 * is shared by all calls on a thread, so it is cleared along the way to keep old entries from
 * being taken for new ones.
 */
#include "http/certificate.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/format.hpp"
#include "common/text.hpp"
#include "http/openssl_ptr.hpp"

namespace hallorn::http {

namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::ReqPtr;
using ossl::X509Ptr;

// More would only be a mistake: real chains hold two to four.
constexpr int kMaxChainLength = 10;
constexpr int kMinRsaBits = 2048;
// X.509's upper bound for a common name.
constexpr size_t kMaxCommonName = 64;
constexpr size_t kMaxAltNames = 32;

// Holds at least one certificate, in the order of the text, once ParseChain has succeeded; callers
// rely on that when they use front() without a check.
struct Chain {
  std::vector<X509Ptr> certificates;
};

// Every PEM block of `pem` must be a certificate that parses; text around
// the blocks (such as `openssl x509 -text` dumps) is skipped.
Result<Chain> ParseChain(std::string_view pem) {
  if (pem.find("-----BEGIN") == std::string_view::npos) {
    return Error("certificate: no PEM certificate found");
  }
  BioPtr bio = ossl::MemBio(pem);
  Chain chain;
  for (int n = 1;; ++n) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    // The error peeked at below must stem from this read, not from an earlier call on the thread.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      // PEM_read_bio fails both at the end of the text and on a broken block; only "no start line"
      // means that no block is left.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM &&
          ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        break;  // no further block
      }
      return Error(Sprintf("certificate: PEM block %d does not decode", n));
    }
    std::string block_name = name;
    // d2i_X509 moves the pointer it is given, so it gets a copy and `data` still points at the
    // start of the allocation for OPENSSL_free.
    const unsigned char* cursor = data;
    X509Ptr cert(block_name == "CERTIFICATE" ? d2i_X509(nullptr, &cursor, size)
                                             : nullptr);
    // Freed before the checks below, so that their early returns have nothing to release;
    // block_name is a copy and outlives `name`.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (block_name != "CERTIFICATE") {
      return Error(
          Sprintf("certificate: PEM block %d is a %s, not a certificate", n,
                  block_name));
    }
    if (!cert) {
      ERR_clear_error();
      return Error(Sprintf("certificate: certificate %d does not parse", n));
    }
    if (n > kMaxChainLength) {
      return Error(
          Sprintf("certificate: more than %d certificates", kMaxChainLength));
    }
    chain.certificates.push_back(std::move(cert));
  }
  // Reached when the text contains "-----BEGIN" but no line that OpenSSL accepts as the start of a
  // block.
  if (chain.certificates.empty()) {
    return Error("certificate: no PEM certificate found");
  }
  return chain;
}

Result<PkeyPtr> ParseKey(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN");
  if (begin == std::string_view::npos) {
    return Error("private key: no PEM private key found");
  }
  pem.remove_prefix(begin);
  BioPtr bio = ossl::MemBio(pem);
  // A passphrase callback is passed because OpenSSL's default one would ask for the passphrase at
  // the terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &ossl::NoPassphrase,
                                      nullptr));
  ERR_clear_error();
  if (!key) {
    // Both encrypted forms carry this word: PKCS#8 in its BEGIN line, the traditional format in
    // its Proc-Type header. The search only picks the message; the key has already failed to
    // parse.
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
      return Error("private key: encrypted keys are not accepted");
    }
    return Error("private key: does not parse");
  }
  return key;
}

std::string Rfc3339(const ASN1_TIME* time) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm converts the current time when it is given null. The
  // fields it fills are in UTC, which is what the "Z" below states.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return "";
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// RFC 2253 order puts the last entry of the name first: a name stored as C=DE, O=Lab, CN=box reads
// "CN=box,O=Lab,C=DE".
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // UTF-8 as it is, rather than escaped bytes.
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return ossl::BioText(bio.get());
}

// "P-256" for the curves a server key may use; OpenSSL's name otherwise.
std::string CurveName(const EVP_PKEY* key) {
  char group[64] = "";
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                     sizeof group, &length) != 1) {
    // CheckKeyStrength shows an empty name as "(unknown)" and refuses the key.
    return "";
  }
  std::string_view name = group;
  if (name == "prime256v1" || name == "P-256") return "P-256";
  if (name == "secp384r1" || name == "P-384") return "P-384";
  return std::string(name);
}

// The strings "RSA" and "EC" are compared literally by CheckKeyStrength and SummarizeCertificate,
// so they have to change together. RSA-PSS keys have an id of their own and take the default
// branch.
std::string KeyTypeName(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "EC";
    default:
      break;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown";
}

// A default Error, which tests as false, means accepted. RSA is judged by its size (2048 bits
// pass, 2047 do not) and EC by its curve; other types, such as Ed25519, reach the last return.
Error CheckKeyStrength(const EVP_PKEY* key) {
  std::string type = KeyTypeName(key);
  if (type == "RSA") {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaBits) {
      return Error(Sprintf("RSA key of %d bits is too short: %d bits at least",
                           bits, kMinRsaBits));
    }
    return Error();
  }
  if (type == "EC") {
    std::string curve = CurveName(key);
    if (curve != "P-256" && curve != "P-384") {
      return Error(
          Sprintf("EC key on curve %s is not accepted: P-256 or P-384 only",
                  curve.empty() ? "(unknown)" : curve));
    }
    return Error();
  }
  return Error(Sprintf(
      "%s keys are not accepted: RSA of %d bits or more, or EC on P-256 or "
      "P-384",
      type, kMinRsaBits));
}

// "the certificate" for a lone one, "certificate 2 of the chain" otherwise.
std::string Which(size_t index, size_t count) {
  if (count == 1) return "the certificate";
  return Sprintf("certificate %d of the chain", static_cast<int>(index + 1));
}

std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Null stands for an extension that is absent and for one that does not decode; both give an
  // empty list.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The length is passed along because an ASN.1 string may contain NUL bytes, where a C string
    // would end early.
    auto text = [](const ASN1_STRING* s) {
      return std::string(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s)));
    };
    switch (name->type) {
      case GEN_DNS:
        out.push_back(text(name->d.dNSName));
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char address[INET6_ADDRSTRLEN] = "";
        int length = ASN1_STRING_length(ip);
        // Four bytes are an IPv4 address and sixteen an IPv6 one; an entry of another length is
        // left out of the list.
        if ((length == 4 || length == 16) &&
            inet_ntop(length == 4 ? AF_INET : AF_INET6,
                      ASN1_STRING_get0_data(ip), address, sizeof address)) {
          out.push_back(address);
        }
        break;
      }
      case GEN_EMAIL:
        out.push_back("email:" + text(name->d.rfc822Name));
        break;
      case GEN_URI:
        out.push_back("URI:" + text(name->d.uniformResourceIdentifier));
        break;
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Follows the host name rules: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either
// end. "xn--" labels pass, while underscores and raw non-ASCII letters do not.
bool IsDnsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsIpAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

Result<CertificateSummary> SummarizeCertificate(std::string_view chain_pem) {
  Result<Chain> chain = ParseChain(chain_pem);
  if (!chain.ok()) return chain.error();
  // Only this certificate is described; the others count in chain_length alone, yet one that does
  // not parse still fails the summary.
  X509* cert = chain->certificates.front().get();
  CertificateSummary out;
  out.subject = NameText(X509_get_subject_name(cert));
  out.issuer = NameText(X509_get_issuer_name(cert));
  out.alt_names = AltNames(cert);
  out.not_before = Rfc3339(X509_get0_notBefore(cert));
  out.not_after = Rfc3339(X509_get0_notAfter(cert));
  // Null when the public key cannot be decoded; the key fields then keep their defaults and the
  // rest is still filled in.
  if (const EVP_PKEY* key = X509_get0_pubkey(cert)) {
    out.key_type = KeyTypeName(key);
    out.key_bits = EVP_PKEY_get_bits(key);
    if (out.key_type == "EC") out.key_curve = CurveName(key);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &digest_size) == 1) {
    out.fingerprint_sha256 = HexEncode(
        std::string_view(reinterpret_cast<const char*>(digest), digest_size),
        true, ':');
  }
  // Serial numbers can be 20 bytes long, more than a built-in integer holds, hence the BIGNUM.
  // Both it and the hex text belong to this function and are freed here.
  if (BIGNUM* serial =
          ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      out.serial_number = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  out.chain_length = static_cast<int64_t>(chain->certificates.size());
  ERR_clear_error();
  return out;
}

Result<ServerIdentity> CheckServerIdentity(std::string_view chain_pem,
                                           std::string_view key_pem,
                                           time_t now) {
  Result<Chain> chain = ParseChain(chain_pem);
  if (!chain.ok()) return chain.error();
  Result<PkeyPtr> key = ParseKey(key_pem);
  if (!key.ok()) return key.error();
  const std::vector<X509Ptr>& certs = chain->certificates;

  // The key is compared with the first certificate only, so a chain that starts with an issuer is
  // refused here.
  if (X509_check_private_key(certs.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("the private key does not belong to the certificate");
  }
  // The dates of the whole chain are checked, so an expired intermediate refuses the pair even if
  // the server's own certificate is current.
  for (size_t i = 0; i < certs.size(); ++i) {
    const ASN1_TIME* not_before = X509_get0_notBefore(certs[i].get());
    const ASN1_TIME* not_after = X509_get0_notAfter(certs[i].get());
    // X509_cmp_time: -1 earlier than `now`, 1 later, 0 unreadable.
    int before = X509_cmp_time(not_before, &now);
    int after = X509_cmp_time(not_after, &now);
    if (before == 0 || after == 0) {
      return Error(Which(i, certs.size()) + " has an unreadable validity");
    }
    // X509_cmp_time reports an equal time as earlier. A certificate is therefore valid from the
    // very second of not_before, but already expired in the second of not_after.
    if (before > 0) {
      return Error(Sprintf("%s is not valid yet (not before %s)",
                           Which(i, certs.size()), Rfc3339(not_before)));
    }
    if (after < 0) {
      return Error(Sprintf("%s has expired (not after %s)",
                           Which(i, certs.size()), Rfc3339(not_after)));
    }
  }
  // The key has been matched to the first certificate, so this covers that certificate's key as
  // well; the issuers' keys are not measured.
  if (Error e = CheckKeyStrength(key->get())) return e;
  // Each certificate must be issued by the next: of three, the first is checked against the second
  // and the second against the third. The last has no successor and is not verified against
  // anything; a lone certificate skips the loop.
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    X509* subject = certs[i].get();
    X509* issuer = certs[i + 1].get();
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
    // X509_check_issued compares names and extensions without looking at the signature, so
    // X509_verify has to confirm that with the issuer's key.
    bool issued = X509_check_issued(issuer, subject) == X509_V_OK &&
                  issuer_key && X509_verify(subject, issuer_key) == 1;
    ERR_clear_error();
    if (!issued) {
      return Error(
          Sprintf("the chain is out of order: certificate %d is not "
                  "issued by certificate %d",
                  static_cast<int>(i + 1), static_cast<int>(i + 2)));
    }
  }

  BioPtr chain_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // Once false, `written` stays false and the && keeps later calls from running, so a BIO that
  // failed to allocate is not written to.
  bool written = chain_bio && key_bio;
  for (const X509Ptr& cert : certs) {
    written = written && PEM_write_bio_X509(chain_bio.get(), cert.get()) == 1;
  }
  // With no cipher given, the key is written unencrypted, so the returned identity has to be
  // handled as a secret.
  written =
      written && PEM_write_bio_PrivateKey(key_bio.get(), key->get(), nullptr,
                                          nullptr, 0, nullptr, nullptr) == 1;
  ERR_clear_error();
  if (!written) return Error("cannot encode the certificate and key");
  return ServerIdentity{ossl::BioText(chain_bio.get()),
                        ossl::BioText(key_bio.get())};
}

// Also false when either text does not parse, so a caller cannot tell a mismatch from unreadable
// input. Dates, key strength and chain order are not looked at.
bool KeyMatchesCertificate(std::string_view chain_pem,
                           std::string_view key_pem) {
  Result<Chain> chain = ParseChain(chain_pem);
  if (!chain.ok()) return false;
  Result<PkeyPtr> key = ParseKey(key_pem);
  if (!key.ok()) return false;
  bool match = X509_check_private_key(chain->certificates.front().get(),
                                      key->get()) == 1;
  ERR_clear_error();
  return match;
}

// Returns "" for a usable name, otherwise the text that CheckRequestNames puts after "alt_names:
// ". Addresses are recognised first, because the all-digits rule at the end would refuse an IPv4
// address.
std::string AltNameFault(std::string_view name) {
  if (name.empty()) return "an empty name";
  std::string text(name);
  // inet_pton stops at a NUL, so without the first test an address followed by a NUL and more text
  // would count as an address.
  if (text.find('\0') == std::string::npos && IsIpAddress(text)) return "";
  if (name.size() > 253) {
    return Sprintf("%q is longer than 253 characters", text);
  }
  std::string_view rest = name;
  // A wildcard is allowed only as the whole first label: "*.example.com" is checked as
  // "example.com", while "a.*.com" and a bare "*" fail in IsDnsLabel.
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  std::string_view last;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // A trailing dot leaves an empty last label, so "host." is refused.
    if (!IsDnsLabel(label)) {
      return Sprintf("%q is neither a DNS name nor an IP address", text);
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // No top-level domain is all digits: "10.0.0.256" is a wrong address.
  if (last.find_first_not_of("0123456789") == std::string_view::npos) {
    return Sprintf("%q is neither a DNS name nor an IP address", text);
  }
  return "";
}

Error CheckRequestNames(std::string_view common_name,
                        const std::vector<std::string>& alt_names) {
  // Counted in bytes, not characters: 40 two-byte letters make 80 bytes and are refused.
  if (common_name.empty() || common_name.size() > kMaxCommonName) {
    return Error(Sprintf("common_name: 1 to %d bytes",
                         static_cast<int>(kMaxCommonName)));
  }
  // The bytes are read as unsigned, since a signed char would make those of UTF-8 letters negative
  // and so less than 0x20. Refusing NUL here also lets CreateCertificateRequest pass the name on
  // as a C string.
  for (unsigned char c : common_name) {
    if (c < 0x20 || c == 0x7F) {
      return Error("common_name: control characters are not allowed");
    }
  }
  if (alt_names.size() > kMaxAltNames) {
    return Error(
        Sprintf("alt_names: %d names at most", static_cast<int>(kMaxAltNames)));
  }
  for (const std::string& name : alt_names) {
    std::string fault = AltNameFault(name);
    if (!fault.empty()) return Error("alt_names: " + fault);
  }
  return Error();
}

Result<CertificateRequest> CreateCertificateRequest(
    std::string_view common_name, const std::vector<std::string>& alt_names) {
  if (Error e = CheckRequestNames(common_name, alt_names)) return e;
  std::vector<std::string> names = alt_names;
  // Clients match a server by its alternative names, so a common name that could be one is added
  // when none are given: "box.lan" is copied, "My device" is not and leaves the request without
  // the extension.
  if (names.empty() && AltNameFault(common_name).empty()) {
    names.emplace_back(common_name);
  }

  auto failed = [](const char* what) {
    ERR_clear_error();
    return Error(std::string("create certificate request: ") + what);
  };
  // This curve is one that CheckKeyStrength accepts, so a certificate issued for the key can pass
  // CheckServerIdentity.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failed("key generation failed");
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return failed("no memory");
  }
  // Points into the request, which keeps ownership: entries are added in place and nothing is
  // freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  std::string cn(common_name);
  if (X509_NAME_add_entry_by_txt(
          subject, "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1) {
    ERR_clear_error();
    return Error("common_name: not valid UTF-8");
  }
  if (!names.empty()) {
    std::string value;
    for (const std::string& name : names) {
      if (!value.empty()) value += ',';
      value += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(
        nullptr, nullptr, NID_subject_alt_name, value.c_str());
    if (!ext) return failed("alternative names");
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    bool added = exts && sk_X509_EXTENSION_push(exts, ext) > 0;
    // A successful push hands `ext` to the stack, which frees it below; after a failed push it
    // still has to be freed on its own. X509_REQ_add_extensions encodes the stack into the request
    // and does not take it over.
    if (!added) X509_EXTENSION_free(ext);
    added = added && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!added) return failed("alternative names");
  }
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's size, hence the test for more than 0.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return failed("signing failed");
  }
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr req_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !req_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1 ||
      PEM_write_bio_X509_REQ(req_bio.get(), req.get()) != 1) {
    return failed("encoding failed");
  }
  // The private key is kept nowhere else, so the caller must store it until the certificate for
  // this request arrives.
  return CertificateRequest{ossl::BioText(key_bio.get()),
                            ossl::BioText(req_bio.get())};
}

}  // namespace hallorn::http
