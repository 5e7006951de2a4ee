// The serial screen's command frames: the byte constants of its pages,
// controls, commands and colours, the frame layout and the text payload.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::screen {

// Command types.
inline constexpr std::string_view kTypeUpdateText = "\xB1\x10";
inline constexpr std::string_view kTypeUpdateIcon = "\xB1\x23";
inline constexpr std::string_view kTypeChangePage{"\xB1\x00", 2};
inline constexpr std::string_view kTypeRollText = "\xB1\x16";
inline constexpr std::string_view kTypeUpdateBgColor = "\xB1\x18";
inline constexpr std::string_view kTypeUpdateFontColor = "\xB1\x19";
inline constexpr std::string_view kTypeResume = "\x07";  // never sent

// Pages: the page number, big-endian.
inline constexpr std::string_view kPageStart{"\x00\x00", 2};
inline constexpr std::string_view kPageClock{"\x00\x01", 2};
inline constexpr std::string_view kPageText{"\x00\x02", 2};
inline constexpr std::string_view kPageInfo{"\x00\x03", 2};

// Controls: page number, then control number, both big-endian.
inline constexpr std::string_view kAddressHour{"\x00\x01\x00\x01", 4};
inline constexpr std::string_view kAddressMinute{"\x00\x01\x00\x02", 4};
inline constexpr std::string_view kAddressSecond{"\x00\x01\x00\x03", 4};
inline constexpr std::string_view kAddressMonth{"\x00\x01\x00\x05", 4};
inline constexpr std::string_view kAddressWeek{"\x00\x01\x00\x06", 4};
inline constexpr std::string_view kAddressHalfDay{"\x00\x01\x00\x07", 4};
inline constexpr std::string_view kAddressDay{"\x00\x01\x00\x09", 4};
inline constexpr std::string_view kAddressTextBackground{"\x00\x02\x00\x01", 4};
inline constexpr std::string_view kAddressText{"\x00\x02\x00\x02", 4};
inline constexpr std::string_view kAddressModel{"\x00\x03\x00\x01", 4};
inline constexpr std::string_view kAddressVersion{"\x00\x03\x00\x02", 4};
inline constexpr std::string_view kAddressIP{"\x00\x03\x00\x03", 4};
inline constexpr std::string_view kAddressMac{"\x00\x03\x00\x04", 4};
inline constexpr std::string_view kAddressResume = "\x35\x5A\x53\xA5";

// Colours, RGB565 high byte first.
inline constexpr std::string_view kColorBlue = "\x03\x56";
inline constexpr std::string_view kColorRed{"\xF8\x00", 2};
inline constexpr std::string_view kColorYellow = "\xFF\xE0";
inline constexpr std::string_view kColorWhite = "\xFF\xFF";
inline constexpr std::string_view kColorGreen = "\x34\xCC";
inline constexpr std::string_view kColorBlack{"\x00\x00", 2};

// Payloads of kTypeRollText.
inline constexpr std::string_view kRollOn = "\x01\x40";
inline constexpr std::string_view kRollOff{"\x00\x00", 2};

inline constexpr std::string_view kFrameStart = "\xEE";
inline constexpr std::string_view kFrameEnd = "\xFF\xFC\xFF\xFF";

// One frame: EE, type, address, payload, FF FC FF FF. No length, no
// checksum: the screen ends a frame at the first closing sequence.
std::string EncodeFrame(std::string_view type, std::string_view address,
                        std::string_view payload);

// The code point of the UTF-8 sequence at text[*i], advancing *i past it;
// a byte that does not start a well-formed sequence gives U+FFFD and
// advances by one.
char32_t NextCodePoint(std::string_view text, size_t* i);

// Characters of a UTF-8 text, an invalid byte counting as one.
size_t CountCodePoints(std::string_view text);

// A text as the screen's two-byte characters: each code point's low 16 bits,
// high byte first. Code units that could form the closing sequence inside
// the payload (FCFF anywhere, FFFF after FFFC) become FFFD, so no text can
// end a frame early and inject commands.
std::string Ucs2Payload(std::string_view text);

// "#RRGGBB" or "RRGGBB" as RGB565, high byte first. A pair that is missing
// or not two hexadecimal digits counts as 0.
std::string RgbToRgb565(std::string_view text);

// Upper-case hexadecimal bytes separated by blanks, for the debug log.
std::string HexBytes(std::string_view bytes);

// Where frames go: the serial port, or a recorder in tests. Each frame is
// written whole; frames from several threads never interleave.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Error WriteFrame(std::string_view frame) = 0;
};

// Sends one frame to `sink` and logs it in hexadecimal at debug level. A
// failed write, or no sink at all (no open link), gives
// "数据写入串口失败: <cause>".
Error SendSerialCommand(FrameSink* sink, std::string_view type,
                        std::string_view address, std::string_view payload);

}  // namespace hallorn::screen
