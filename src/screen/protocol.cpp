#include "screen/protocol.hpp"

#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "json/encode.hpp"

namespace hallorn::screen {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pair at text[i], or 0 when it is missing or not hexadecimal.
int HexPair(std::string_view text, size_t i) {
  if (i + 2 > text.size()) return 0;
  int high = HexDigit(text[i]);
  int low = HexDigit(text[i + 1]);
  if (high < 0 || low < 0) return 0;
  return high * 16 + low;
}

}  // namespace

std::string EncodeFrame(std::string_view type, std::string_view address,
                        std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameStart.size() + type.size() + address.size() +
                payload.size() + kFrameEnd.size());
  frame += kFrameStart;
  frame += type;
  frame += address;
  frame += payload;
  frame += kFrameEnd;
  return frame;
}

char32_t NextCodePoint(std::string_view text, size_t* i) {
  size_t n = json::Utf8SequenceAt(text, *i);
  if (n == 0) {
    ++*i;
    return kReplacement;
  }
  auto byte = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[*i + k]));
  };
  char32_t c;
  switch (n) {
    case 1:
      c = byte(0);
      break;
    case 2:
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
          ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
  }
  *i += n;
  return c;
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) NextCodePoint(text, &i);
  return count;
}

std::string Ucs2Payload(std::string_view text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    units.push_back(static_cast<uint16_t>(NextCodePoint(text, &i) & 0xFFFF));
  }
  for (size_t k = 0; k < units.size(); ++k) {
    // FCFF is the only unit that can carry the closing sequence across unit
    // boundaries (?? FF | FC FF | FF ??); FFFC FFFF carries it aligned.
    if (units[k] == 0xFCFF ||
        (units[k] == 0xFFFF && k > 0 && units[k - 1] == 0xFFFC)) {
      units[k] = kReplacement;
    }
  }
  std::string payload;
  payload.reserve(units.size() * 2);
  for (uint16_t unit : units) {
    payload += static_cast<char>(unit >> 8);
    payload += static_cast<char>(unit & 0xFF);
  }
  return payload;
}

std::string RgbToRgb565(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  int r = HexPair(text, 0);
  int g = HexPair(text, 2);
  int b = HexPair(text, 4);
  unsigned value = ((r / 8) << 11) | ((g / 4) << 5) | (b / 8);
  std::string bytes;
  bytes += static_cast<char>(value >> 8);
  bytes += static_cast<char>(value & 0xFF);
  return bytes;
}

std::string HexBytes(std::string_view bytes) {
  return HexEncode(bytes, true, ' ');
}

Error SendSerialCommand(FrameSink* sink, std::string_view type,
                        std::string_view address, std::string_view payload) {
  Error err = sink ? sink->WriteFrame(EncodeFrame(type, address, payload))
                   : Error("no open serial link");
  if (err) return Error("数据写入串口失败: " + err.text());
  if (LogEnabled(LogLevel::kDebug)) {
    LogDebug("serial frame: %s", HexBytes(EncodeFrame(type, address, payload)));
  }
  return Error();
}

}  // namespace hallorn::screen
