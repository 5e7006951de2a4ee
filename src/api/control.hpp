// Live device control: calls, relay, flasher, tone player and stream player.
// Each request becomes one command envelope on the device bus, where the
// device control process takes it. Handlers keep no state.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "common/error.hpp"
#include "http/message.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

struct CallInfo {
  std::string number;
  std::string line;
};
BOOST_DESCRIBE_STRUCT(CallInfo, (), (number, line))

struct RelayInfo {
  int64_t duration = 0;
};
BOOST_DESCRIBE_STRUCT(RelayInfo, (), (duration))

struct LedInfo {
  int64_t duration = 0;
};
BOOST_DESCRIBE_STRUCT(LedInfo, (), (duration))

struct PlayerInfo {
  std::string file;
  int64_t repeat = 0;
  int64_t volume = 0;
};
BOOST_DESCRIBE_STRUCT(PlayerInfo, (), (file, repeat, volume))

struct UrlPlayerInfo {
  int64_t duration = 0;
  int64_t volume = 0;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(UrlPlayerInfo, (), (duration, volume, url))

// The envelope the device control process reads from api-channel; `data`
// is written with every member, even when the action needs none.
template <class Data>
struct Command {
  std::string type;
  std::string action;
  Data data;
  BOOST_DESCRIBE_CLASS(Command, (), (type, action, data), (), ())
};

// Logs the encoded command and pushes it onto api-channel; the error of a
// failed push (already logged) is returned.
Error PushCommandText(const ApiContext& ctx, std::string_view json);

template <class Data>
Error PushCommand(const ApiContext& ctx, const Command<Data>& command) {
  return PushCommandText(ctx, json::EncodeJson(command));
}

// The tone file of a player id ("5" is "alarm_tone0.wav"); "ring.wav" for
// anything not in the built-in table.
const char* ToneFile(std::string_view id);

void SIPPhone(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void Relay(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void Led(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void Player(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void UrlPlayer(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);

}  // namespace hallorn::api
