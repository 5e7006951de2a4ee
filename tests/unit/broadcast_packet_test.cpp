/*
 * Pins down the CRC, parser, encoder and log text of a 17-byte volume control packet. One byte
 * vector, kExample, serves as both the parser's input and the encoder's expected output, so the
 * two must agree on layout. The parser keeps no state here: callers pass in the last message
 * number and store the new one themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast/packet.hpp"
#include "common/format.hpp"

namespace hallorn::broadcast {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

// FixedVolume to 60, message number 1.
const std::vector<uint8_t> kExample =
    Bytes({0xAA, 0x55, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x3C, 0x00, 0x00,
           0x00, 0x00, 0x6C, 0x58, 0x55, 0xAA});

// Takes the vector by value, so kExample stays intact and calls can be nested to change two bytes.
// The index is not checked and must be below b.size().
std::vector<uint8_t> With(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

TEST(Crc16CcittFalse, CheckValue) {
  std::string digits = "123456789";
  EXPECT_EQ(
      Crc16CcittFalse(std::span(reinterpret_cast<const uint8_t*>(digits.data()),
                                digits.size())),
      0x29B1);
}

// Cases with two faults fix the order of checks: length, then header and tail, then repeated
// number, then CRC. In the mismatch text, "got" is the CRC carried in bytes 13 and 14, and
// "expected" is the one computed.
TEST(ParseVolumeControlPacket, ChecksInOrder) {
  std::vector<uint8_t> longer = kExample;
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  std::vector<uint8_t> id_zero = kExample;
  id_zero[5] = 0x00;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t last_id;
    std::string error;  // empty: accepted
  } cases[] = {
      {"worked example", kExample, 0, ""},
      {"trailing bytes ignored", longer, 0, ""},
      {"empty", {}, 0, "data too short"},
      {"16 bytes", std::vector<uint8_t>(kExample.begin(), kExample.end() - 1),
       0, "data too short"},
      {"bad header and bad crc", With(With(kExample, 0, 0xAB), 13, 0), 0,
       "invalid header or tail"},
      {"bad tail", With(kExample, 16, 0xAB), 0, "invalid header or tail"},
      {"repeat with bad crc", With(kExample, 14, 0x00), 1, "MessageID is same"},
      {"id 0 right after start", id_zero, 0, "MessageID is same"},
      {"reserve1 changed", With(kExample, 9, 1), 0,
       "crc mismatch: got 0x6C58, expected 0x1AEC"},
      {"reserve4 changed", With(kExample, 12, 0x10), 0,
       "crc mismatch: got 0x6C58, expected 0x7E69"},
      {"crc with leading zero digits", With(With(kExample, 13, 0x00), 14, 0x0A),
       0, "crc mismatch: got 0x000A, expected 0x6C58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VolumeControlPacket> r = ParseVolumeControlPacket(c.data, c.last_id);
    if (c.error.empty()) {
      // ASSERT ends the whole test, skipping later cases, because *r below needs a value.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, (VolumeControlPacket{0xAA55, 1, 5, 60, 0, 0, 0, 0, 0x6C58,
                                         0x55AA}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The second 5 is accepted because last is 6 by then; a parser remembering every number would
// refuse it.
TEST(ParseVolumeControlPacket, OnlyTheLastNumberIsRemembered) {
  uint32_t last = 0;
  for (uint32_t id : {5u, 6u, 5u}) {
    std::string wire = EncodeVolumeControlPacket(id, kFixedVolume, 10);
    Result<VolumeControlPacket> r = ParseVolumeControlPacket(
        std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()),
        last);
    ASSERT_TRUE(r.ok()) << id;
    last = r->message_id;
  }
}

TEST(EncodeVolumeControlPacket, GivesTheWorkedExample) {
  std::string wire = EncodeVolumeControlPacket(1, kFixedVolume, 60);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.end()), kExample);
}

TEST(VolumeControlPacket, LogForms) {
  VolumeControlPacket p{0xAA55, 1, 5, 60, 0, 0, 0, 7, 0x6C58, 0x55AA};
  // Numbers print in decimal: 0xAA55 is 43605, 0x6C58 is 27736.
  EXPECT_EQ(Sprintf("%+v", p),
            "{Header:43605 MessageID:1 CommandType:5 Value:60 Reserve1:0 "
            "Reserve2:0 Reserve3:0 Reserve4:7 CRC:27736 Tail:21930}");
  EXPECT_EQ(Sprintf("%v", p), "{43605 1 5 60 0 0 0 7 27736 21930}");
}

}  // namespace
}  // namespace hallorn::broadcast
