// UTC times as ISO 8601 text, from <chrono>'s calendar (no gmtime, whose
// 32-bit time_t on the device ends in 2038).
#pragma once

#include <cstdint>
#include <string>

namespace hallorn {

// "2026-12-18T04:05:06Z".
std::string FormatUtcTime(int64_t seconds);
// "2026-12-18T04:05:06.123Z".
std::string FormatUtcTimeMilliseconds(int64_t milliseconds);

}  // namespace hallorn
