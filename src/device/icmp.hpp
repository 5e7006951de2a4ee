// ICMP echo messages (RFC 792 for IPv4, RFC 4443 for IPv6): building echo
// requests and reading echo replies as raw sockets deliver them. Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hallorn {

enum class IpFamily { kV4, kV6 };

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpV6EchoRequest = 128;
inline constexpr uint8_t kIcmpV6EchoReply = 129;
inline constexpr size_t kIcmpEchoHeaderSize = 8;

// The Internet checksum (RFC 1071) of `data`: the ones' complement of the
// ones' complement sum of its 16-bit big-endian words, an odd last byte
// padded with zero. A message that carries its checksum sums to 0.
uint16_t InternetChecksum(std::string_view data);

// An echo request: type, code 0, checksum, identifier, sequence number (both
// big-endian), payload. The ICMPv6 checksum is left 0: it covers a
// pseudo-header with the source address, which only the kernel knows, and
// the kernel fills it in on raw ICMPv6 sockets.
std::string BuildEchoRequest(IpFamily family, uint16_t id, uint16_t seq,
                             std::string_view payload);

struct EchoReply {
  uint16_t id = 0;
  uint16_t seq = 0;
  // Bytes of the ICMP message (header and payload, no IP header).
  size_t length = 0;
  std::string_view payload;  // points into the parsed packet
};

// Reads one datagram from a raw socket: an IPv4 one starts with its IP
// header (which is checked and skipped), an ICMPv6 one with the message
// itself. Gives nothing for anything but a well-formed echo reply (an
// echo request the device sent or answered itself, an error message, a bad
// IPv4 checksum, a truncated packet). The kernel has checked ICMPv6
// checksums before raw sockets see them; the IPv4 one is checked here.
std::optional<EchoReply> ParseEchoReply(IpFamily family,
                                        std::string_view packet);

}  // namespace hallorn
