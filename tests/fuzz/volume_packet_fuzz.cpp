// Feeds arbitrary datagrams to the volume-control packet parser and checks
// its verdict against a plain bit-by-bit reading of the wire format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "broadcast/packet.hpp"

namespace {

using hallorn::broadcast::ParseVolumeControlPacket;
using hallorn::broadcast::VolumeControlPacket;

uint16_t ReferenceCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size < 17) {
    auto r = ParseVolumeControlPacket(in, 0);
    Check(!r.ok() && r.error().text() == "data too short");
    return 0;
  }
  auto be = [data](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at + i];
    return v;
  };
  const uint32_t id = be(2, 4);
  const bool framed = be(0, 2) == 0xAA55 && be(15, 2) == 0x55AA;
  const uint16_t crc = ReferenceCrc(data, 13);

  // Not a repeat: the verdict rests on framing and CRC alone.
  auto fresh = ParseVolumeControlPacket(in, id ^ 1);
  if (!framed) {
    Check(!fresh.ok() && fresh.error().text() == "invalid header or tail");
  } else if (crc != be(13, 2)) {
    char text[64];
    snprintf(text, sizeof text, "crc mismatch: got 0x%04X, expected 0x%04X",
             be(13, 2), unsigned{crc});
    Check(!fresh.ok() && fresh.error().text() == text);
  } else {
    Check(fresh.ok());
    const VolumeControlPacket& p = *fresh;
    Check(p.message_id == id && p.command_type == data[6] &&
          p.value == be(7, 2) && p.reserve1 == data[9] &&
          p.reserve4 == data[12] && p.crc == crc);
    Check(hallorn::broadcast::Crc16CcittFalse(in.first(13)) == crc);
  }
  // A repeat of the last accepted number is refused before the CRC.
  auto repeat = ParseVolumeControlPacket(in, id);
  Check(!repeat.ok());
  if (framed) Check(repeat.error().text() == "MessageID is same");
  return 0;
}
