// Readers of the device's network state: hardware addresses, IPv4
// addresses and a summary of address, mask and gateway. Every call takes a
// fresh snapshot from the kernel (route netlink, in the kernel's order) and
// keeps nothing, so the readers are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn {

struct NetInterface {
  int index = 0;
  std::string name;
  // Empty when the link has none (loopback's all-zero address counts as
  // none, as do the IP addresses tunnels report in its place).
  std::vector<uint8_t> hardware_addr;
};

struct NetAddr {
  int index = 0;            // interface index
  std::vector<uint8_t> ip;  // 4 bytes (IPv4) or 16 (IPv6)
};

// The interfaces in the kernel's order.
Result<std::vector<NetInterface>> ListInterfaces();
// The addresses of all interfaces, or of the one with `index`, in the
// kernel's order (IPv4 before IPv6).
Result<std::vector<NetAddr>> ListInterfaceAddrs(
    std::optional<int> index = std::nullopt);

// "00:1a:2b:3c:4d:5e": two lower-case hexadecimal digits per byte.
std::string FormatHardwareAddr(std::span<const uint8_t> addr);
// The IPv4 address of a 4-byte address or of an IPv4-mapped IPv6 one.
std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> ip);
// The classful default mask: 255.0.0.0 below 128.x, 255.255.0.0 below
// 192.x, 255.255.255.0 otherwise.
std::string ClassfulMask(const std::array<uint8_t, 4>& ip);
// The gateway of the first default route with the gateway flag in the text
// of /proc/net/route, in dotted decimal.
Result<std::string> ParseDefaultGateway(std::string_view route_table);

// The default gateway of the kernel's IPv4 routing table (/proc/net/route),
// in dotted decimal; an error when there is none or the table cannot be read.
Result<std::string> GetDefaultGateway();

// Hardware addresses of the interfaces (of the one named `name` only, when
// given), each once, in interface order. On failure prints
// "fail to get net interfaces: <error>" to standard output and returns none.
std::vector<std::string> GetMacAddrs(
    std::optional<std::string_view> name = std::nullopt);

// The IPv4 addresses that are not loopback, in the kernel's order. On
// failure prints "fail to get net interface addrs: <error>" to standard
// output and returns none.
std::vector<std::string> GetIPs();

struct NetworkInfo {
  std::string mac;      // hardware address of eth0
  std::string ip;       // first of GetIPs()
  std::string mask;     // classful mask of the last IPv4 address, lo included
  std::string gateway;  // default gateway
};

// All empty when the device has no IPv4 address; a part that cannot be read
// stays empty and is logged at error level as "localAddresses: <error>".
NetworkInfo GetNetworkInfo();

}  // namespace hallorn
