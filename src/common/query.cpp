/*
 * Converts between percent-encoded URL text and raw bytes, and splits a query string into decoded
 * pairs. The constructor cuts at the raw "&" and "=" before it decodes, so an encoded separator
 * inside a name or value does not split it. Lookups scan the pairs in the order they were sent and
 * stop at the first match.
 */
#include "common/query.hpp"

namespace hallorn {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Digits beyond the end count as invalid, so "%4" at the end is an error. For "%2F", hi is 2
      // and lo is 15, giving byte 47, a slash.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(text.substr(i, 3));
        return Error("invalid URL escape \"" + bad + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

QueryValues::QueryValues(std::string_view raw_query) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view()
                                              : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece becomes the key, with an empty value.
    auto key = QueryUnescape(piece.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                   : piece.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) return true;
  }
  return false;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives 0 to 15 for bytes above 0x7F as well: 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace hallorn
