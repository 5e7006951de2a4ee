/*
 * Builds text from a printf-like format in Go's style. Format walks the string and hands each
 * argument, with its verb, to that argument's own append function; the AppendValue overloads write
 * the text for each type. Strings, C strings and errors end in the string_view overload, so hex
 * and quoting behave alike for them. All output is appended to the caller's string.
 */
#include "common/format.hpp"

#include <charconv>
#include <cstdio>

namespace hallorn {

namespace {

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Reading the bytes as unsigned keeps both table indexes within 0 to 15; byte 0xAF becomes "AF".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte is invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte decides the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. Continuation
  // bytes, 0xC0, 0xC1 and anything from 0xF5 up cannot start a sequence.
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  // A sequence cut off by the end of the text is invalid too; this also keeps the loop below in
  // bounds.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Valid multi-byte characters are copied unchanged; an invalid byte falls through and is
    // escaped alone, so decoding resumes at the next byte.
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(text, i);
      if (n) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    // Advances before the switch because its cases continue the outer loop, whose header has no
    // increment.
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Control bytes, 0x7F and invalid bytes end up here: 0x1B becomes \x1b.
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view value, char verb,
                 bool /*plus*/) {
  if (verb == 'X') {
    AppendHex(out, value);
  } else if (verb == 'q') {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

void AppendValue(std::string& out, const char* value, char verb, bool plus) {
  // A null pointer prints as empty text, because building a string_view from null is undefined.
  AppendValue(out, std::string_view(value ? value : ""), verb, plus);
}

void AppendValue(std::string& out, bool value, char /*verb*/, bool /*plus*/) {
  out += value ? "true" : "false";
}

void AppendValue(std::string& out, double value, char /*verb*/,
                 bool /*plus*/) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendValue(std::string& out, const Error& value, char verb, bool plus) {
  AppendValue(out, value ? std::string_view(value.text()) : "<nil>", verb,
              plus);
}

void AppendSigned(std::string& out, int64_t value, char verb) {
  if (verb == 'X' || verb == 'x') {
    if (value < 0) {
      out += '-';
      // Hex shows sign and magnitude, not two's complement: -255 with X gives "-FF". The unsigned
      // subtraction also covers the lowest int64_t.
      AppendUnsigned(out, 0 - static_cast<uint64_t>(value), verb);
    } else {
      AppendUnsigned(out, static_cast<uint64_t>(value), verb);
    }
    return;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, uint64_t value, char verb) {
  // The longest result is the 20 decimal digits of the largest uint64_t.
  char buf[24];
  int base = (verb == 'X' || verb == 'x') ? 16 : 10;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  // to_chars writes hex letters in lower case.
  if (verb == 'X') {
    for (char* p = buf; p != end; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  out.append(buf, end);
}

namespace format_detail {

std::string Format(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone percent sign at the very end is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    bool plus = false;
    // Flags, width and precision are accepted and ignored.
    while (i < format.size() &&
           (format[i] == '+' || format[i] == '-' || format[i] == '#' ||
            format[i] == ' ' || format[i] == '0')) {
      plus |= format[i] == '+';
      ++i;
    }
    // In "%05.2f" the loop above takes the 0, this one takes "5.2", and f is left as the verb.
    while (i < format.size() &&
           ((format[i] >= '0' && format[i] <= '9') || format[i] == '.')) {
      ++i;
    }
    // A directive that ends before its verb, such as "%+", prints nothing.
    if (i == format.size()) break;
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a marker instead of reading past the array: "%d" without one gives
    // "%!d(MISSING)". Surplus arguments are ignored.
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next].append(out, args[next].value, verb, plus);
    ++next;
  }
  return out;
}

}  // namespace format_detail

}  // namespace hallorn
