#include "http/http_date.hpp"

#include <cstdio>
#include <ctime>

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

std::string FormatHttpTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
           kShortDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
