// Settings of the device's ONVIF service and of provisioning, the fetch of a
// configuration file from a server when the device starts.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct OnvifInfo {
  bool enable = false;
  std::string username;
  std::string password;
  std::string relay_mode;
  int64_t relay_delaytime = 0;
  std::string relay_type;
  bool enable_mic = false;
  std::string mode;
  std::string audio_codec;
};
BOOST_DESCRIBE_STRUCT(OnvifInfo, (),
                      (enable, username, password, relay_mode, relay_delaytime,
                       relay_type, enable_mic, mode, audio_codec))

struct Privisioning {
  std::string address;
  std::string mode;
  std::string format;
};
BOOST_DESCRIBE_STRUCT(Privisioning, (), (address, mode, format))

struct OnvifPrivisioning {
  std::string address;
};
BOOST_DESCRIBE_STRUCT(OnvifPrivisioning, (), (address))

void GetOnvifInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void SetOnvifInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void GetPrivisioning(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void SetPrivisioning(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
// Stores the server for the http/json form of provisioning, then reboots
// the device (ctx.delayed_reboot) so that it fetches its configuration.
void SetOnvifPrivisioning(const ApiContext& ctx, http::Request& r,
                          http::ResponseWriter& w);

}  // namespace hallorn::api
