// Network, route, time, remote shell, PTP and hardware-address settings. The
// handlers store values and hand their application to the device's scripts;
// none of them reconfigures an interface or the clock itself.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

struct NetworkInfo {
  std::string access_type;
  std::string mac_address;  // read from the system, never stored
  std::string ip_assignment;
  std::string ip_address;
  std::string subnet_mask;
  std::string default_gateway;
  std::string primary_dns;
  std::string alternative_dns;
};
BOOST_DESCRIBE_STRUCT(NetworkInfo, (),
                      (access_type, mac_address, ip_assignment, ip_address,
                       subnet_mask, default_gateway, primary_dns,
                       alternative_dns))

struct RouteInfo {
  std::string route;
};
BOOST_DESCRIBE_STRUCT(RouteInfo, (), (route))

struct TimeInfo {
  std::string current_time;        // reply only
  std::string enable_manual_time;  // request only: the time to set
  bool enable_ntp = false;
  std::string ntp_server;
  std::string tz_name;
  bool reboot = false;  // request only: the time script's first argument
  bool is24hourclock = false;
};
BOOST_DESCRIBE_STRUCT(TimeInfo, (),
                      (current_time, enable_manual_time, enable_ntp, ntp_server,
                       tz_name, reboot, is24hourclock))

struct SshInfo {
  bool sshd = false;
};
BOOST_DESCRIBE_STRUCT(SshInfo, (), (sshd))

struct PtpInfo {
  bool enable = false;
  std::string server;
};
BOOST_DESCRIBE_STRUCT(PtpInfo, (), (enable, server))

struct MacInfo {
  std::string address;
};
BOOST_DESCRIBE_STRUCT(MacInfo, (), (address))

void GetNetwork(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void SetNetwork(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void GetRoute(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetRoute(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetTime(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void SetTime(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetSshInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void SetSshInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void GetPtpInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void SetPtpInfo(const ApiContext& ctx, http::Request& r,
                http::ResponseWriter& w);
void SetMac(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);

// Calls `set_24_hour` with `is24` on the executor, so that the request never
// waits for the screen (at once without an executor); does nothing when
// there is no hook.
void Set24HourInBackground(Executor* executor,
                           const std::function<void(bool)>& set_24_hour,
                           bool is24);

}  // namespace hallorn::api
