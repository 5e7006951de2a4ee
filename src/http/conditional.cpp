/*
 * Decides whether a request is answered with the file, a 304 or a 412, by weighing its conditional
 * headers against the response's Etag and a modification time. CheckPreconditions drives the rest:
 * helpers reduce each header to a Condition, and a failed one writes the status and ends the
 * reply. The Etag is read back from the response headers, so a caller must set it first. With a
 * modification time of 0, If-Modified-Since and If-Unmodified-Since are ignored, while a date in
 * If-Range fails.
 */
#include "http/conditional.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "http/ascii.hpp"
#include "http/http_date.hpp"

namespace hallorn::http {

namespace {

// An entity tag at the start of `s` and what follows it; "" when malformed.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimHttpSpace(s);
  // The weak mark stays in the returned tag, so that the match functions can tell the two kinds
  // apart. For `W/"a", "b"` the pair is `W/"a"` and `, "b"`.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces, control characters and DEL make the tag malformed; bytes from 0x80 up pass.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag starts with "W", so the quote test refuses it even against an identical one; an unset
// Etag matches nothing.
bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides per tag. A "*" gives
// `star`; no matching tag gives the opposite of `on_match`.
template <class Match>
Condition ScanETagList(std::string list, Condition star, Condition on_match,
                       Match match) {
  std::string_view buf = list;
  while (true) {
    buf = TrimHttpSpace(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return star;
    auto [etag, remain] = ScanETag(buf);
    // A malformed entry ends the walk: tags after it are not looked at, and the list counts as one
    // without a match.
    if (etag.empty()) break;
    if (match(etag)) return on_match;
    buf = remain;
  }
  return on_match == Condition::kTrue ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfMatch(const Request& r, ResponseWriter& w) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Condition::kNone;
  std::string etag = w.header().Get("Etag");
  return ScanETagList(
      im, Condition::kTrue, Condition::kTrue,
      [&](std::string_view t) { return ETagStrongMatch(t, etag); });
}

Condition CheckIfNoneMatch(const Request& r, ResponseWriter& w) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Condition::kNone;
  std::string etag = w.header().Get("Etag");
  return ScanETagList(
      inm, Condition::kFalse, Condition::kFalse,
      [&](std::string_view t) { return ETagWeakMatch(t, etag); });
}

bool GetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Compares a date header with the modification time: kTrue when the file
// is not newer than the date.
Condition NotNewerThan(const std::string& date, int64_t mod_time) {
  if (date.empty() || mod_time == 0) return Condition::kNone;
  std::optional<int64_t> t = ParseHttpTime(date);
  if (!t) return Condition::kNone;
  return mod_time <= *t ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfRange(const Request& r, ResponseWriter& w, int64_t mod_time) {
  if (!GetOrHead(r)) return Condition::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Condition::kNone;
  // A value that does not scan as an entity tag is tried as a date below.
  auto [etag, remain] = ScanETag(ir);
  if (!etag.empty()) {
    return ETagStrongMatch(etag, w.header().Get("Etag")) ? Condition::kTrue
                                                         : Condition::kFalse;
  }
  if (mod_time == 0) return Condition::kFalse;
  std::optional<int64_t> t = ParseHttpTime(ir);
  // The date must equal the modification time; a later one, good enough for NotNewerThan, fails
  // here.
  return t && *t == mod_time ? Condition::kTrue : Condition::kFalse;
}

}  // namespace

Condition CheckIfModifiedSince(const Request& r, int64_t mod_time) {
  if (!GetOrHead(r)) return Condition::kNone;
  Condition c = NotNewerThan(r.header.Get("If-Modified-Since"), mod_time);
  if (c == Condition::kNone) return c;
  // The verdict is turned round: a file not newer than the date is unmodified, so the condition
  // for sending it fails.
  return c == Condition::kTrue ? Condition::kFalse : Condition::kTrue;
}

void SetLastModified(ResponseWriter& w, int64_t mod_time) {
  if (mod_time != 0) w.header().Set("Last-Modified", FormatHttpTime(mod_time));
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Without an Etag, Last-Modified stays as the validator the client can use next time.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

bool CheckPreconditions(const Request& r, ResponseWriter& w, int64_t mod_time,
                        std::string* range) {
  Condition c = CheckIfMatch(r, w);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (c == Condition::kNone) {
    c = NotNewerThan(r.header.Get("If-Unmodified-Since"), mod_time);
  }
  if (c == Condition::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r, w)) {
    case Condition::kFalse:
      if (GetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    // If-Modified-Since counts only when If-None-Match is absent; a tag list without a match sends
    // the file whatever its date.
    case Condition::kNone:
      if (CheckIfModifiedSince(r, mod_time) == Condition::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Condition::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  // A failed If-Range drops the range, not the request: the client's partial copy is out of date,
  // so it gets the whole file.
  if (!range->empty() && CheckIfRange(r, w, mod_time) == Condition::kFalse) {
    range->clear();
  }
  return false;
}

}  // namespace hallorn::http
