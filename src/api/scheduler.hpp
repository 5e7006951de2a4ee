// The event scheduler's table of thirty timed audio events and the holidays
// on which events can be skipped, both kept in schedule.conf for the
// device's scheduler.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "common/error.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

namespace hallorn::api {

inline constexpr int kScheduleItems = 30;

struct SchedulerItem {
  int64_t id = 0;
  bool enable = false;
  std::string name;
  std::string description;
  std::string startDate;  // year-month-day
  std::string endDate;
  std::string startTime;  // hour:minute
  std::string endTime;
  std::map<std::string, bool> weekdays;  // "0" Sunday to "6" Saturday
  int64_t interval = 0;
  std::string source;
  std::string audio_file;
  std::string playlist;  // without its ".m3u"
  int64_t play_times = 0;
  bool enholiday = false;
  std::string priority;
  int64_t volume = 0;
  std::string trigger_screen;
};
BOOST_DESCRIBE_STRUCT(SchedulerItem, (),
                      (id, enable, name, description, startDate, endDate,
                       startTime, endTime, weekdays, interval, source,
                       audio_file, playlist, play_times, enholiday, priority,
                       volume, trigger_screen))

struct SchedulerInfo {
  json::FixedList<SchedulerItem, kScheduleItems> schedulerItems;
};
BOOST_DESCRIBE_STRUCT(SchedulerInfo, (), (schedulerItems))

struct Holidays {
  std::vector<std::string> holidays;
};
BOOST_DESCRIBE_STRUCT(Holidays, (), (holidays))

// One [schedule_<n>] section as stored: dates and times in parts, the days
// of the week as digits.
// Declared in the order the Get builds an item (the plain members, then the
// dates, times, days and playlist), which is the order its reads take: a
// read creates a missing key, so this is where such keys reach the file.
struct StoredSchedule {
  bool enable = false;
  std::string name;
  std::string description;
  int64_t interval = 0;
  std::string source;
  std::string audio_file;
  int64_t play_times = 0;
  bool enholiday = false;
  std::string priority;
  int64_t volume = 0;
  std::string trigger_screen;
  std::string s_year, s_month, s_day;
  std::string e_year, e_month, e_day;
  std::string s_hour, s_min;
  std::string e_hour, e_min;
  std::string weeks;
  std::string playlist;
};
BOOST_DESCRIBE_STRUCT(StoredSchedule, (),
                      (enable, name, description, interval, source, audio_file,
                       play_times, enholiday, priority, volume, trigger_screen,
                       s_year, s_month, s_day, e_year, e_month, e_day, s_hour,
                       s_min, e_hour, e_min, weeks, playlist))

// Between the two forms. ToStored refuses a date that is not
// year-month-day, a time that is not hour:minute (each part decimal and in
// range), and an id outside 0 to kScheduleItems.
Result<StoredSchedule> ToStored(const SchedulerItem& item);
SchedulerItem FromStored(int64_t id, const StoredSchedule& stored);

void GetSchedulerInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void SetSchedulerInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void GetHolidaysInfo(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void SetHolidaysInfo(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);

}  // namespace hallorn::api
