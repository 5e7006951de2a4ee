/*
 * Splits a count of milliseconds since 1970 into calendar date and time of day and prints them as
 * UTC text. Both public functions go through Format.
 */
#include "common/utc_time.hpp"

#include <chrono>
#include <cstdio>

namespace hallorn {

namespace {

// The text of `ms` milliseconds since the epoch, with the milliseconds
// when `fraction`.
std::string Format(int64_t ms, bool fraction) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds towards the earlier day, so the time of day is not negative before 1970 either:
  // -1 ms gives 1969-12-31 and 23:59:59.999.
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  char text[32];
  int n = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  if (fraction) {
    std::snprintf(text + n, sizeof text - n, ".%03d",
                  static_cast<int>(hms.subseconds().count()));
  }
  return std::string(text) + "Z";
}

}  // namespace

std::string FormatUtcTime(int64_t seconds) {
  return Format(seconds * 1000, false);
}

std::string FormatUtcTimeMilliseconds(int64_t milliseconds) {
  return Format(milliseconds, true);
}

}  // namespace hallorn
