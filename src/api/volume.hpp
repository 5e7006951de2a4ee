// Volume settings: master levels, per-source volumes, source priorities and
// the broadcast channel followed.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"
#include "json/record.hpp"
#include "volume/volume_control.hpp"

namespace hallorn::api {

// All of these come from the volume ini except music_auto_resume, which is kept in the speaker
// ini.
struct MasterVolume {
  // The levels count from 0 to 9; SetVolume turns them into mixer values through the two functions
  // declared at the end.
  int32_t volume_in = 0;
  int32_t volume_out = 0;
  bool key_beep = false;
  std::string incoming_audio_output;
  std::string outgoing_audio_output;
  bool music_auto_resume = false;
  bool always_play_ip = false;
  bool enable_threshold = false;
  int32_t volume_threshold = 0;
};
// The described list is what exposes the members by name, so a new member has to be added here as
// well as in the struct.
BOOST_DESCRIBE_STRUCT(MasterVolume, (),
                      (volume_in, volume_out, key_beep, incoming_audio_output,
                       outgoing_audio_output, music_auto_resume,
                       always_play_ip, enable_threshold, volume_threshold))

struct Volume {
  MasterVolume masterVolume;
  volume::AppVolume appVolume;
};
BOOST_DESCRIBE_STRUCT(Volume, (), (masterVolume, appVolume))

// The stored priority table; a null list stays null.
struct VolumePriority {
  // Being optional, it keeps a null list apart from an empty one; GetVolumePriority answers both
  // as an empty list.
  std::optional<std::vector<volume::Meber>> mebers;
};
BOOST_DESCRIBE_STRUCT(VolumePriority, (), (mebers))

struct VcMulticastItem {
  int32_t channel = 0;
  // Empty when nothing is stored for the channel; the port is then 0.
  std::string multicast_address;
  int32_t multicast_port = 0;
};
BOOST_DESCRIBE_STRUCT(VcMulticastItem, (),
                      (channel, multicast_address, multicast_port))

struct VcMulticast {
  bool enable = false;
  // The choices 11 to 15 refer to the user channels in tableData, and only these have their
  // address checked on a save.
  int32_t choose_channel = 0;
  json::FixedList<VcMulticastItem, 5> tableData;
};
BOOST_DESCRIBE_STRUCT(VcMulticast, (), (enable, choose_channel, tableData))

Volume GetVolumeFromFile(const ApiContext& ctx);

void GetVolume(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);
void SetVolume(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);
void GetVolumePriority(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void SetVolumePriority(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w);
void GetVcMulticast(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);
void SetVcMulticast(const ApiContext& ctx, http::Request& r,
                    http::ResponseWriter& w);

// Master percentage of an output level; microphone control value of an
// input level (nullopt: no command).
int OutputLevelPercentage(int64_t level);
// Above 9 the result is 0, which is still sent to the mixer.
std::optional<int> MicrophoneControlValue(int64_t level);

}  // namespace hallorn::api
