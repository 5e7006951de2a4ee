// Device facts for the dashboard and the branding, and the generic writer of
// one speaker.conf entry.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct ModelInfo {
  std::string model;
};
BOOST_DESCRIBE_STRUCT(ModelInfo, (), (model))

struct LocationInfo {
  std::string location;
};
BOOST_DESCRIBE_STRUCT(LocationInfo, (), (location))

struct LanguageInfo {
  std::string language;
};
BOOST_DESCRIBE_STRUCT(LanguageInfo, (), (language))

struct UpdateInfo {
  std::string section;
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(UpdateInfo, (), (section, key, value))

struct HardVersionInfo {
  float hardVersion = 0;
};
BOOST_DESCRIBE_STRUCT(HardVersionInfo, (), (hardVersion))

struct VersionInfo {
  std::string date;
  bool reset_default = false;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionInfo, (), (date, reset_default, version))

struct SipStatus {
  std::string sip_address;
  std::string status;  // "disable", "unregister", "ok", "fail", "unknown"
  std::string call_status;
};
BOOST_DESCRIBE_STRUCT(SipStatus, (), (sip_address, status, call_status))

struct ChannelStatus {
  bool active = false;
  int32_t channel = 0;
  int32_t tempVolume = 0;
  std::string channel_status;
};
BOOST_DESCRIBE_STRUCT(ChannelStatus, (),
                      (active, channel, tempVolume, channel_status))

struct DeviceInfo {
  SipStatus sip_master_status;
  SipStatus sip_slave_1_status;
  SipStatus sip_slave_2_status;
  ChannelStatus channel_status;
};
BOOST_DESCRIBE_STRUCT(DeviceInfo, (),
                      (sip_master_status, sip_slave_1_status,
                       sip_slave_2_status, channel_status))

// A registration state as the SIP user agent keeps it.
struct Status {
  std::string Cause;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (Cause, status))

void GetDeviceInfo(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
void GetModelInfo(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
void GetRealModelInfo(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void GetLocationInfo(const ApiContext& ctx, http::Request& r,
                     http::ResponseWriter& w);
void Version(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetLanguage(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void SetLanguage(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void UpdateValue(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);
void GetLogo(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetFavicon(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void GetHardVersionInfo(const ApiContext& ctx, http::Request& r,
                        http::ResponseWriter& w);

// "Ver1.2" -> 1.2; false when the rest is not a number.
bool ParseHardVersion(std::string_view text, float* version);

}  // namespace hallorn::api
