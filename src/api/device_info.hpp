// Device facts for the dashboard and the branding, and the generic writer of
// one speaker.conf entry.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.hpp"
#include "api/network.hpp"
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

struct ProductInfo {
  std::string device_name;
  std::string hard_version;
  std::string software_version;
  std::string speaker_volume;
  std::string mic_volume;
  std::string location;
  std::string uptime;
};
BOOST_DESCRIBE_STRUCT(ProductInfo, (),
                      (device_name, hard_version, software_version,
                       speaker_volume, mic_volume, location, uptime))

struct PppoeInfo {
  std::string ip_address;
  std::string subnet_mask;
  std::string default_gateway;
  std::string online_status;
  std::string primary_dns;
  std::string alternative_dns;
  std::string connect_time;
  std::string route;  // "yes" when the default route goes over PPPoE
};
BOOST_DESCRIBE_STRUCT(PppoeInfo, (),
                      (ip_address, subnet_mask, default_gateway, online_status,
                       primary_dns, alternative_dns, connect_time, route))

// Live facts; the network part comes from the system, not the settings.
struct SystemInfo {
  ProductInfo product_info;
  NetworkInfo network_info;
  PppoeInfo pppoe_info;
};
BOOST_DESCRIBE_STRUCT(SystemInfo, (), (product_info, network_info, pppoe_info))

// One entry of the AI trigger table. The service stores and returns the
// values without interpreting them; absent members are null.
struct AiCall {
  std::optional<std::string> num;
  std::optional<std::string> line;
};
BOOST_DESCRIBE_STRUCT(AiCall, (), (num, line))

struct AiScreen {
  std::optional<int64_t> id;
  std::optional<int64_t> duration;
};
BOOST_DESCRIBE_STRUCT(AiScreen, (), (id, duration))

struct AiValue {
  std::optional<AiCall> call;
  std::optional<std::vector<std::string>> http;
  std::optional<int64_t> relay;
  std::optional<AiScreen> screen;
};
BOOST_DESCRIBE_STRUCT(AiValue, (), (call, http, relay, screen))

struct AiItem {
  std::string name;  // the key in [ai_settings], such as ai_01
  AiValue value;
};
BOOST_DESCRIBE_STRUCT(AiItem, (), (name, value))

struct AiItemInfo {
  bool enable = false;
  std::vector<AiItem> aiItem;
};
BOOST_DESCRIBE_STRUCT(AiItemInfo, (), (enable, aiItem))

// The registration state of the SIP account of `section`
// ("account_info_1" to "account_info_3"), as the dashboard shows it. With
// `peek` the settings are read without creating missing keys (readers in
// the background).
SipStatus AccountStatus(const ApiContext& ctx, const char* section,
                        bool peek = false);
// The broadcast channel's state, as the dashboard shows it.
ChannelStatus ReadChannelStatus(const ApiContext& ctx, bool peek = false);

void GetSystemInfo(const ApiContext& ctx, http::Request& r,
                   http::ResponseWriter& w);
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

void GetAiInfo(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);
void SetAiInfo(const ApiContext& ctx, http::Request& r,
               http::ResponseWriter& w);

// "Ver1.2" -> 1.2; false when the rest is not a number.
bool ParseHardVersion(std::string_view text, float* version);

// The time since boot in the output of `uptime`: the text between the first
// "up " and five characters before the first "user", trimmed. "" when the
// output has no such text.
std::string UptimeText(std::string_view output);

// Whole seconds as "%dh %dm %ds"; negative ages give negative parts.
std::string DurationText(int64_t seconds);

// A name an AI item may be stored under: one the INI dialect writes and
// reads back as it is.
bool IsAiItemName(std::string_view name);

}  // namespace hallorn::api
