// The screen's records: display requests and presets, how calls are shown,
// and the messages of session-channel and screen-channel. Member names are
// the JSON keys.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "json/record_format.hpp"

namespace hallorn::screen {

// Records of this namespace print through the record formatter.
using hallorn::AppendValue;

// One display request, or one screen preset.
struct ScreenItem {
  int64_t id = 0;  // preset number; -1 for a request that is no preset
  std::string name;
  std::string content;
  std::string bgColor;  // RRGGBB, optionally after "#"
  bool isFlash = false;
  int64_t duration = 0;  // seconds; 0 or less: until cancelled
  std::string action;    // carried along, unused by the driver
  int64_t priority = 0;  // a smaller number is more important
};
BOOST_DESCRIBE_STRUCT(ScreenItem, (),
                      (id, name, content, bgColor, isFlash, duration, action,
                       priority))

struct ScreenInfo {
  std::vector<ScreenItem> screenItems;
};
BOOST_DESCRIBE_STRUCT(ScreenInfo, (), (screenItems))

// A caller number that shows a preset instead of the standard call display.
struct CustomCallPresetItem {
  int64_t id = 0;
  std::string number;
  int64_t screen_preset = 0;
};
BOOST_DESCRIBE_STRUCT(CustomCallPresetItem, (), (id, number, screen_preset))

// How calls are shown: mode "callName", "callNumber" or "callBoth".
struct CalltoScreen {
  std::string mode;
  std::string bg_color;
  int64_t priority = 0;
  std::vector<CustomCallPresetItem> customCallPresetItems;
};
BOOST_DESCRIBE_STRUCT(CalltoScreen, (),
                      (mode, bg_color, priority, customCallPresetItems))

// One message of screen-channel.
struct RedisScreenInfo {
  std::string name;
  std::string action;
  int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(RedisScreenInfo, (), (name, action, id))

// One message of session-channel.
struct SipEventInfo {
  std::string type;
  std::string peeruri;
  std::string peerdisplayname;
  std::string direction;
};
BOOST_DESCRIBE_STRUCT(SipEventInfo, (),
                      (type, peeruri, peerdisplayname, direction))

// The request every screen endpoint starts from.
inline ScreenItem DefaultDisplayRequest() {
  return ScreenItem{.id = -1,
                    .name = "",
                    .content = "",
                    .bgColor = "0069B5",
                    .isFlash = false,
                    .duration = 10,
                    .action = "",
                    .priority = -1};
}

// The idle screen's display priority.
inline constexpr int64_t kIdlePriority = 5;

}  // namespace hallorn::screen
