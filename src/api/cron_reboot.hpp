// The timed reboot: daily, weekly or monthly at a set time, carried out by
// the device's cron job from [restart-timer] of speaker.conf.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "api/context.hpp"
#include "common/error.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Everything but `enable` is text, in the request as in the file.
struct CronrebootInfo {
  bool enable = false;
  std::string type;  // "day", "week" or "month"
  std::string day;
  std::string week;
  std::string hour;
  std::string minutes;
};
BOOST_DESCRIBE_STRUCT(CronrebootInfo, (),
                      (enable, type, day, week, hour, minutes))

// The values end up in a crontab: `type` must be empty or one of the three
// kinds, the others empty or a decimal number in their range.
Error CheckCronreboot(const CronrebootInfo& info);

void GetCronrebootInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void SetCronrebootInfo(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);

}  // namespace hallorn::api
