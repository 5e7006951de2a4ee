/*
 * Writes JSON text by appending to a string the caller owns, so nested values build up in one
 * buffer. AppendJsonValue walks a value recursively and hands keys and leaves to the string and
 * number writers; float and double share AppendShortest. Utf8SequenceAt is the single test of
 * well-formed UTF-8, and both ValidUtf8 and AppendJsonString step through text by its result, so
 * they replace the same bytes.
 */
#include "json/encode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace hallorn::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Lays out the shortest round-trip digits the way JavaScript and the
// browsers' JSON.parse counterparts print numbers, so that replies are
// byte-identical whichever client renders them again.
template <class F>
void AppendShortest(std::string& out, F value) {
  // Must come first: to_chars writes infinities and NaN as words, which lack the exponent that the
  // code below relies on.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same F,
  // which is why float is not widened first.
  auto result = std::to_chars(buf, buf + sizeof buf, value,
                              std::chars_format::scientific);
  std::string_view text(buf, result.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  // With the sign gone, digits[0] is a digit. Negative zero comes out as "-0".
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // For 1.25e-07 the digits become "125", the exponent text "07" and the exponent -7. The sign is
  // skipped because from_chars accepts no plus.
  size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 2);
  std::from_chars(exponent_text.data(),
                  exponent_text.data() + exponent_text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  if (exponent < -6 || exponent >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    // Drops the zero padding, "07" to "7". The exponent is never zero in this branch, so a nonzero
    // digit is always found.
    out.append(exponent_text.substr(exponent_text.find_first_not_of('0')));
  } else if (exponent < 0) {
    out += "0.";
    // 1.5e-06 gets five zeros after the point: "0.0000015".
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Counts the digits before the decimal point. 1500 has digits "15" and whole 4, so two zeros
    // are added; 1234.5 has "12345" and whole 4, so the point goes after the fourth digit.
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
}

}  // namespace

// The caller must keep i below text.size(). A sequence cut off by the end of the text also gives
// 0.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and bytes above F4
    // cannot lead a sequence.
    return 0;
  }
  // Must precede the reads of the following bytes, which would otherwise run past the end.
  if (i + n > text.size()) return 0;
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  // Only the second byte has a range that depends on the lead byte; the rest take any continuation
  // byte.
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  }
  return n;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      // U+FFFD in UTF-8, three bytes for each bad one, so the result can outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  // Bytes that need no escape are copied in runs. Each escape first flushes the run before it,
  // then moves start past the bytes it replaced.
  auto flush = [&](size_t i) { out.append(text, start, i - start); };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceAt(text, i);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        // Skips just the bad byte, so the next one is tested afresh as a possible start.
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source; escape them so a
      // reply can be pasted into a script.
      if (n == 3 && c == 0xE2 &&
          static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // The two characters are E2 80 A8 and E2 80 A9; masking the lowest bit matches both.
        flush(i);
        out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028"
                                                               : "\\u2029";
        start = i + 3;
      }
      i += n;
      continue;
    }
    bool safe =
        c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    if (safe) {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    start = ++i;
  }
  flush(text.size());
  out += '"';
}

void AppendJsonNumber(std::string& out, double value) {
  AppendShortest(out, value);
}

void AppendJsonNumber(std::string& out, float value) {
  AppendShortest(out, value);
}

void AppendJsonNumber(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void AppendJsonNumber(std::string& out, uint64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void AppendJsonValue(std::string& out, const boost::json::value& value,
                     bool sort_keys) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendJsonNumber(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendJsonNumber(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendJsonNumber(out, value.get_double());
      return;
    case boost::json::kind::string:
      AppendJsonString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(out, element, sort_keys);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Pointers are sorted instead of members, which leaves the const object as it is and copies
      // no values.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      if (sort_keys) {
        // Keys are unique within an object, so the order is fully determined. Byte order puts "Z"
        // before "a".
        std::sort(
            members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, member->key());
        out += ':';
        AppendJsonValue(out, member->value(), sort_keys);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace hallorn::json
