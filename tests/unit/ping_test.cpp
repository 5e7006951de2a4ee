/*
 * Checks ping from single bytes up to live runs on loopback. The packet tests need no network:
 * helpers build IPv4 headers and turn requests into replies, which the parser must accept or
 * refuse. IPv4 packets reach the parser with their IP header, IPv6 ones start at the ICMP message.
 * Further tables fix the duration and report texts. The live runs need a raw socket and skip
 * themselves when the system refuses one.
 */
#include "api/ping.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/duration.hpp"
#include "device/echo.hpp"
#include "device/icmp.hpp"

namespace hallorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Takes ints so that values above 0x7f need no cast at each call. Bytes are appended one by one,
// so zeros inside the list are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// An IPv4 header (checksum left 0: receivers of raw sockets do not check
// it) with `options` words of options, before `message`.
std::string Ipv4(std::string_view message, int options = 0, int protocol = 1) {
  // The first header byte holds the version (4) and the header length in 4-byte words: two words
  // of options give 28 bytes, 7 words, 0x47. That length has four bits, so `options` must not
  // exceed 10. The total length goes in high byte first.
  size_t header = 20 + 4 * options;
  size_t total = header + message.size();
  std::string out = Bytes({0x40 | static_cast<int>(header / 4),
                           0,
                           static_cast<int>(total >> 8),
                           static_cast<int>(total & 0xFF),
                           0,
                           0,
                           0x40,
                           0,
                           64,
                           protocol,
                           0,
                           0,
                           127,
                           0,
                           0,
                           1,
                           127,
                           0,
                           0,
                           1});
  // Option byte 1 is "no operation", so the filler is valid at any length.
  out.append(4 * options, '\1');
  return out.append(message);
}

// `request` turned into the reply a host sends back.
std::string ReplyTo(std::string request, IpFamily family) {
  // Only the type and the checksum change. Identifier, sequence number and payload come back as
  // sent, which is how a reply is matched to its request.
  request[0] = static_cast<char>(family == IpFamily::kV4 ? kIcmpEchoReply
                                                         : kIcmpV6EchoReply);
  // The sum covers its own field, so the field must be 0 before it is computed. For IPv6 it stays
  // 0.
  request[2] = request[3] = 0;
  if (family == IpFamily::kV4) {
    uint16_t sum = InternetChecksum(request);
    request[2] = static_cast<char>(sum >> 8);
    request[3] = static_cast<char>(sum & 0xFF);
  }
  return request;
}

// Worked out: 0001 + f203 + f4f5 + f6f7 = 2ddf0, the carry is added back to give ddf2, and its
// complement is 220d.
TEST(Icmp, ChecksumOfRfc1071Example) {
  EXPECT_EQ(
      InternetChecksum(Bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})),
      0x220d);
  // An odd last byte counts as the high half of a word.
  EXPECT_EQ(InternetChecksum(Bytes({0x00, 0x01, 0xf2})), 0x0dfe);
  // Nothing to add leaves 0, whose complement is ffff.
  EXPECT_EQ(InternetChecksum(""), 0xffff);
}

TEST(Icmp, EchoRequestBytes) {
  // Type 8, code 0, checksum, identifier and sequence number, each high byte first. The words add
  // up to 1acca, folded accb, complement 5334.
  EXPECT_EQ(BuildEchoRequest(IpFamily::kV4, 0x1234, 0x0102, "abcdefgh"),
            Bytes({8, 0, 0x53, 0x34, 0x12, 0x34, 0x01, 0x02}) + "abcdefgh");
  // The receiver's check: summing a message together with its correct checksum gives 0. The large
  // numbers force carries, and the payload has an odd length.
  EXPECT_EQ(
      InternetChecksum(BuildEchoRequest(IpFamily::kV4, 0xffff, 0xfffe, "odd")),
      0);
  // The kernel sums ICMPv6 with the addresses it chooses.
  EXPECT_EQ(BuildEchoRequest(IpFamily::kV6, 0x1234, 3, "xy"),
            Bytes({128, 0, 0, 0, 0x12, 0x34, 0, 3}) + "xy");
}

// Starts from one good reply per family and alters it, so that each refused packet shows a check
// the parser has to make.
TEST(Icmp, ParsesOnlyWellFormedEchoReplies) {
  const std::string v4 = ReplyTo(
      BuildEchoRequest(IpFamily::kV4, 0xbeef, 2, "payload!"), IpFamily::kV4);
  const std::string v6 = ReplyTo(
      BuildEchoRequest(IpFamily::kV6, 0xbeef, 2, "payload!"), IpFamily::kV6);
  // Byte 8 is the first after the ICMP header. One flipped payload bit makes the stored checksum
  // wrong.
  std::string bad_sum = v4;
  bad_sum[8] ^= 1;
  // The header claims 37 bytes where the packet has 20 + 16 = 36.
  std::string lying_length = Ipv4(v4);
  lying_length[3] = static_cast<char>(lying_length[3] + 1);
  std::string version6 = Ipv4(v4);
  version6[0] = 0x65;
  // Version 4 with a header length of 4 words, 16 bytes, less than the fixed part of 20.
  std::string short_header = Ipv4(v4);
  short_header[0] = 0x44;
  std::string error_with_echo =
      Bytes({3, 1, 0, 0, 0, 0, 0, 0}) +
      Ipv4(BuildEchoRequest(IpFamily::kV4, 0xbeef, 2, "payload!"));
  struct Case {
    const char* name;
    IpFamily family;
    std::string packet;
    bool ok;
  } cases[] = {
      {"v4 reply", IpFamily::kV4, Ipv4(v4), true},
      {"v4 reply after IP options", IpFamily::kV4, Ipv4(v4, 2), true},
      {"v4 padding past the total length", IpFamily::kV4, Ipv4(v4) + "pad",
       true},
      {"v4 request seen on loopback", IpFamily::kV4,
       Ipv4(BuildEchoRequest(IpFamily::kV4, 0xbeef, 2, "payload!")), false},
      {"v4 bad checksum", IpFamily::kV4, Ipv4(bad_sum), false},
      {"v4 total length past the end", IpFamily::kV4, lying_length, false},
      {"v4 cut header", IpFamily::kV4, Ipv4(v4).substr(0, 19), false},
      {"v4 header version 6", IpFamily::kV4, version6, false},
      {"v4 header length below 20", IpFamily::kV4, short_header, false},
      {"v4 UDP", IpFamily::kV4, Ipv4(v4, 0, 17), false},
      {"v4 message without IP header", IpFamily::kV4, v4, false},
      {"v4 unreachable quoting a request", IpFamily::kV4,
       Ipv4(ReplyTo(error_with_echo, IpFamily::kV4)), false},
      {"v4 cut message", IpFamily::kV4, Ipv4(v4.substr(0, 7)), false},
      {"v6 reply", IpFamily::kV6, v6, true},
      {"v6 request seen on loopback", IpFamily::kV6,
       BuildEchoRequest(IpFamily::kV6, 0xbeef, 2, "payload!"), false},
      {"v6 reply with a code", IpFamily::kV6,
       v6.substr(0, 1) + '\1' + v6.substr(2), false},
      {"v6 cut message", IpFamily::kV6, v6.substr(0, 7), false},
      {"v6 reading a v4 reply", IpFamily::kV6, Ipv4(v4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ParseEchoReply(c.family, c.packet);
    ASSERT_EQ(reply.has_value(), c.ok);
    // A packet that was rightly refused has no fields to compare.
    if (!reply) continue;
    EXPECT_EQ(reply->id, 0xbeef);
    EXPECT_EQ(reply->seq, 2);
    // Counts the ICMP message alone: 8 bytes of header and 8 of payload. IP header, options and
    // trailing padding stay out, so all accepted cases give 16.
    EXPECT_EQ(reply->length, 16u);
    EXPECT_EQ(reply->payload, "payload!");
  }
}

// The unit is the largest that leaves at least 1 before the point, and trailing zeros go:
// 1'520'000 ns is "1.52ms". Seconds are the largest unit here, so 75.5 s is not split into
// minutes. The sign does not affect the choice.
TEST(DurationText, GoForms) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {980'000, "980\u00b5s"},
      {41'234, "41.234\u00b5s"},
      {1'520'000, "1.52ms"},
      {1'000'001, "1.000001ms"},
      {123'456'789, "123.456789ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {8'000'000'000, "8s"},
      {75'500'000'000, "75.5s"},
      {-1'500, "-1.5\u00b5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(PingText, Lines) {
  EXPECT_EQ(api::PingFirstLine("localhost", "127.0.0.1"),
            "PING localhost (127.0.0.1):");
  EXPECT_EQ(api::PingReplyLine({16, "::1", 2, 41234ns}),
            "16 bytes from ::1: icmp_seq=2 time=41.234\u00b5s");
  struct Case {
    // Packets sent, packets received, then the round trips, which need not be sorted: {3ms, 1ms,
    // 2ms} still gives min 1ms and max 3ms.
    EchoStatistics stats;
    const char* counts;
    const char* round_trip;
  } cases[] = {
      {{4, 4, {1ms, 2ms, 3ms, 4ms}},
       "4 packets transmitted, 4 packets received, 0% packet loss",
       "round-trip min/avg/max/stddev = 1ms/2.5ms/4ms/1.118033ms"},
      {{4, 3, {3ms, 1ms, 2ms}},
       "4 packets transmitted, 3 packets received, 25% packet loss",
       "round-trip min/avg/max/stddev = 1ms/2ms/3ms/816.496\u00b5s"},
      {{4, 1, {41234ns}},
       "4 packets transmitted, 1 packets received, 75% packet loss",
       "round-trip min/avg/max/stddev = "
       "41.234\u00b5s/41.234\u00b5s/41.234\u00b5s/0s"},
      {{4, 0, {}},
       "4 packets transmitted, 0 packets received, 100% packet loss",
       "round-trip min/avg/max/stddev = 0s/0s/0s/0s"},
      {{3, 1, {1s}},
       "3 packets transmitted, 1 packets received, 66.66666666666667% packet "
       "loss",
       "round-trip min/avg/max/stddev = 1s/1s/1s/0s"},
      // Round trips near the whole run's limit square past 64 bits.
      {{2, 2, {1ns, 7999999999ns}},
       "2 packets transmitted, 2 packets received, 0% packet loss",
       "round-trip min/avg/max/stddev = 1ns/4s/7.999999999s/"
       "3.999999999s"},
      // The mean of the squares itself past 64 bits.
      {{2, 2, {1ns, 20s}},
       "2 packets transmitted, 2 packets received, 0% packet loss",
       "round-trip min/avg/max/stddev = 1ns/10s/20s/9.999999999s"},
      {{0, 0, {}},
       "0 packets transmitted, 0 packets received, 0% packet loss",
       "round-trip min/avg/max/stddev = 0s/0s/0s/0s"},
  };
  // The deviation divides by the number of replies and is cut, not rounded, to whole nanoseconds.
  // For 1, 2 and 3 ms it is sqrt(2/3) ms = 816496.58 ns, shown as 816.496. With nothing sent the
  // loss reads 0%, so that case must not divide by zero.
  for (const Case& c : cases) {
    auto lines = api::PingStatisticsLines("h", c.stats);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "--- h ping statistics ---");
    EXPECT_EQ(lines[1], c.counts);
    EXPECT_EQ(lines[2], c.round_trip);
  }
}

TEST(ResolveEchoTarget, LiteralsAndNames) {
  EXPECT_EQ(ResolveEchoTarget("127.0.0.1").value(), "127.0.0.1");
  EXPECT_EQ(ResolveEchoTarget("::1").value(), "::1");
  // An IPv4-mapped address is pinged as the IPv4 address it carries.
  EXPECT_EQ(ResolveEchoTarget("::ffff:127.0.0.1").value(), "127.0.0.1");
  // Names prefer an IPv4 address.
  EXPECT_EQ(ResolveEchoTarget("localhost").value(), "127.0.0.1");
  auto none = ResolveEchoTarget("");
  ASSERT_FALSE(none.ok());
  // rfind at position 0 is a test for a prefix. The empty name leaves the gap before the colon,
  // and the reason after it is not compared.
  EXPECT_EQ(none.error().text().rfind("lookup : ", 0), 0u)
      << none.error().text();
}

// Finds out by trying, as the right may come from root or from a capability. Only IPv4 is tried,
// which is all the live tests use.
bool RawSocketsAllowed() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Runs on loopback at once must each count their own four replies only.
TEST(RunEcho, RunsAtOnceCountTheirOwnReplies) {
  if (!RawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  EchoSettings settings;
  settings.interval = 20ms;
  settings.limit = 5s;
  constexpr int kRuns = 3;
  // Filled with an error, so a run that never stored its result fails the check below.
  std::vector<Result<EchoStatistics>> results(kRuns, Error("not run"));
  // Each thread touches only its own index and the outer vectors keep their size, so no lock is
  // needed.
  std::vector<std::vector<EchoResult>> replies(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // `i` is copied because the loop changes it while the thread runs. Everything else is shared
    // by reference and outlives the join.
    threads.emplace_back([&, i] {
      results[i] = RunEcho("127.0.0.1", settings, [&, i](const EchoResult& r) {
        replies[i].push_back(r);
        return true;
      });
    });
  }
  // Must come before the checks: a failed ASSERT returns, and destroying a thread that was not
  // joined ends the whole program.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().text();
    EXPECT_EQ(results[i]->sent, 4);
    EXPECT_EQ(results[i]->received, 4);
    ASSERT_EQ(replies[i].size(), 4u);
    for (int seq = 0; seq < 4; ++seq) {
      EXPECT_EQ(replies[i][seq].seq, seq);
      EXPECT_EQ(replies[i][seq].bytes, 16u);
      EXPECT_EQ(replies[i][seq].from, "127.0.0.1");
      EXPECT_GT(replies[i][seq].rtt, 0ns);
      // Index and sequence number agree only because no reply is missing.
      EXPECT_EQ(results[i]->rtts[seq], replies[i][seq].rtt);
    }
  }
}

// A callback that returns false ends the run as an error, not with partial statistics, and is not
// called again after the first reply.
TEST(RunEcho, ReaderGoneEndsTheRun) {
  if (!RawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  EchoSettings settings;
  settings.interval = 20ms;
  int seen = 0;
  auto result = RunEcho("127.0.0.1", settings, [&](const EchoResult&) {
    ++seen;
    return false;
  });
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace hallorn
