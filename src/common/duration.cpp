/*
 * Formats a nanosecond count by choosing one unit from its magnitude and working in integers
 * throughout, so no digit is rounded.
 */
#include "common/duration.hpp"

#include <cstdint>

namespace hallorn {

std::string DurationText(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Negating as unsigned keeps the lowest int64_t value defined, since it has no positive int64_t
  // counterpart.
  uint64_t magnitude =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (magnitude < 1000) return out + std::to_string(magnitude) + "ns";
  struct Unit {
    uint64_t scale;
    int digits;
    const char* name;
  };
  const Unit unit = magnitude < 1'000'000       ? Unit{1'000, 3, "\u00b5s"}
                    : magnitude < 1'000'000'000 ? Unit{1'000'000, 6, "ms"}
                                                : Unit{1'000'000'000, 9, "s"};
  out += std::to_string(magnitude / unit.scale);
  if (uint64_t fraction = magnitude % unit.scale) {
    std::string digits = std::to_string(fraction);
    // Restores leading zeros: 1'050'000 ns leaves 50000, padded to 050000, trimmed to 05, giving
    // "1.05ms".
    digits.insert(0, unit.digits - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  return out + unit.name;
}

}  // namespace hallorn
