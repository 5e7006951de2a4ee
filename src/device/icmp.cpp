/*
 * Turns echo requests into bytes and raw-socket datagrams back into echo replies. Building lays
 * out the header, appends the payload and then fills in the IPv4 checksum. Parsing strips the IPv4
 * header first, so that both address families share the same checks on the message. Input that
 * fails a check yields an empty optional.
 */
#include "device/icmp.hpp"

namespace hallorn {

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr uint8_t kProtocolIcmp = 1;

uint16_t Be16(std::string_view data, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) << 8 |
                               static_cast<uint8_t>(data[at + 1]));
}

void PutBe16(std::string& data, size_t at, uint16_t value) {
  data[at] = static_cast<char>(value >> 8);
  data[at + 1] = static_cast<char>(value & 0xFF);
}

// The ICMP message inside an IPv4 datagram, or nothing when the header does
// not hold together.
std::optional<std::string_view> Ipv4Payload(std::string_view packet) {
  if (packet.size() < kIpv4MinHeader) return std::nullopt;
  auto first = static_cast<uint8_t>(packet[0]);
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and a
  // larger count skips the IP options too.
  size_t header = size_t{first & 0x0Fu} * 4;
  if ((first >> 4) != 4 || header < kIpv4MinHeader || header > packet.size()) {
    return std::nullopt;
  }
  if (static_cast<uint8_t>(packet[9]) != kProtocolIcmp) return std::nullopt;
  size_t total = Be16(packet, 2);
  if (total < header || total > packet.size()) return std::nullopt;
  // Cutting at the datagram's own total length drops trailing bytes, which would otherwise count
  // towards the checksum and the payload.
  return packet.substr(header, total - header);
}

}  // namespace

uint16_t InternetChecksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  // Writing the bound as `i + 1 < size` keeps empty input from wrapping around. The bytes 01 02 03
  // sum to 0x0102 + 0x0300 = 0x0402, which gives 0xFBFD.
  for (; i + 1 < data.size(); i += 2) sum += Be16(data, i);
  if (i < data.size())
    sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::string BuildEchoRequest(IpFamily family, uint16_t id, uint16_t seq,
                             std::string_view payload) {
  std::string message(kIcmpEchoHeaderSize, '\0');
  message[0] = static_cast<char>(family == IpFamily::kV4 ? kIcmpEchoRequest
                                                         : kIcmpV6EchoRequest);
  PutBe16(message, 4, id);
  PutBe16(message, 6, seq);
  message.append(payload);
  // Must come after the payload is appended and while bytes 2 and 3 are still zero, since the sum
  // covers both.
  if (family == IpFamily::kV4) PutBe16(message, 2, InternetChecksum(message));
  return message;
}

std::optional<EchoReply> ParseEchoReply(IpFamily family,
                                        std::string_view packet) {
  std::string_view message = packet;
  if (family == IpFamily::kV4) {
    auto inner = Ipv4Payload(packet);
    if (!inner) return std::nullopt;
    message = *inner;
  }
  if (message.size() < kIcmpEchoHeaderSize) return std::nullopt;
  uint8_t want = family == IpFamily::kV4 ? kIcmpEchoReply : kIcmpV6EchoReply;
  if (static_cast<uint8_t>(message[0]) != want || message[1] != 0) {
    return std::nullopt;
  }
  if (family == IpFamily::kV4 && InternetChecksum(message) != 0) {
    return std::nullopt;
  }
  EchoReply reply;
  reply.id = Be16(message, 4);
  reply.seq = Be16(message, 6);
  reply.length = message.size();
  reply.payload = message.substr(kIcmpEchoHeaderSize);
  return reply;
}

}  // namespace hallorn
