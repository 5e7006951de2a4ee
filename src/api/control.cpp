#include "api/control.hpp"

#include <algorithm>
#include <type_traits>

#include "api/events.hpp"
#include "api/respond.hpp"
#include "bus/redis.hpp"
#include "common/log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"

namespace hallorn::api {

namespace {

constexpr int kDone = 200;
constexpr int kMissingParameter = 400;
constexpr int kRefused = 403;
constexpr int kUnknownAction = 404;
constexpr int kNotDelivered = 500;

// The tone files of ids 2 to 19, in order.
constexpr const char* kTones[] = {
    "bigben.wav",
    "oldphone.wav",
    "sweet.wav",
    "alarm_tone0.wav",
    "alarm_tone1.wav",
    "alarm_tone2.wav",
    "bell_burglar_ring.wav",
    "bells_music_tone.wav",
    "digital_telephone.wav",
    "emergency_alarm_tone.wav",
    "emergency_beep_tone.wav",
    "special_music_tone.wav",
    "toy.wav",
    "1.wav",
    "2.wav",
    "3.wav",
    "4.wav",
    "5.wav",
};
constexpr int64_t kFirstToneId = 2;

bool Enabled(const ApiContext& ctx, const char* key) {
  return IniBool(ctx.store->ParseSpeakerIni("api", key));
}

// An integer parameter; `absent` when the key is missing or empty.
int64_t IntParam(const QueryValues& q, std::string_view key, int64_t absent) {
  std::string text = q.Get(key);
  return text.empty() ? absent : ParseInt(text);
}

// A volume parameter, limited to 0..100; -1 (the player's own level) when
// absent.
int64_t VolumeParam(const QueryValues& q) {
  std::string text = q.Get("volume");
  if (text.empty()) return -1;
  return std::clamp<int64_t>(ParseInt(text), 0, 100);
}

// A command that did not reach the bus is not done: the client may retry.
// Where the route lets the reply wait, no thread waits for the bus: the
// reply is written when the bus has the command.
// `event` is what the event hub hears once the bus has the command.
void PushAndRespond(const ApiContext& ctx, http::ResponseWriter& w,
                    std::string json, std::string event) {
  LogDebug("%s", json);
  if (std::shared_ptr<http::DeferredReply> later = w.Defer()) {
    bus::PublishEventAsync(
        *ctx.redis, json,
        [later, context = &ctx, event = std::move(event)](Error e) mutable {
          if (!e) Emit(*context, "command", std::move(event));
          RespondStatus(later->writer(), e ? kNotDelivered : kDone);
          later->Finish();
        });
    return;
  }
  Error e = bus::PublishEvent(*ctx.redis, json);
  if (!e) Emit(ctx, "command", std::move(event));
  RespondStatus(w, e ? kNotDelivered : kDone);
}

// The address without its user part: events reach every role, and a
// stream's address may carry its password.
std::string WithoutUserInfo(std::string url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.erase(start, at + 1 - start);
}

template <class Data>
void Push(const ApiContext& ctx, const http::Request& r,
          http::ResponseWriter& w, Command<Data> command) {
  std::string json = json::EncodeJson(command);
  if constexpr (std::is_same_v<Data, UrlPlayerInfo>) {
    command.data.url = WithoutUserInfo(std::move(command.data.url));
  }
  // The command as the bus got it, and who sent it ("" for the device's
  // own processes).
  std::string event = json::EncodeJson(command);
  event.pop_back();
  event += ",\"user\":";
  json::AppendJson(event, r.caller.user);
  event += '}';
  PushAndRespond(ctx, w, std::move(json), std::move(event));
}

bool StreamUrlAllowed(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "rtsp://", "ftp://"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

Error PushCommandText(const ApiContext& ctx, std::string_view json) {
  LogDebug("%s", json);
  return bus::PublishEvent(*ctx.redis, json);
}

const char* ToneFile(std::string_view id) {
  int64_t n = ParseInt(id) - kFirstToneId;
  if (n < 0 || n >= static_cast<int64_t>(std::size(kTones))) return "ring.wav";
  return kTones[n];
}

void SIPPhone(const ApiContext& ctx, http::Request& r,
              http::ResponseWriter& w) {
  LogDebug("SIPPhone");
  if (!Enabled(ctx, "call_enable")) {
    RespondStatus(w, kRefused);
    return;
  }
  QueryValues q(r.raw_query);
  Command<CallInfo> command{"sipphone", q.Get("action"), {}};
  if (command.action == "call") {
    command.data = {q.Get("number"), q.Get("line")};
    if (command.data.number.empty() || command.data.line.empty()) {
      RespondStatus(w, kMissingParameter);
      return;
    }
  } else if (command.action != "answer" && command.action != "hangup") {
    RespondStatus(w, kUnknownAction);
    return;
  }
  Push(ctx, r, w, std::move(command));
}

void Relay(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("Relay");
  if (!Enabled(ctx, "relay_enable")) {
    RespondStatus(w, kRefused);
    return;
  }
  QueryValues q(r.raw_query);
  Command<RelayInfo> command{"relay", q.Get("action"), {}};
  if (command.action == "on") {
    // 0 leaves the length to the control process.
    command.data.duration = IntParam(q, "duration", 0);
  } else if (command.action != "off") {
    RespondStatus(w, kUnknownAction);
    return;
  }
  Push(ctx, r, w, std::move(command));
}

void Led(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("Flashing Lights Control");
  if (!Enabled(ctx, "flasher_enable")) {
    RespondStatus(w, kRefused);
    return;
  }
  QueryValues q(r.raw_query);
  Command<LedInfo> command{
      "flasher", q.Get("action"), {IntParam(q, "duration", 0)}};
  if (command.action == "off") {
    command.data.duration = 0;
  } else if (command.action != "on" && command.action != "alternately" &&
             command.action != "simultaneously") {
    RespondStatus(w, kUnknownAction);
    return;
  }
  Push(ctx, r, w, std::move(command));
}

void Player(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w) {
  LogDebug("Player");
  if (!Enabled(ctx, "player_enable")) {
    RespondStatus(w, kRefused);
    return;
  }
  QueryValues q(r.raw_query);
  // The action goes to the player unchecked: it knows its own words.
  Command<PlayerInfo> command{"player", q.Get("action"), {}};
  command.data.file = ToneFile(q.Get("id"));
  command.data.repeat = IntParam(q, "repeat", -1);
  command.data.volume = VolumeParam(q);
  Push(ctx, r, w, std::move(command));
}

void UrlPlayer(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w) {
  LogDebug("UrlPlayer");
  if (!Enabled(ctx, "player_enable")) {
    RespondStatus(w, kRefused);
    return;
  }
  QueryValues q(r.raw_query);
  Command<UrlPlayerInfo> command{"urlplayer", q.Get("action"), {}};
  if (command.action == "stop") {
    Push(ctx, r, w, std::move(command));
    return;
  }
  command.data.duration = IntParam(q, "duration", -1);
  command.data.volume = VolumeParam(q);
  // Clients encode the stream address once more so that its own query
  // survives inside ours.
  Result<std::string> url = QueryUnescape(q.Get("url"));
  if (!url.ok()) {
    LogInfo("Error: %v", url.error());
    RespondStatus(w, kRefused);
    return;
  }
  if (!StreamUrlAllowed(*url)) {
    RespondStatus(w, kRefused);
    return;
  }
  command.data.url = std::move(*url);
  Push(ctx, r, w, std::move(command));
}

}  // namespace hallorn::api
