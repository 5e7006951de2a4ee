/*
 * Holds small, stateless conversions between raw text and the forms used in messages, settings and
 * HTML. Number parsing reports failure through the caller's fallback value, not an error. The
 * trimming functions share SpaceAt, which recognises white space by its UTF-8 bytes, and return
 * views into their input, so the input must outlive the result.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/error.hpp"

namespace hallorn {

// Lower-cases the first letter so that the text can follow a colon, but leaves it when the second
// letter is a capital too, as in an abbreviation.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

int64_t ParseInt(std::string_view text, int64_t fallback) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no "+". Parsing the rest as unsigned
  // also refuses a second sign, as in "+-5".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fallback;
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The smallest int64_t has magnitude kMax + 1, which does not fit the positive range, so it is
    // returned directly and not by negation.
    if (magnitude > kMax + 1) return fallback;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return fallback;
  return static_cast<int64_t>(magnitude);
}

bool IniBool(std::string_view text) { return text == "1" || text == "yes"; }

namespace {

// Length of the white-space character starting at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  auto at = [&](size_t k) {
    // Bytes past the end read as 0, which matches no trailing byte, so a cut-off sequence is not
    // taken for a space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) {
      return 3;
    }
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // A multi-byte space ends in a continuation byte; try the 1-3 byte forms.
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The match must reach exactly to the end. For a text ending in E3 80 80, lengths 1 and 2
      // start on a continuation byte and give 0; length 3 matches.
      if (SpaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes, bool upper, char separator) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
  for (unsigned char c : bytes) {
    // `out` is empty only before the first byte, so separators stand between bytes and not at
    // either end.
    if (separator != '\0' && !out.empty()) out += separator;
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace hallorn
