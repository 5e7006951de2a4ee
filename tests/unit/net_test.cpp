/*
 * Checks how interface addresses, masks and the default gateway are read and formatted. The first
 * tests feed fixed bytes and route tables to single functions, and one reads the interfaces of the
 * machine it runs on. The NetNamespace tests lay out interfaces in a fresh network namespace, run
 * the probe program there and compare its whole output; they skip unless CanUnshare succeeds.
 */
#include "device/net.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/exec.hpp"
#include "support/emulation.hpp"

namespace hallorn {
namespace {

TEST(Net, FormatHardwareAddr) {
  EXPECT_EQ(FormatHardwareAddr(
                std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
            "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(FormatHardwareAddr(std::vector<uint8_t>{0xff, 0x0A}), "ff:0a");
}

// A 16-byte address counts as mapped only with ten zero bytes and then ff ff before the last four.
// ::1 lacks the ff ff, and the last case has them in place behind a prefix that is not zero.
TEST(Net, To4TakesIpv4AndMappedIpv6Only) {
  using V = std::vector<uint8_t>;
  using A = std::array<uint8_t, 4>;
  EXPECT_EQ(To4(V{10, 1, 2, 3}), (A{10, 1, 2, 3}));
  EXPECT_EQ(To4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}),
            (A{192, 168, 1, 2}));
  EXPECT_EQ(To4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
            std::nullopt);  // ::1
  EXPECT_EQ(
      To4(V{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}),
      std::nullopt);
}

// The mask follows from the first byte alone, and the cases sit on both sides of each class limit.
// 224 and above, beyond class C, still get the class C mask.
TEST(Net, ClassfulMask) {
  struct {
    uint8_t first;
    const char* mask;
  } cases[] = {
      {0, "255.0.0.0"},       {10, "255.0.0.0"},      {127, "255.0.0.0"},
      {128, "255.255.0.0"},   {191, "255.255.0.0"},   {192, "255.255.255.0"},
      {223, "255.255.255.0"}, {224, "255.255.255.0"}, {255, "255.255.255.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClassfulMask({c.first, 1, 2, 3}), c.mask) << int(c.first);
  }
}

// /proc/net/route prints each address as the host-order integer of its
// network-order bytes.
std::string RouteHex(std::array<uint8_t, 4> ip) {
  uint32_t v;
  std::memcpy(&v, ip.data(), 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(Net, ParseDefaultGateway) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
      "\tWindow\tIRTT                                                       \n";
  auto row = [](std::string iface, std::string dest, std::string gw,
                std::string flags) {
    return iface + "\t" + dest + "\t" + gw + "\t" + flags +
           "\t0\t0\t0\t00000000\t0\t0\t0                    \n";
  };
  std::string gw1 = RouteHex({192, 168, 1, 254});
  std::string gw2 = RouteHex({10, 0, 0, 1});
  // The first default route with a gateway wins, here eth0 before eth1. Rows that do not parse are
  // skipped, and an empty table gives the same error as one without a gateway.
  struct Case {
    std::string table;
    std::string gateway;  // empty: an error
  } cases[] = {
      {header + row("eth0", "0001A8C0", "00000000", "0001") +
           row("eth0", "00000000", gw1, "0003") +
           row("eth1", "00000000", gw2, "0003"),
       "192.168.1.254"},
      // A default route straight onto a link (PPP) has no gateway.
      {header + row("ppp0", "00000000", "00000000", "0001") +
           row("eth0", "00000000", gw2, "0003"),
       "10.0.0.1"},
      {header + "garbage\n" + row("eth0", "00000000", gw2, "0003"), "10.0.0.1"},
      // A gateway on a route that is not the default one.
      {header + row("eth0", "0000000A", gw1, "0003"), ""},
      {header + row("ppp0", "00000000", "00000000", "0001"), ""},
      {header, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ParseDefaultGateway(c.table);
    if (c.gateway.empty()) {
      ASSERT_FALSE(r.ok()) << c.table;
      EXPECT_EQ(r.error().text(), "no gateway found");
    } else {
      ASSERT_TRUE(r.ok()) << c.table;
      EXPECT_EQ(*r, c.gateway);
    }
  }
}

TEST(Net, ReadersSeeTheLoopback) {
  Result<std::vector<NetInterface>> links = ListInterfaces();
  ASSERT_TRUE(links.ok()) << links.error().text();
  bool lo = false;
  for (const NetInterface& link : *links) {
    if (link.name == "lo") {
      lo = true;
      // The kernel reports an all-zero address for lo, which has to come out as no address.
      EXPECT_TRUE(link.hardware_addr.empty());
    }
  }
  EXPECT_TRUE(lo);
  for (const std::string& ip : GetIPs()) EXPECT_NE(ip.rfind("127.", 0), 0u);
}

struct ProbeResult {
  std::string out;
  std::string log;
};

// Runs net_probe in a fresh network namespace after `setup` (shell
// commands). Needs root; skips otherwise.
ProbeResult RunProbe(const std::string& setup) {
  // sh -e stops at the first setup command that fails, so the probe never runs on half a layout.
  // The namespace goes away with its last process, which makes a clean-up needless.
  CmdResult r = ExecCmdSync(
      "unshare", {"--net", "sh", "-ec",
                  setup + "\nexec " + testing_support::TestEmulator() + " " +
                      NET_PROBE_PATH});
  return {r.error ? "" : r.out, r.err};
}

// Tries the call as well, since root in a container may not be allowed to unshare.
bool CanUnshare() {
  return geteuid() == 0 && !ExecCmdSync("unshare", {"--net", "true"}).error;
}

TEST(NetNamespace, Eth0WithClassAAddressAndDefaultRoute) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare --net";
  ProbeResult r = RunProbe(R"(
ip link set lo up
ip link add eth0 type bridge
ip link set eth0 address 02:11:22:33:44:55
ip addr add 10.1.2.3/24 dev eth0
ip link set eth0 up
ip route add default via 10.1.2.1 dev eth0 onlink
)");
  EXPECT_EQ(r.out,
            "macs=02:11:22:33:44:55\n"
            "macs_eth0=02:11:22:33:44:55\n"
            "macs_nosuch=\n"
            "ips=10.1.2.3\n"
            "info=02:11:22:33:44:55,10.1.2.3,255.0.0.0,10.1.2.1\n")
      << r.log;
}

TEST(NetNamespace, InterfaceOrderDuplicatesAndLastMask) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare --net";
  // br0's second address is added last, yet eth0 comes later in interface
  // order, so eth0's class C address gives the mask. br2 repeats br0's
  // hardware address and has only IPv6.
  ProbeResult r = RunProbe(R"(
ip link set lo up
ip link add br0 type bridge
ip link set br0 address 02:00:00:00:00:0a
ip link add eth0 type bridge
ip link set eth0 address 02:00:00:00:00:0b
ip link add br2 type bridge
ip link set br2 address 02:00:00:00:00:0a
ip addr add 172.16.0.9/16 dev br0
ip addr add 192.168.7.7/24 dev eth0
ip addr add 2001:db8::1/64 dev br2
ip addr add 10.9.9.9/8 dev br0
)");
  // The info line mixes interfaces: the hardware address and the mask belong to eth0, while the IP
  // is the first in the list, from br0. The gateway is empty as there is no default route.
  EXPECT_EQ(r.out,
            "macs=02:00:00:00:00:0a,02:00:00:00:00:0b\n"
            "macs_eth0=02:00:00:00:00:0b\n"
            "macs_nosuch=\n"
            "ips=172.16.0.9,10.9.9.9,192.168.7.7\n"
            "info=02:00:00:00:00:0b,172.16.0.9,255.255.255.0,\n")
      << r.log;
  EXPECT_NE(
      r.log.find("level=error msg=\"localAddresses: no gateway found\\n\""),
      std::string::npos)
      << r.log;
}

TEST(NetNamespace, NothingWithoutAnIpv4AddressBesidesLoopback) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare --net";
  ProbeResult r = RunProbe(R"(
ip link set lo up
ip link add eth0 type bridge
ip link set eth0 address 02:11:22:33:44:55
ip link set eth0 up
)");
  // Without an IPv4 address even the hardware address is left out of the info line, though macs
  // lists it.
  EXPECT_EQ(r.out,
            "macs=02:11:22:33:44:55\n"
            "macs_eth0=02:11:22:33:44:55\n"
            "macs_nosuch=\n"
            "ips=\n"
            "info=,,,\n")
      << r.log;
  // No default route exists here either, yet that is not logged when there is no address.
  EXPECT_EQ(r.log.find("localAddresses"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace hallorn
