// The reverse proxy under "/onvif": forwards to the device's ONVIF server on
// port 8000 of the host name the client used, and only when that name is
// the device itself (one of its interface addresses, or loopback). Any other
// name is answered 403 with an empty body and nothing is forwarded; an
// unreachable ONVIF server is answered 502 with an empty body.
//
// The handlers are thread-safe: they keep no state between requests and
// read the device's addresses afresh for each one, as interfaces come and go.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "device/net.hpp"
#include "http/message.hpp"
#include "http/proxy_client.hpp"

namespace hallorn::api {

http::Handler MakeOnvifProxy();

struct OnvifProxyOptions {
  uint16_t port = 8000;
  // The device's addresses; ListInterfaceAddrs when empty.
  std::function<Result<std::vector<NetAddr>>()> device_addrs;
  http::ProxyOptions client;
};
http::Handler MakeOnvifProxy(OnvifProxyOptions options);

// The IP literals to connect to for `host_name` (a Host header's name part,
// without brackets): the name itself when it is a loopback address or one
// of `device_addrs`, 127.0.0.1 and ::1 for "localhost", nothing for any
// other name. Names are never looked up.
std::vector<std::string> OnvifUpstreamAddresses(
    std::string_view host_name, const std::vector<NetAddr>& device_addrs);

// Whether `host_name` needs the device's addresses to be judged (an IP
// literal that is not loopback).
bool NeedsDeviceAddrs(std::string_view host_name);

}  // namespace hallorn::api
