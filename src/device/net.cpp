/*
 * Reads links and addresses from the kernel over route netlink and the gateway from a text table,
 * and formats them for callers. NetlinkDump sends one request and hands over the messages,
 * ForEachAttr walks the attributes inside a message, and ListInterfaces and ListInterfaceAddrs
 * turn them into plain structs. GetMacAddrs, GetIPs and GetNetworkInfo build on those two lists.
 * Links and addresses come from separate dumps, so they can disagree when the network changes in
 * between; the interface index joins them.
 */
#include "device/net.hpp"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace hallorn {

namespace {

// Closes the socket on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, the second time perhaps one that another
  // thread has opened since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SyscallError(const char* call, int err) {
  return Error(Sprintf("%s: %s", call, ErrnoText(err)));
}

// One route-netlink dump of `type`, each message handed to `on_message`.
Error NetlinkDump(uint16_t type,
                  const std::function<void(const nlmsghdr&)>& on_message) {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return SyscallError("netlinkrib", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return SyscallError("netlinkrib", errno);
  }
  socklen_t local_len = sizeof local;
  // Binding with port id 0 lets the kernel choose one. It is read back here because the replies
  // are checked against it below.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) <
      0) {
    return SyscallError("netlinkrib", errno);
  }
  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  // No particular address family, so one address dump brings IPv4 and IPv6 together.
  request.message.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, request.header.nlmsg_len, 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SyscallError("netlinkrib", errno);
  }
  std::vector<char> buffer(32768);
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE or an error. Messages
  // handed over before an error have already reached the callback, so callers must drop what they
  // gathered when this fails.
  for (;;) {
    // Peek first so that a datagram larger than the buffer is not cut.
    ssize_t size =
        recv(fd.get(), buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return SyscallError("netlinkrib", errno);
    // With MSG_TRUNC the peek returns the datagram's full length even when less was copied: a
    // 40000-byte datagram grows the 32768-byte buffer before the real read. The larger buffer is
    // kept for later rounds.
    if (static_cast<size_t>(size) > buffer.size()) buffer.resize(size);
    // The peek left the datagram queued; this read takes it off, so the next round sees the
    // following one.
    size = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (size < 0) return SyscallError("netlinkrib", errno);
    auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(size);
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      // A reply carries the sequence number of the request (1) and the port id of this socket.
      // Anything else does not belong to this dump and ends it with an error.
      if (header->nlmsg_seq != 1 || header->nlmsg_pid != local.nl_pid) {
        return SyscallError("netlinkrib", EINVAL);
      }
      if (header->nlmsg_type == NLMSG_DONE) return Error();
      if (header->nlmsg_type == NLMSG_ERROR) {
        return SyscallError("netlinkrib", EINVAL);
      }
      on_message(*header);
    }
  }
}

// The attributes of a message whose fixed part is `fixed` bytes long.
template <class F>
void ForEachAttr(const nlmsghdr& header, size_t fixed, F&& f) {
  // Attributes start after the fixed part, rounded up to netlink's 4-byte alignment. For a 16-byte
  // ifinfomsg in a 100-byte message, 100 - (16 + 16) = 68 bytes of attributes remain. Callers
  // check first that the message holds its fixed part.
  auto* attr = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const char*>(NLMSG_DATA(&header)) + NLMSG_ALIGN(fixed));
  int left = static_cast<int>(header.nlmsg_len) -
             static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(fixed)));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    // The data pointer refers to the receive buffer, which the next datagram overwrites, so
    // callbacks must copy what they want to keep.
    f(attr->rta_type, static_cast<const uint8_t*>(RTA_DATA(attr)),
      RTA_PAYLOAD(attr));
  }
}

bool IsTunnelAddress(uint16_t link_type, size_t size) {
  // Tunnels report their endpoint's IP address where others have a
  // hardware address; that is not a hardware address.
  if (size == 4) {
    return link_type == ARPHRD_TUNNEL || link_type == ARPHRD_IPGRE ||
           link_type == ARPHRD_SIT;
  }
  if (size == 16) {
    return link_type == ARPHRD_TUNNEL6 || link_type == ARPHRD_IP6GRE;
  }
  return false;
}

std::string Dotted(const std::array<uint8_t, 4>& b) {
  return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

std::string RouteError(const Error& e) { return "route ip+net: " + e.text(); }

void PrintToStdout(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed at once, as standard output is buffered in blocks when it is not a terminal.
  std::fflush(stdout);
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  std::vector<NetInterface> interfaces;
  Error e = NetlinkDump(RTM_GETLINK, [&](const nlmsghdr& header) {
    // The length check comes before the cast below, so that the fixed part is read only from a
    // message that contains it.
    if (header.nlmsg_type != RTM_NEWLINK ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
      return;
    }
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
    NetInterface link;
    link.index = info->ifi_index;
    ForEachAttr(header, sizeof(ifinfomsg),
                [&](uint16_t type, const uint8_t* data, size_t size) {
                  if (type == IFLA_IFNAME && size > 0) {
                    // The kernel sends the name with its terminating zero. strnlen leaves that out
                    // and stays within the attribute even if the zero is absent.
                    link.name.assign(
                        reinterpret_cast<const char*>(data),
                        strnlen(reinterpret_cast<const char*>(data), size));
                  } else if (type == IFLA_ADDRESS &&
                             !IsTunnelAddress(info->ifi_type, size) &&
                             std::any_of(data, data + size,
                                         [](uint8_t b) { return b != 0; })) {
                    link.hardware_addr.assign(data, data + size);
                  }
                });
    interfaces.push_back(std::move(link));
  });
  // A failed dump discards the links gathered so far; callers get a full list or an error.
  if (e) return Error(RouteError(e));
  return interfaces;
}

Result<std::vector<NetAddr>> ListInterfaceAddrs(std::optional<int> index) {
  std::vector<NetAddr> addrs;
  Error e = NetlinkDump(RTM_GETADDR, [&](const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWADDR ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      return;
    }
    auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
    // The request does not name an interface, so the kernel sends the addresses of all of them and
    // the choice is made here.
    if (index && static_cast<int>(info->ifa_index) != *index) return;
    size_t want = info->ifa_family == AF_INET    ? 4
                  : info->ifa_family == AF_INET6 ? 16
                                                 : 0;
    if (want == 0) return;
    // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
    bool has_local = false;
    ForEachAttr(header, sizeof(ifaddrmsg),
                [&](uint16_t type, const uint8_t*, size_t) {
                  has_local |= type == IFA_LOCAL;
                });
    std::optional<NetAddr> found;
    ForEachAttr(header, sizeof(ifaddrmsg),
                [&](uint16_t type, const uint8_t* data, size_t size) {
                  if (found || (has_local && type == IFA_ADDRESS)) return;
                  if (type != IFA_ADDRESS && type != IFA_LOCAL) return;
                  // Guards the copy of `want` bytes below against a short attribute.
                  if (size < want) return;
                  found = NetAddr{static_cast<int>(info->ifa_index),
                                  std::vector<uint8_t>(data, data + want)};
                });
    if (found) addrs.push_back(std::move(*found));
  });
  if (e) return Error(RouteError(e));
  return addrs;
}

std::string FormatHardwareAddr(std::span<const uint8_t> addr) {
  return HexEncode(
      std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()),
      false, ':');
}

std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 &&
      std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::string ClassfulMask(const std::array<uint8_t, 4>& ip) {
  if (ip[0] < 0x80) return "255.0.0.0";
  if (ip[0] < 0xC0) return "255.255.0.0";
  return "255.255.255.0";
}

Result<std::string> ParseDefaultGateway(std::string_view route_table) {
  std::istringstream lines{std::string(route_table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    // Columns are taken by position and the rest of the line is ignored. A line with fewer than
    // four is skipped, not treated as an error.
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    if (destination != "00000000") continue;
    auto hex = [](const std::string& text, uint32_t& value) {
      auto [end, ec] =
          std::from_chars(text.data(), text.data() + text.size(), value, 16);
      // The whole field must be hexadecimal: from_chars alone would accept "00zz" as 0 and stop at
      // the first bad character.
      return ec == std::errc() && end == text.data() + text.size();
    };
    uint32_t flag_bits = 0, address = 0;
    // Flags 0003 include the gateway bit 0x2. A default route with 0001 goes straight out of an
    // interface and has no gateway to report.
    if (!hex(flags, flag_bits) || !(flag_bits & RTF_GATEWAY)) continue;
    if (gateway.size() != 8 || !hex(gateway, address)) continue;
    // The kernel prints the address as a host-order integer of its
    // network-order bytes, so the bytes in memory are already in order.
    std::array<uint8_t, 4> bytes;
    // On a little-endian machine "0101A8C0" parses to 0x0101A8C0, which lies in memory as C0 A8 01
    // 01 and gives 192.168.1.1.
    std::memcpy(bytes.data(), &address, 4);
    return Dotted(bytes);
  }
  return Error("no gateway found");
}

Result<std::string> GetDefaultGateway() {
  std::ifstream file("/proc/net/route");
  if (!file) {
    return Error(Sprintf("open /proc/net/route: %s", ErrnoText(errno)));
  }
  std::stringstream text;
  text << file.rdbuf();
  return ParseDefaultGateway(text.str());
}

std::vector<std::string> GetMacAddrs(std::optional<std::string_view> name) {
  std::vector<std::string> result;
  Result<std::vector<NetInterface>> interfaces = ListInterfaces();
  if (!interfaces.ok()) {
    PrintToStdout(
        Sprintf("fail to get net interfaces: %v", interfaces.error()));
    return result;
  }
  for (const NetInterface& link : *interfaces) {
    if (link.hardware_addr.empty()) continue;
    if (name && link.name != *name) continue;
    std::string mac = FormatHardwareAddr(link.hardware_addr);
    // Links can share a hardware address, as a VLAN does with its parent. The linear search keeps
    // the first occurrence and the interface order.
    if (std::find(result.begin(), result.end(), mac) == result.end()) {
      result.push_back(std::move(mac));
    }
  }
  return result;
}

std::vector<std::string> GetIPs() {
  std::vector<std::string> result;
  // Every address must belong to a listed interface, as the kernel's two
  // tables are read one after the other.
  Result<std::vector<NetAddr>> addrs = ListInterfaceAddrs();
  // The links are read only if the addresses were. Otherwise an empty list stands in, and the
  // error reported below is the one from the addresses.
  Result<std::vector<NetInterface>> interfaces =
      addrs.ok()
          ? ListInterfaces()
          : Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
  Error e = !addrs.ok() ? addrs.error() : interfaces.error();
  if (!e) {
    for (const NetAddr& addr : *addrs) {
      bool known = std::any_of(
          interfaces->begin(), interfaces->end(),
          [&](const NetInterface& link) { return link.index == addr.index; });
      if (!known) {
        // One address without a listed link makes the whole call fail, even if the others match.
        e = Error("route ip+net: no such network interface");
        break;
      }
    }
  }
  if (e) {
    PrintToStdout(Sprintf("fail to get net interface addrs: %v", e));
    return result;
  }
  for (const NetAddr& addr : *addrs) {
    std::optional<std::array<uint8_t, 4>> v4 = To4(addr.ip);
    if (v4 && (*v4)[0] != 127) result.push_back(Dotted(*v4));
  }
  return result;
}

NetworkInfo GetNetworkInfo() {
  NetworkInfo info;
  std::vector<std::string> ips = GetIPs();
  // Without an address the other fields are not even looked up. Later failures return what has
  // been filled in up to that point.
  if (ips.empty()) return info;
  info.ip = ips.front();
  Result<std::vector<NetInterface>> interfaces = ListInterfaces();
  if (!interfaces.ok()) {
    LogError("localAddresses: %+v\n", interfaces.error());
    return info;
  }
  for (const NetInterface& link : *interfaces) {
    if (link.name == "eth0" && !link.hardware_addr.empty()) {
      info.mac = FormatHardwareAddr(link.hardware_addr);
    }
    Result<std::vector<NetAddr>> addrs = ListInterfaceAddrs(link.index);
    if (!addrs.ok()) {
      LogError("localAddresses: %+v\n", addrs.error());
      // A failed address dump costs only this link's part of the mask search; the remaining links
      // and the gateway are still read.
      continue;
    }
    for (const NetAddr& addr : *addrs) {
      if (std::optional<std::array<uint8_t, 4>> v4 = To4(addr.ip)) {
        info.mask = ClassfulMask(*v4);
      }
    }
  }
  Result<std::string> gateway = GetDefaultGateway();
  if (!gateway.ok()) {
    LogError("localAddresses: %+v\n", gateway.error());
    return info;
  }
  info.gateway = *gateway;
  return info;
}

}  // namespace hallorn
