/*
 * Converts volume-control packets between wire bytes and a struct. Parsing reads the big-endian
 * fields at fixed offsets, then tests them in a set order and returns at the first failure;
 * encoding writes the same offsets, with the CRC computed once the fields it covers are in place.
 * Both directions share one table-driven CRC, so the layout and the checked range must change in
 * both together.
 */
#include "broadcast/packet.hpp"

#include <array>
#include <cstdio>

#include "common/format.hpp"

namespace hallorn::broadcast {

namespace {

// Entry i is the CRC register after byte i, placed in the high half, has been shifted out bit by
// bit. For i = 1 the register starts at 0x0100 and reaches 0x8000 after seven shifts; the eighth
// drops the top bit and XORs in the polynomial, giving 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

uint16_t Crc16CcittFalse(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[(crc >> 8) ^ b]);
  }
  return crc;
}

Result<VolumeControlPacket> ParseVolumeControlPacket(
    std::span<const uint8_t> data, uint32_t last_message_id) {
  if (data.size() < kPacketSize) return Error("data too short");
  const uint8_t* d = data.data();
  VolumeControlPacket p;
  p.header = Be16(d);
  p.message_id = Be32(d + 2);
  p.command_type = d[6];
  p.value = Be16(d + 7);
  p.reserve1 = d[9];
  p.reserve2 = d[10];
  p.reserve3 = d[11];
  p.reserve4 = d[12];
  p.crc = Be16(d + 13);
  p.tail = Be16(d + 15);
  if (p.header != kPacketHeader || p.tail != kPacketTail) {
    return Error("invalid header or tail");
  }
  // Tested before the CRC, so a repeat with damaged bytes is still reported as a repeat.
  if (p.message_id == last_message_id) return Error("MessageID is same");
  uint16_t crc = Crc16CcittFalse(data.first(13));
  if (crc != p.crc) {
    // The shared formatter ignores widths; the digits are fixed at four.
    char text[64];
    snprintf(text, sizeof text, "crc mismatch: got 0x%04X, expected 0x%04X",
             unsigned{p.crc}, unsigned{crc});
    return Error(text);
  }
  return p;
}

std::string EncodeVolumeControlPacket(uint32_t message_id, uint8_t command_type,
                                      uint16_t value) {
  // The zero fill also supplies the reserve bytes 9 to 12, which no put call writes but the CRC
  // covers.
  std::string out(kPacketSize, '\0');
  auto put = [&out](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      // Highest byte first: 0x0102 in two bytes is shifted by 8 for 0x01, then by 0 for 0x02.
      out[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    }
  };
  put(0, kPacketHeader, 2);
  put(2, message_id, 4);
  put(6, command_type, 1);
  put(7, value, 2);
  uint16_t crc = Crc16CcittFalse(
      std::span(reinterpret_cast<const uint8_t*>(out.data()), size_t{13}));
  put(13, crc, 2);
  put(15, kPacketTail, 2);
  return out;
}

void AppendValue(std::string& out, const VolumeControlPacket& p, char verb,
                 bool plus) {
  // Widening each field to uint32_t lets one loop print them all; the order here is the printed
  // order.
  const struct {
    const char* name;
    uint32_t value;
  } fields[] = {{"Header", p.header},
                {"MessageID", p.message_id},
                {"CommandType", p.command_type},
                {"Value", p.value},
                {"Reserve1", p.reserve1},
                {"Reserve2", p.reserve2},
                {"Reserve3", p.reserve3},
                {"Reserve4", p.reserve4},
                {"CRC", p.crc},
                {"Tail", p.tail}};
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += f.name;
      out += ':';
    }
    AppendUnsigned(out, f.value, verb);
  }
  out += '}';
}

}  // namespace hallorn::broadcast
