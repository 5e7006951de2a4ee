// Durations as the device's tools print them (Go's form): the integer part
// in the largest of ns, µs, ms and s that keeps it non-zero, then only the
// fraction digits needed ("1.52ms", "980µs", "8s"); zero is "0s". Longer
// durations stay in seconds ("75.5s").
#pragma once

#include <chrono>
#include <string>

namespace hallorn {

std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace hallorn
