// Device facts for the dashboard and the branding, and the generic writer of
// one speaker.conf entry.
#pragma once

#include <boost/describe.hpp>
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
