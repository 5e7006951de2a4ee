/*
 * Starts and stops the hardware self-tests by sending JSON commands over Redis, and reports which
 * of the lasting tests are on. Speaker and microphone commands are pushed onto a list, and a
 * marker file is created or removed after the push succeeds; relay and flasher commands are
 * published once and leave no marker. The markers are the only state kept here, so the status
 * reflects the last delivered command and not what the hardware is doing. Every command handler
 * also emits a self_test event with the outcome.
 */
#include "api/self_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "api/events.hpp"
#include "api/respond.hpp"
#include "bus/redis.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/store.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

// The file's existence is the whole state; nothing is written into it.
constexpr const char* kSpeakerMarker = "/tmp/.speaker";
constexpr const char* kMicMarker = "/tmp/.mic";
constexpr int kTestVolume = 50;
constexpr int kDone = 200;
// A command that did not reach the bus: the test did not start (or stop).
constexpr int kNotDelivered = 500;

// Pushed straight onto the list; a failure is logged and returned.
template <class Data>
Error LPushCommand(const ApiContext& ctx, const Command<Data>& command) {
  // An absent connection counts as no error, so the caller carries on as after a delivered
  // command, marker included.
  if (ctx.redis == nullptr) return {};
  Error e = ctx.redis->LPush(bus::kApiChannel, json::EncodeJson(command));
  if (e) LogError("lpush error %v", e);
  return e;
}

template <class Data>
Error PublishCommand(const ApiContext& ctx, const Command<Data>& command) {
  std::string text = json::EncodeJson(command);
  LogDebug("%s", text);
  // Logged above first, so the command text shows up in the debug log even without a connection.
  if (ctx.redis == nullptr) return {};
  return bus::PublishEvent(*ctx.redis, text);
}

// Leaves an existing marker alone, so starting a test twice is harmless to the state. A failure is
// printed and the handler still replies with success, as the command is already out.
void CreateMarker(const char* path) {
  if (PathExists(path)) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::printf("open %s: %s\n", path, ErrnoText(errno).c_str());
    // Flushed by hand because stdout is buffered when it is not a terminal.
    std::fflush(stdout);
    return;
  }
  close(fd);
}

void RemoveMarker(const char* path) {
  // A marker that is already gone is accepted, so a stop can be repeated.
  if (PathExists(path)) unlink(path);
}

}  // namespace

void MicSpeakerCheck(const ApiContext&, http::Request&,
                     http::ResponseWriter& w) {
  // Filled by position: speaker first, then microphone.
  RespondData(w, MicSpeakerCheckInfo{PathExists(kSpeakerMarker),
                                     PathExists(kMicMarker)});
}

void StartSpeakerCheck(const ApiContext& ctx, http::Request& r,
                       http::ResponseWriter& w) {
  LogDebug("StartSpeakerCheck");
  if (LPushCommand(ctx, Command<SpeakerInfo>{
                            "player",
                            "start",
                            {"bells_music_tone.wav", 99999, kTestVolume}})) {
    EmitAction(ctx, "self_test", "speaker_start", false, r);
    RespondStatus(w, kNotDelivered);  // no marker: the test does not run
    return;
  }
  // Must follow the push; made earlier, the marker would report a test that never started.
  CreateMarker(kSpeakerMarker);
  EmitAction(ctx, "self_test", "speaker_start", true, r);
  RespondSuccess(w);
}

void StopSpeakerCheck(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w) {
  LogDebug("StopSpeakerCheck");
  if (LPushCommand(
          ctx, Command<SpeakerInfo>{"player", "stop", {"", 0, kTestVolume}})) {
    EmitAction(ctx, "self_test", "speaker_stop", false, r);
    RespondStatus(w, kNotDelivered);  // the marker stays: the test runs on
    return;
  }
  RemoveMarker(kSpeakerMarker);
  EmitAction(ctx, "self_test", "speaker_stop", true, r);
  RespondSuccess(w);
}

void StartMicCheck(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w) {
  LogDebug("StartMicCheck");
  // Same order as the speaker test: push, then marker, then event and reply.
  if (LPushCommand(ctx, Command<MicInfo>{"sipphone", "auloopstart", {}})) {
    EmitAction(ctx, "self_test", "mic_start", false, r);
    RespondStatus(w, kNotDelivered);
    return;
  }
  CreateMarker(kMicMarker);
  EmitAction(ctx, "self_test", "mic_start", true, r);
  RespondSuccess(w);
}

void StopMicCheck(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  LogDebug("StopMicCheck");
  if (LPushCommand(ctx, Command<MicInfo>{"sipphone", "auloopstop", {}})) {
    EmitAction(ctx, "self_test", "mic_stop", false, r);
    RespondStatus(w, kNotDelivered);
    return;
  }
  // Removed once the stop is delivered; after a failed push the status keeps showing the test as
  // running.
  RemoveMarker(kMicMarker);
  EmitAction(ctx, "self_test", "mic_stop", true, r);
  RespondSuccess(w);
}

void RelayCheck(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w) {
  LogDebug("RelayCheck");
  // A single command with nothing to stop later, hence no marker. An error becomes status 500,
  // otherwise 200.
  Error e = PublishCommand(ctx, Command<RelayInfo>{"relay", "on", {3}});
  EmitAction(ctx, "self_test", "relay", !e, r);
  RespondStatus(w, e ? kNotDelivered : kDone);
}

void FlasherCheck(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w) {
  LogDebug("FlasherCheck");
  Error e =
      PublishCommand(ctx, Command<LedInfo>{"flasher", "alternately", {3}});
  // The event takes success, so the error is negated.
  EmitAction(ctx, "self_test", "flasher", !e, r);
  RespondStatus(w, e ? kNotDelivered : kDone);
}

}  // namespace hallorn::api
