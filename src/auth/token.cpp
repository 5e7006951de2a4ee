/*
 * Builds and checks compact JSON Web Tokens signed with an HMAC. Both makers join the encoded
 * header and payload with a dot, sign exactly that text and append the encoded signature. Checking
 * runs the other way: split, decode, ask the caller for a key, test the times, then compare
 * signatures. The session id is handed out after all of that has passed. Nothing is kept between
 * calls.
 */
#include "auth/token.hpp"

#include <boost/json.hpp>
#include <optional>

#include "auth/crypto.hpp"
#include "common/format.hpp"
#include "json/codec.hpp"

namespace hallorn::auth {

namespace {

// Header and payload of every token this device issues.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kPayload = "{}";

// Exact, case-sensitive match: "hs256" or "none" gives nullopt, which IsHmacAlg reports as false
// and VerifyToken turns into an error.
std::optional<HashAlg> HmacAlg(std::string_view alg) {
  if (alg == "HS256") return HashAlg::kSha256;
  if (alg == "HS384") return HashAlg::kSha384;
  if (alg == "HS512") return HashAlg::kSha512;
  return std::nullopt;
}

// A segment decoded and parsed as a JSON object.
std::optional<boost::json::object> DecodeObject(std::string_view segment) {
  std::optional<std::string> text = Base64UrlDecode(segment);
  if (!text) return std::nullopt;
  Result<boost::json::value> value = json::ParseJson(*text);
  // Valid JSON such as [] or 3 is refused too, because the callers look up members by name.
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(value->get_object());
}

// A time claim, when present; an error when it is not a number.
Result<std::optional<double>> TimeClaim(const boost::json::object& claims,
                                        std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  // An absent claim is a success holding an empty optional, so callers test first for an error and
  // then for a value. A claim that is present but null falls through to the error.
  if (v == nullptr) return std::optional<double>();
  if (v->is_int64()) return std::optional<double>(double(v->get_int64()));
  // The parser yields uint64 for whole numbers too large for int64, so both integer kinds must be
  // accepted beside double.
  if (v->is_uint64()) return std::optional<double>(double(v->get_uint64()));
  if (v->is_double()) return std::optional<double>(v->get_double());
  return Error(Sprintf("token has an invalid %s claim", name));
}

// Absent claims pass, and there is no leeway. The comparisons are strict: with exp 1000 a token
// still passes at 1000 and is expired at 1001; with nbf 1000 it fails at 999 and passes at 1000.
Error CheckTimes(const boost::json::object& claims, int64_t now) {
  const double t = static_cast<double>(now);
  auto exp = TimeClaim(claims, "exp");
  if (!exp.ok()) return exp.error();
  if (*exp && t > **exp) return Error("token is expired");
  auto iat = TimeClaim(claims, "iat");
  if (!iat.ok()) return iat.error();
  if (*iat && t < **iat) return Error("token used before issued");
  auto nbf = TimeClaim(claims, "nbf");
  if (!nbf.ok()) return nbf.error();
  if (*nbf && t < **nbf) return Error("token is not valid yet");
  return Error();
}

}  // namespace

bool IsHmacAlg(std::string_view alg) { return HmacAlg(alg).has_value(); }

std::string MakeToken(std::string_view key) {
  std::string input =
      Base64UrlEncode(kHeader) + "." + Base64UrlEncode(kPayload);
  std::string signature = Hmac(HashAlg::kSha256, key, input);
  return input + "." + Base64UrlEncode(signature);
}

std::string MakeSessionToken(std::string_view key, std::string_view session_id,
                             int64_t issued_at, int64_t expires_at) {
  boost::json::object claims;
  // The times go in as plain integers and must use the same unit as the `now` given to
  // VerifyToken.
  claims["sid"] = session_id;
  claims["iat"] = issued_at;
  claims["exp"] = expires_at;
  std::string input = Base64UrlEncode(kHeader) + "." +
                      Base64UrlEncode(boost::json::serialize(claims));
  std::string signature = Hmac(HashAlg::kSha256, key, input);
  return input + "." + Base64UrlEncode(signature);
}

Error VerifyToken(std::string_view token, const KeyFunc& key_for, int64_t now,
                  std::string* session_id) {
  // For "a.b.c" first is 1 and second is 3, so the signed text is "a.b" and the payload "b".
  // Without any dot, npos carries over into second, and one test covers both too few and too many
  // segments.
  size_t first = token.find('.');
  size_t second =
      first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    return Error("token contains an invalid number of segments");
  }
  // The signature is computed over the text as received, not over re-encoded JSON, so member order
  // and spacing cannot change the result.
  std::string_view signing_input = token.substr(0, second);
  std::string_view header_segment = token.substr(0, first);
  std::string_view payload_segment =
      token.substr(first + 1, second - first - 1);
  std::string_view signature_segment = token.substr(second + 1);

  std::optional<boost::json::object> header = DecodeObject(header_segment);
  if (!header) return Error("token has a malformed header");
  const boost::json::value* alg_value = header->if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) {
    return Error("token header names no signing method");
  }
  std::string alg(alg_value->get_string());
  std::optional<boost::json::object> claims = DecodeObject(payload_segment);
  if (!claims) return Error("token has malformed claims");

  // The callback runs before the method lookup, so its own refusal is the error returned. A name
  // it accepts may still be one HmacAlg does not know.
  Result<std::string> key = key_for(alg);
  if (!key.ok()) return key.error();
  std::optional<HashAlg> method = HmacAlg(alg);
  if (!method) return Error(Sprintf("signing method %s is unavailable", alg));

  // Times are tested before the signature, so an expired token with a wrong signature is reported
  // as expired.
  if (Error e = CheckTimes(*claims, now)) return e;

  std::optional<std::string> signature = Base64UrlDecode(signature_segment);
  std::string expected = Hmac(*method, *key, signing_input);
  // An undecodable signature gives the same error as a wrong one. An empty expected value is
  // refused, since an empty signature segment would otherwise equal it.
  if (!signature || expected.empty() ||
      !ConstantTimeEquals(*signature, expected)) {
    return Error("signature is invalid");
  }
  // Reached on success only; after an error the caller's string is unchanged.
  if (session_id != nullptr) {
    const boost::json::value* sid = claims->if_contains("sid");
    *session_id = sid != nullptr && sid->is_string()
                      ? std::string(sid->get_string())
                      : std::string();
  }
  return Error();
}

}  // namespace hallorn::auth
