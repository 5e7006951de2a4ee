// The volume-control packet of the broadcast channel: 17 bytes, big-endian,
// sent by a volume controller to a multicast group.
//
// Thread-safety: everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace hallorn::broadcast {

inline constexpr size_t kPacketSize = 17;
inline constexpr uint16_t kPacketHeader = 0xAA55;
inline constexpr uint16_t kPacketTail = 0x55AA;

// Command codes of CommandType.
enum CommandType : uint8_t {
  kHeartbeat = 0,
  kTemporaryRaise = 1,
  kTemporaryLower = 2,
  kMute = 3,
  kUnmute = 4,
  kFixedVolume = 5,
  kPermanentRaise = 6,
  kPermanentLower = 7,
};

// The decoded packet; fields in wire order and width.
struct VolumeControlPacket {
  uint16_t header = 0;
  uint32_t message_id = 0;
  uint8_t command_type = 0;
  uint16_t value = 0;  // volume or step in percent
  uint8_t reserve1 = 0;
  uint8_t reserve2 = 0;
  uint8_t reserve3 = 0;
  uint8_t reserve4 = 0;
  uint16_t crc = 0;  // CRC-16/CCITT-FALSE of bytes 0 to 12
  uint16_t tail = 0;

  bool operator==(const VolumeControlPacket&) const = default;
};

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR.
uint16_t Crc16CcittFalse(std::span<const uint8_t> data);

// Decodes and checks one datagram. `last_message_id` is the number of the
// packet the listener accepted last; a repeat of it is refused. Errors:
// "data too short", "invalid header or tail", "MessageID is same",
// "crc mismatch: got 0x%04X, expected 0x%04X". Bytes after the 17th are
// ignored.
Result<VolumeControlPacket> ParseVolumeControlPacket(
    std::span<const uint8_t> data, uint32_t last_message_id);

// The 17 wire bytes of a packet with its CRC computed (for senders and
// tests).
std::string EncodeVolumeControlPacket(uint32_t message_id, uint8_t command_type,
                                      uint16_t value);

// %v and %+v: the fields in order, with their wire names for %+v.
void AppendValue(std::string& out, const VolumeControlPacket& p, char verb,
                 bool plus);

}  // namespace hallorn::broadcast
