#include "http/http_date.hpp"

#include <cstdio>

#include "http/ascii.hpp"

namespace hallorn::http {

namespace {

constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",    "Monday",   "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A cursor over a date text; each step fails once anything does not fit.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  void Literal(std::string_view lit) {
    if (ok_ && s_.starts_with(lit)) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }
  // One name of `names` (without regard to case); its index.
  template <size_t N>
  int Name(const char* const (&names)[N]) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      std::string_view name = names[i];
      if (s_.size() >= name.size() &&
          AsciiEqualFold(s_.substr(0, name.size()), name)) {
        s_.remove_prefix(name.size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  // Between `min_digits` and `max_digits` digits.
  int Number(size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int value = 0;
    while (ok_ && n < max_digits && n < s_.size() && s_[n] >= '0' &&
           s_[n] <= '9') {
      value = value * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min_digits) ok_ = false;
    if (ok_) s_.remove_prefix(n);
    return value;
  }
  // A time-zone abbreviation such as "GMT" or "UTC".
  void Zone() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3) ok_ = false;
    if (ok_) s_.remove_prefix(n);
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<int64_t> ToUnix(int64_t year, int month, int day, int hour,
                              int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

}  // namespace

// Computed in 64-bit arithmetic rather than through gmtime: the device's
// 32-bit time_t ends in 2038, a Last-Modified or Date need not.
std::string FormatHttpTime(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (weekday < 0) weekday += 7;
  // Days to year, month and day (the proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
           kShortDays[weekday], static_cast<int>(day), kMonths[month - 1],
           static_cast<long long>(year), static_cast<int>(secs / 3600),
           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<int64_t> ParseHttpTime(std::string_view text) {
  {  // "Mon, 02 Jan 2006 15:04:05 GMT"
    DateScanner s(text);
    s.Name(kShortDays);
    s.Literal(", ");
    int day = s.Number(2, 2);
    s.Literal(" ");
    int month = s.Name(kMonths) + 1;
    s.Literal(" ");
    int year = s.Number(4, 4);
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" GMT");
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  {  // "Monday, 02-Jan-06 15:04:05 MST"
    DateScanner s(text);
    s.Name(kLongDays);
    s.Literal(", ");
    int day = s.Number(2, 2);
    s.Literal("-");
    int month = s.Name(kMonths) + 1;
    s.Literal("-");
    int year = s.Number(2, 2);
    year += year >= 69 ? 1900 : 2000;
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" ");
    s.Zone();
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  {  // "Mon Jan _2 15:04:05 2006"
    DateScanner s(text);
    s.Name(kShortDays);
    s.Literal(" ");
    int month = s.Name(kMonths) + 1;
    s.Literal(" ");
    if (text.size() > 8 && text[8] == ' ') s.Literal(" ");
    int day = s.Number(1, 2);
    s.Literal(" ");
    int hour = s.Number(1, 2);
    s.Literal(":");
    int minute = s.Number(2, 2);
    s.Literal(":");
    int second = s.Number(2, 2);
    s.Literal(" ");
    int year = s.Number(4, 4);
    if (s.done()) return ToUnix(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace hallorn::http
