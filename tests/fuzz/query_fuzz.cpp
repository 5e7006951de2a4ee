// Feeds arbitrary query strings to the query reader and checks it against a
// plain reading of the rules: pieces split on "&", decoded on each side of
// the first "=", undecodable pairs left out, the first value of a key wins.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/query.hpp"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Decoding the other way round: escape every byte, then read it back.
std::string EscapeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool Decodable(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto round_trip = hallorn::QueryUnescape(EscapeAll(raw));
  Check(round_trip.ok() && *round_trip == raw);
  Check(hallorn::QueryUnescape(raw).ok() == Decodable(raw));

  std::map<std::string, std::string> first;
  std::string_view rest = raw;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = hallorn::QueryUnescape(piece.substr(0, eq));
    auto value = hallorn::QueryUnescape(
        eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (key.ok() && value.ok()) first.emplace(*key, *value);
  }
  hallorn::QueryValues q(raw);
  for (const auto& [key, value] : first) {
    Check(q.Has(key) && q.Get(key) == value);
  }
  return 0;
}
