// Intercom settings: the two programmable keys, the input contact, and what
// the relay, the flasher light and the screen do on calls, DTMF codes and
// alarms.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// The members without a key of their own (onekey_num, onekey_line,
// repress_cancel, http_url, audio_file, audio_repeat) are kept for the front
// end: always empty in replies, ignored on save.
struct IntercomKeys {
  std::string key_1_action;
  std::string key_2_action;
  std::string onekey_num;
  std::string onekey_line;
  std::string onekey_1_num;
  std::string onekey_1_line;
  std::string onekey_2_num;
  std::string onekey_2_line;
  bool long_press_1_trigger = false;
  int32_t trigger_1_duration = 0;
  bool long_press_2_trigger = false;
  int32_t trigger_2_duration = 0;
  bool repress_cancel = false;
  bool repress_1_cancel = false;
  bool repress_2_cancel = false;
  std::string http_url;
  std::string http_1_url;
  std::string http_2_url;
  std::string audio_file;
  std::string audio_1_file;
  std::string audio_2_file;
  int32_t audio_repeat = 0;
  int32_t audio_1_repeat = 0;
  int32_t audio_2_repeat = 0;
  bool trigger_1_screen = false;
  std::string trigger_1_id;
  int32_t screen_1_duration = 0;
  bool trigger_2_screen = false;
  std::string trigger_2_id;
  int32_t screen_2_duration = 0;
};
BOOST_DESCRIBE_STRUCT(IntercomKeys, (),
                      (key_1_action, key_2_action, onekey_num, onekey_line,
                       onekey_1_num, onekey_1_line, onekey_2_num, onekey_2_line,
                       long_press_1_trigger, trigger_1_duration,
                       long_press_2_trigger, trigger_2_duration, repress_cancel,
                       repress_1_cancel, repress_2_cancel, http_url, http_1_url,
                       http_2_url, audio_file, audio_1_file, audio_2_file,
                       audio_repeat, audio_1_repeat, audio_2_repeat,
                       trigger_1_screen, trigger_1_id, screen_1_duration,
                       trigger_2_screen, trigger_2_id, screen_2_duration))

// The input contact.
struct InputDetect {
  bool enable = false;
  std::string level;
  bool trigger_dial_enable = false;
  std::string trigger_num;
  std::string trigger_line;
  bool trigger_audio_enable = false;
  std::string trigger_audio;
  int32_t audio_repeat = 0;
};
BOOST_DESCRIBE_STRUCT(InputDetect, (),
                      (enable, level, trigger_dial_enable, trigger_num,
                       trigger_line, trigger_audio_enable, trigger_audio,
                       audio_repeat))

// When the flasher light or the screen acts.
struct OutputTrigger {
  bool dtmf = false;
  std::string dtmf_code;
  std::string play_music;
  std::string alarm;
  bool call_state = false;
  std::string state_info;
  std::string type;
  std::string mode;
  int32_t duration = 0;
};
BOOST_DESCRIBE_STRUCT(OutputTrigger, (),
                      (dtmf, dtmf_code, play_music, alarm, call_state,
                       state_info, type, mode, duration))

// When the relay acts; `input` is kept only on models with the relay input.
struct RelayTrigger {
  bool input = false;
  bool dtmf = false;
  std::string dtmf_code;
  std::string play_music;
  std::string alarm;
  bool call_state = false;
  std::string state_info;
  std::string type;
  std::string mode;
  int32_t duration = 0;
};
BOOST_DESCRIBE_STRUCT(RelayTrigger, (),
                      (input, dtmf, dtmf_code, play_music, alarm, call_state,
                       state_info, type, mode, duration))

struct IntercomInfo {
  IntercomKeys intercom;
  InputDetect input_detect;
  RelayTrigger relay;
  OutputTrigger led;
  OutputTrigger screen;
};
BOOST_DESCRIBE_STRUCT(IntercomInfo, (),
                      (intercom, input_detect, relay, led, screen))

void GetIntercom(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void SetIntercom(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);

}  // namespace hallorn::api
