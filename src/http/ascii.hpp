// ASCII-only text helpers for protocol elements (header values, dates, file
// name extensions), where Unicode rules must not apply.
#pragma once

#include <algorithm>
#include <string_view>

namespace hallorn::http {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return AsciiLower(x) == AsciiLower(y);
  });
}

// Blanks, tabs and line ends around a header list element.
inline std::string_view TrimHttpSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace hallorn::http
