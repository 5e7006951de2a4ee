// Feeds arbitrary bytes as screen text: the frame that carries it must end
// only at its own closing sequence, every character must take two bytes,
// and each unit is the code point's low 16 bits unless it could have closed
// the frame.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/protocol.hpp"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hallorn::screen;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string payload = Ucs2Payload(text);
  Check(payload.size() == 2 * CountCodePoints(text));
  std::string frame = EncodeFrame(kTypeUpdateText, kAddressText, payload);
  Check(frame.find(kFrameEnd) == frame.size() - kFrameEnd.size());

  uint16_t previous = 0;
  size_t k = 0;
  for (size_t i = 0; i < text.size(); k += 2) {
    auto unit = static_cast<uint16_t>(NextCodePoint(text, &i) & 0xFFFF);
    auto sent =
        static_cast<uint16_t>((static_cast<unsigned char>(payload[k]) << 8) |
                              static_cast<unsigned char>(payload[k + 1]));
    bool closing = unit == 0xFCFF || (unit == 0xFFFF && previous == 0xFFFC);
    Check(sent == (closing ? 0xFFFD : unit));
    previous = sent;
  }
  Check(RgbToRgb565(text).size() == 2);
  return 0;
}
