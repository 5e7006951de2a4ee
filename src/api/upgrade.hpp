// Maintenance: firmware upgrade from an upload or by reference, its status,
// reboot, factory reset, and backup and restore of the configuration. The
// service moves files, records the upgrade date and sequences the device's
// scripts; checking and installing are the scripts' work.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct UpgradeInfo {
  std::string firmware;
  bool reset_default = false;
};
BOOST_DESCRIBE_STRUCT(UpgradeInfo, (), (firmware, reset_default))

struct UpgradeStatus {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(UpgradeStatus, (), (status))

// What the import script prints when it refuses a file.
struct Output {
  std::string check = "unknown";
  std::string status;
};
BOOST_DESCRIBE_STRUCT(Output, (), (check, status))

// Largest bodies taken by the two uploads.
inline constexpr uint64_t kFirmwareBodyLimit = uint64_t{256} << 20;
inline constexpr uint64_t kConfBodyLimit = uint64_t{16} << 20;

// Streamed body.
void Upgrade(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetUpgrade(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void GetUpgradeStatus(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void Reboot(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void Reset(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void ConfDownloadYaml(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
void ConfDownloadJson(const ApiContext& ctx, http::Request& r,
                      http::ResponseWriter& w);
// Streamed body.
void ConfUpload(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);

}  // namespace hallorn::api
