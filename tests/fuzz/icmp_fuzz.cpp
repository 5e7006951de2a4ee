// Feeds arbitrary datagrams to the echo-reply reader, as IPv4 and as ICMPv6
// raw sockets deliver them, and checks its verdict against a plain reading
// of the formats; an accepted reply rebuilt from its fields reads back the
// same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/icmp.hpp"

namespace {

using hallorn::IpFamily;

void Check(bool ok) {
  if (!ok) abort();
}

uint16_t ReferenceSum(std::string_view m) {
  uint64_t sum = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    sum += static_cast<uint64_t>(static_cast<uint8_t>(m[i])) << (i % 2 ? 0 : 8);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The ICMP message a well-formed IPv4 datagram carries, or "no".
bool Ipv4Message(std::string_view p, std::string_view& message) {
  if (p.size() < 20) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  size_t header = (b(0) & 15u) * 4;
  size_t total = size_t{b(2)} << 8 | b(3);
  if (b(0) >> 4 != 4 || header < 20 || b(9) != 1 || total < header ||
      total > p.size()) {
    return false;
  }
  message = p.substr(header, total - header);
  return true;
}

void CheckFamily(IpFamily family, std::string_view packet) {
  auto reply = hallorn::ParseEchoReply(family, packet);
  std::string_view m = packet;
  bool expected = family == IpFamily::kV4 ? Ipv4Message(packet, m) : true;
  uint8_t type = family == IpFamily::kV4 ? 0 : 129;
  expected = expected && m.size() >= 8 && static_cast<uint8_t>(m[0]) == type &&
             m[1] == 0 && (family == IpFamily::kV6 || ReferenceSum(m) == 0);
  Check(reply.has_value() == expected);
  if (!reply) return;
  auto be = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(m[i]) << 8 |
                                 static_cast<uint8_t>(m[i + 1]));
  };
  Check(reply->id == be(4) && reply->seq == be(6) &&
        reply->length == m.size() && reply->payload == m.substr(8));
  Check(reply->payload.data() == m.data() + 8);

  // The request with the same fields, answered, reads back the same.
  std::string answer =
      hallorn::BuildEchoRequest(family, reply->id, reply->seq, reply->payload);
  Check(answer.size() == m.size());
  answer[0] = static_cast<char>(type);
  if (family == IpFamily::kV4) {
    answer[2] = answer[3] = 0;
    uint16_t sum = hallorn::InternetChecksum(answer);
    Check(sum == ReferenceSum(answer));
    answer[2] = static_cast<char>(sum >> 8);
    answer[3] = static_cast<char>(sum & 0xFF);
    // Ones' complement has two zeros: a sender may write 0xFFFF where the
    // sum gives 0x0000.
    Check(answer.substr(4) == m.substr(4) &&
          (answer.substr(0, 4) == m.substr(0, 4) ||
           (sum == 0 && m.substr(2, 2) == "\xFF\xFF")));
    // Behind the same IP header, whose total length ends at the message.
    answer.insert(0, packet.substr(0, m.data() - packet.data()));
  }
  auto again = hallorn::ParseEchoReply(family, answer);
  Check(again && again->id == reply->id && again->seq == reply->seq &&
        again->payload == reply->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view packet(reinterpret_cast<const char*>(data), size);
  CheckFamily(IpFamily::kV4, packet);
  CheckFamily(IpFamily::kV6, packet);
  return 0;
}
