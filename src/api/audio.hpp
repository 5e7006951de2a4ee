// The five audio slots (1.wav … 5.wav in /oem/audio): each holds the
// default tone (a symbolic link to it) or a file the user uploaded. Slot
// state and free space, upload, reset to the default and play.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct Audio {
  bool audio1 = false;
  bool audio2 = false;
  bool audio3 = false;
  bool audio4 = false;
  bool audio5 = false;
  uint64_t diskFree = 0;
};
BOOST_DESCRIBE_STRUCT(Audio, (),
                      (audio1, audio2, audio3, audio4, audio5, diskFree))

// What a slot holds, for the front end: its file, the default tone or an
// upload, its size and how long it plays.
struct AudioSlot {
  int64_t index = 0;
  std::string file;  // "3.wav"; the default tone's name when linked
  bool is_default = false;
  bool present = false;  // a file (or the default's link) is there
  int64_t size = 0;      // bytes
  double seconds = 0;    // 0 when its header cannot be read
  std::string error;     // why not
};
BOOST_DESCRIBE_STRUCT(AudioSlot, (),
                      (index, file, is_default, present, size, seconds, error))

// The library's slots: 1.wav … 5.wav in /oem/audio.
inline constexpr int kAudioSlots = 5;
std::string AudioSlotPath(int64_t n);

struct AudioIndex {
  int64_t index = 0;
};
BOOST_DESCRIBE_STRUCT(AudioIndex, (), (index))

// Largest upload body taken.
inline constexpr uint64_t kAudioBodyLimit = uint64_t{64} << 20;

// Each slot's file, size and length.
void GetAudioSlots(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void GetAudioInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void DeleteAudio(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
// Streamed body.
void UploadAudio(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void PlayAudio(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);

}  // namespace hallorn::api
