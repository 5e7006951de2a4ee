// Text conversions shared by the whole system. Each conversion exists once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hallorn {

// The whole text must be an optionally signed decimal integer in range;
// anything else ("12abc", " 5", "5\n", "") gives `fallback`.
int64_t ParseInt(std::string_view text, int64_t fallback = 0);

// INI booleans read true only for exactly "1" or "yes".
bool IniBool(std::string_view text);
inline const char* IniBoolText(bool b) { return b ? "yes" : "no"; }

// Unicode white space, as the INI dialect trims it (ASCII blanks, NEL, NBSP
// and the other Unicode space characters of UTF-8 text).
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
  return TrimRightSpace(TrimLeftSpace(s));
}

// Text for HTML: & < > " ' as character references.
std::string HtmlEscape(std::string_view text);

// Each byte as two hexadecimal digits ("0a1b"; "0A:1B" with upper case and
// ':' between bytes).
std::string HexEncode(std::string_view bytes, bool upper = false,
                      char separator = '\0');

}  // namespace hallorn
