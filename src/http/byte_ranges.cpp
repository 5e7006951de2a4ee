/*
 * Turns a Range header's value into byte spans within a content of known size, and makes random
 * multipart boundaries. ParseRange walks the comma-separated elements and appends a clipped span
 * for each one that overlaps; a malformed element ends it with kInvalid, and spans appended before
 * that stay in `ranges`. It does not apply kMaxRanges itself.
 */
#include "http/byte_ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "common/text.hpp"
#include "http/ascii.hpp"

namespace hallorn::http {

namespace {

// Go's strconv.ParseInt(s, 10, 64): optional sign, digits only.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

RangeError ParseRange(std::string_view s, int64_t size,
                      std::vector<ByteRange>* ranges) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimHttpSpace(s.substr(0, comma));
    // Empty elements are skipped: "bytes=0-1,,5-6" gives two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = TrimHttpSpace(ra.substr(0, dash));
      std::string_view end = TrimHttpSpace(ra.substr(dash + 1));
      ByteRange r{};
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end[0] == '-') return RangeError::kInvalid;
        std::optional<int64_t> n = ParseInt(end);
        if (!n || *n < 0) return RangeError::kInvalid;
        if (*n == 0) {
          // A zero-length suffix selects nothing (RFC 7233 section 2.1).
          no_overlap = true;
        } else {
          // With size 10, "-3" gives start 7 and length 3, while "-50" is cut to the whole
          // content.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges->push_back(r);
        }
      } else {
        std::optional<int64_t> first = ParseInt(start);
        if (!first || *first < 0) return RangeError::kInvalid;
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::optional<int64_t> last = ParseInt(end);
            if (!last || r.start > *last) return RangeError::kInvalid;
            // `last` is inclusive and is clipped before the 1 is added: with size 10, "5-20" gives
            // 9 - 5 + 1 = 5 bytes.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One overlapping range is enough: with size 10, "bytes=0-1,50-60" returns kNone and the first
  // range.
  if (no_overlap && ranges->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes += static_cast<char>(rd() & 0xFF);
  return HexEncode(bytes);
}

}  // namespace hallorn::http
