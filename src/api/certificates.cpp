/*
 * Answers the requests that show, install, request and reset the HTTPS server's certificate. The
 * work is done by the identity store in ctx.tls_identity; the handlers decode the body, call the
 * store and turn its outcome into a reply, mostly through Answer. A key made by CreateCsr waits in
 * the store until SetCertificate brings its certificate, and GetCertificate shows that wait as
 * csr_pending.
 */
#include "api/certificates.hpp"

#include "api/binding.hpp"
#include "api/respond.hpp"
#include "common/log.hpp"
#include "http/certificate.hpp"
#include "http/tls_identity_store.hpp"

namespace hallorn::api {

namespace {

constexpr std::string_view kDecodeFailure = "decode certificate failure";
constexpr std::string_view kNoHttps = "HTTPS is not set up";

// Refusals name the rule that failed, so the caller can mend the upload.
void Answer(http::ResponseWriter& w,
            const http::TlsIdentityStore::Outcome& outcome) {
  using Kind = http::TlsIdentityStore::Outcome::Kind;
  // A refusal is the caller's to mend, so it is logged as information and answered as a bad
  // request; a failure is the device's own and is answered as a server error.
  switch (outcome.kind) {
    case Kind::kDone:
      RespondSuccess(w);
      return;
    case Kind::kRefused:
      LogInfo("certificate refused: %s", outcome.message);
      BadRequest(w, outcome.message);
      return;
    case Kind::kFailed:
      LogError("certificate: %s", outcome.message);
      InternalServerError(w, outcome.message);
      return;
  }
}

}  // namespace

void GetCertificate(const ApiContext& ctx, http::Request&,
                    http::ResponseWriter& w) {
  if (!ctx.tls_identity) return InternalServerError(w, kNoHttps);
  // One status serves the whole reply, so the certificate's details and the two flags come from
  // the same call.
  http::TlsIdentityStore::Status status = ctx.tls_identity->Current();
  Result<http::CertificateSummary> summary =
      http::SummarizeCertificate(status.in_use.certificate);
  if (!summary.ok()) {
    return InternalServerError(
        w, "no certificate in use: " + summary.error().text());
  }
  CertificateInfo info;
  info.subject = std::move(summary->subject);
  info.issuer = std::move(summary->issuer);
  info.alt_names = std::move(summary->alt_names);
  info.not_before = std::move(summary->not_before);
  info.not_after = std::move(summary->not_after);
  info.key_type = std::move(summary->key_type);
  info.key_bits = summary->key_bits;
  info.key_curve = std::move(summary->key_curve);
  info.fingerprint_sha256 = std::move(summary->fingerprint_sha256);
  info.serial_number = std::move(summary->serial_number);
  info.chain_length = summary->chain_length;
  info.is_default = status.is_default;
  info.csr_pending = status.request_key_waiting;
  RespondData(w, info);
}

void SetCertificate(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w) {
  CertificateUpload in;
  // Not TakeSettings: its text check refuses line feeds and texts over 255 bytes, and PEM has
  // both.
  if (!DecodeBody(r, w, kDecodeFailure, in)) return;
  if (!ctx.tls_identity) return InternalServerError(w, kNoHttps);
  Answer(w, ctx.tls_identity->Install(in.certificate, in.private_key));
}

void CreateCsr(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  CertificateRequestInfo in;
  if (!DecodeBody(r, w, kDecodeFailure, in)) return;
  if (!ctx.tls_identity) return InternalServerError(w, kNoHttps);
  CertificateRequestReply out;
  http::TlsIdentityStore::Outcome outcome =
      ctx.tls_identity->CreateRequest(in.common_name, in.alt_names, &out.csr);
  // Success must carry the request back, so only the other outcomes go through Answer, which would
  // reply without it.
  if (outcome.kind != http::TlsIdentityStore::Outcome::Kind::kDone) {
    return Answer(w, outcome);
  }
  RespondData(w, out);
}

void ResetCertificate(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  if (!ctx.tls_identity) return InternalServerError(w, kNoHttps);
  Answer(w, ctx.tls_identity->Reset());
}

}  // namespace hallorn::api
