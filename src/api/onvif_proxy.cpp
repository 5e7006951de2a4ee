/*
 * Forwards a request to the ONVIF port of this device once the client's host name has been judged.
 * The name's form decides whether the interface addresses must be listed; name and list then give
 * the addresses to connect to, and an empty result refuses the request. Addresses are compared in
 * one 16-byte form, whatever their spelling.
 */
#include "api/onvif_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <utility>

#include "api/middleware.hpp"
#include "common/log.hpp"

namespace hallorn::api {

namespace {

using Ip16 = std::array<uint8_t, 16>;

// An IP literal in 16-byte form (IPv4 as IPv4-mapped IPv6), so that
// "::ffff:10.0.0.1" and "10.0.0.1" compare equal, as Go's IP.Equal has it.
std::optional<Ip16> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. A name such as
  // "camera" parses in neither family and gives nullopt.
  std::string s(text);
  Ip16 ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// A length other than 4 or 16 gives nullopt, which equals no address that ParseIp has accepted.
std::optional<Ip16> ToIp16(const std::vector<uint8_t>& ip) {
  Ip16 out{};
  if (ip.size() == 4) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.data(), 4);
    return out;
  }
  if (ip.size() == 16) {
    std::memcpy(out.data(), ip.data(), 16);
    return out;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip16& ip) {
  static constexpr Ip16 kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  if (ip == kV6Loopback) return true;
  return std::memcmp(ip.data(), kMapped, 12) == 0 && ip[12] == 127;
}

// Folds ASCII letters without the locale: "LocalHost" matches, while "localhost." is one character
// too long.
bool IsLocalhost(std::string_view name) {
  constexpr std::string_view kName = "localhost";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

bool NeedsDeviceAddrs(std::string_view host_name) {
  std::optional<Ip16> ip = ParseIp(host_name);
  return ip && !IsLoopback(*ip);
}

std::vector<std::string> OnvifUpstreamAddresses(
    std::string_view host_name, const std::vector<NetAddr>& device_addrs) {
  if (IsLocalhost(host_name)) return {"127.0.0.1", "::1"};
  std::optional<Ip16> ip = ParseIp(host_name);
  if (!ip) return {};
  if (IsLoopback(*ip)) return {std::string(host_name)};
  for (const NetAddr& addr : device_addrs) {
    if (ToIp16(addr.ip) == ip) return {std::string(host_name)};
  }
  return {};
}

http::Handler MakeOnvifProxy(OnvifProxyOptions options) {
  if (!options.device_addrs) {
    options.device_addrs = [] { return ListInterfaceAddrs(); };
  }
  return [options = std::move(options)](http::Request& r,
                                        http::ResponseWriter& w) {
    std::string name = HostName(r.host);
    std::vector<NetAddr> device_addrs;
    if (NeedsDeviceAddrs(name)) {
      auto addrs = options.device_addrs();
      if (!addrs.ok()) {
        // Without the device's addresses no name can be trusted.
        LogErrorLimited("onvif proxy: device addresses: %v",
                        addrs.error().text());
        w.WriteHeader(502);
        return;
      }
      device_addrs = std::move(addrs.value());
    }
    http::ProxyTarget target;
    target.addresses = OnvifUpstreamAddresses(name, device_addrs);
    if (target.addresses.empty()) {
      LogWarningLimited("onvif proxy: refused host %s from %s", r.host,
                        r.RemoteAddr());
      w.WriteHeader(403);
      return;
    }
    target.port = options.port;
    target.host = JoinHostPort(name, std::to_string(options.port));
    Error err = http::ForwardRequest(r, target, w, options.client);
    if (err) {
      LogErrorLimited("http: proxy error: %v", err.text());
      w.WriteHeader(502);
    }
  };
}

http::Handler MakeOnvifProxy() { return MakeOnvifProxy(OnvifProxyOptions{}); }

}  // namespace hallorn::api
