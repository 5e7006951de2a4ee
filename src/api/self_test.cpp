#include "api/self_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "api/respond.hpp"
#include "bus/redis.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/store.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kSpeakerMarker = "/tmp/.speaker";
constexpr const char* kMicMarker = "/tmp/.mic";
constexpr int kTestVolume = 50;

// Pushed straight onto the list; a failure is only logged.
template <class Data>
void LPushCommand(const ApiContext& ctx, const Command<Data>& command) {
  if (ctx.redis == nullptr) return;
  if (Error e = ctx.redis->LPush(bus::kApiChannel, json::EncodeJson(command))) {
    LogError("lpush error %v", e);
  }
}

template <class Data>
void PublishCommand(const ApiContext& ctx, const Command<Data>& command) {
  std::string text = json::EncodeJson(command);
  LogDebug("%s", text);
  if (ctx.redis != nullptr) bus::PublishEvent(*ctx.redis, text);
}

void CreateMarker(const char* path) {
  if (PathExists(path)) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::printf("open %s: %s\n", path, ErrnoText(errno).c_str());
    std::fflush(stdout);
    return;
  }
  close(fd);
}

void RemoveMarker(const char* path) {
  if (PathExists(path)) unlink(path);
}

}  // namespace

void MicSpeakerCheck(const ApiContext&, http::Request&,
                     http::ResponseWriter& w) {
  RespondData(w, MicSpeakerCheckInfo{PathExists(kSpeakerMarker),
                                     PathExists(kMicMarker)});
}

void StartSpeakerCheck(const ApiContext& ctx, http::Request&,
                       http::ResponseWriter& w) {
  LogDebug("StartSpeakerCheck");
  LPushCommand(
      ctx,
      Command<SpeakerInfo>{
          "player", "start", {"bells_music_tone.wav", 99999, kTestVolume}});
  CreateMarker(kSpeakerMarker);
  RespondSuccess(w);
}

void StopSpeakerCheck(const ApiContext& ctx, http::Request&,
                      http::ResponseWriter& w) {
  LogDebug("StopSpeakerCheck");
  LPushCommand(ctx,
               Command<SpeakerInfo>{"player", "stop", {"", 0, kTestVolume}});
  RemoveMarker(kSpeakerMarker);
  RespondSuccess(w);
}

void StartMicCheck(const ApiContext& ctx, http::Request&,
                   http::ResponseWriter& w) {
  LogDebug("StartMicCheck");
  LPushCommand(ctx, Command<MicInfo>{"sipphone", "auloopstart", {}});
  CreateMarker(kMicMarker);
  RespondSuccess(w);
}

void StopMicCheck(const ApiContext& ctx, http::Request&,
                  http::ResponseWriter& w) {
  LogDebug("StopMicCheck");
  LPushCommand(ctx, Command<MicInfo>{"sipphone", "auloopstop", {}});
  RemoveMarker(kMicMarker);
  RespondSuccess(w);
}

void RelayCheck(const ApiContext& ctx, http::Request&,
                http::ResponseWriter& w) {
  LogDebug("RelayCheck");
  PublishCommand(ctx, Command<RelayInfo>{"relay", "on", {3}});
  RespondStatus(w, 200);
}

void FlasherCheck(const ApiContext& ctx, http::Request&,
                  http::ResponseWriter& w) {
  LogDebug("FlasherCheck");
  PublishCommand(ctx, Command<LedInfo>{"flasher", "alternately", {3}});
  RespondStatus(w, 200);
}

}  // namespace hallorn::api
