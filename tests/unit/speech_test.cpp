// WAV headers as the synthesiser writes them and as the audio library's
// files come (other layouts, other formats, damaged files).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "speech/synthesizer.hpp"
#include "speech/wav.hpp"

namespace hallorn::speech {
namespace {

// Checks the WAV header writer against the reader, the reader against hand-built files, and the
// mapping from API language to voice name. Le and Wav assemble files in memory, so no audio is
// needed. ReadWavInfo takes the file size apart from the bytes, which lets a test pass a header
// alone or claim a shorter file.
std::string Le(uint32_t v, int bytes) {
  std::string out;
  // Low byte first on any host: 8000 is 0x1F40, so Le(8000, 4) gives 40 1F 00 00.
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A RIFF file with a fmt chunk of `fmt_size` bytes and `data` bytes of
// samples, a LIST chunk between them when `extra`.
std::string Wav(uint16_t format, uint16_t channels, uint32_t rate,
                uint16_t bits, uint32_t data, bool extra = false,
                uint32_t fmt_size = 16, uint16_t sub_format = 1) {
  std::string fmt = Le(format, 2) + Le(channels, 2) + Le(rate, 4) +
                    Le(rate * channels * bits / 8, 4) +
                    Le(channels * bits / 8, 2) + Le(bits, 2);
  // The extension adds 2 + 2 + 4 + 2 + 14 = 24 bytes to the basic 16. Its sub_format carries the
  // real format code, which is why the float case is refused as format 3.
  if (fmt_size == 40) {
    fmt += Le(22, 2) + Le(bits, 2) + Le(3, 4) + Le(sub_format, 2) +
           std::string(14, '\0');
  }
  std::string body = "WAVEfmt " + Le(fmt_size, 4) + fmt;
  // The chunk size says 5 but six bytes follow; a reader that skips only five misses the data
  // chunk.
  if (extra) body += "LIST" + Le(5, 4) + "hello" + '\0';  // padded to even
  body += "data" + Le(data, 4) + std::string(data, '\0');
  return "RIFF" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

TEST(Wav, HeaderOfTheSynthesiserReadsBack) {
  // 44100 mono samples of 16 bits are 88200 bytes, or 2 seconds at 22050 Hz.
  std::string header = WavHeader(22050, 44100);
  ASSERT_EQ(header.size(), 44u);
  auto info = ReadWavInfo(header, 44 + 88200);
  ASSERT_TRUE(info.ok()) << info.error().str();
  EXPECT_EQ(info->rate, 22050);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->bits, 16);
  EXPECT_DOUBLE_EQ(info->seconds, 2.0);
}

TEST(Wav, LayoutsAndRefusals) {
  struct Case {
    const char* name;
    std::string file;
    int64_t size;  // 0: the file's own
    double seconds;
    const char* error;
  };
  const std::string stereo8 = Wav(1, 2, 8000, 8, 16000, true);
  // Seconds are data bytes over bytes per second: 16000 / (8000 * 2) = 1.0 for stereo, and 16000 /
  // (16000 * 2) = 0.5 once the file size halves the data. Cutting at 36 bytes drops just the
  // 8-byte data chunk header.
  const Case cases[] = {
      {"stereo 8-bit after a LIST chunk", stereo8, 0, 1.0, nullptr},
      {"extensible PCM", Wav(0xFFFE, 1, 48000, 24, 144000, false, 40), 0, 1.0,
       nullptr},
      {"cut short: the file bounds the data", Wav(1, 1, 16000, 16, 32000),
       44 + 16000, 0.5, nullptr},
      {"extensible float", Wav(0xFFFE, 1, 48000, 32, 4, false, 40, 3), 0, 0,
       "WAV format 3 is not PCM"},
      {"A-law", Wav(6, 1, 8000, 8, 8), 0, 0, "WAV format 6 is not PCM"},
      {"six channels", Wav(1, 6, 8000, 16, 12), 0, 0,
       "unsupported WAV: 6 channels, 8000 Hz, 16 bits"},
      {"no data", Wav(1, 1, 8000, 16, 0).substr(0, 36), 0, 0, "no data chunk"},
      {"not RIFF", "ID3\x03" + std::string(40, '\0'), 0, 0, "not a WAV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ReadWavInfo(
        c.file, c.size ? c.size : static_cast<int64_t>(c.file.size()));
    if (c.error == nullptr) {
      ASSERT_TRUE(info.ok()) << info.error().str();
      EXPECT_DOUBLE_EQ(info->seconds, c.seconds);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().text(), c.error);
    }
  }
}

TEST(Synthesizer, VoicesOfTheApi) {
  EXPECT_EQ(VoiceName("en"), "en");
  EXPECT_EQ(VoiceName("zh"), "cmn");
  EXPECT_EQ(VoiceName("fr"), std::nullopt);
  EXPECT_EQ(VoiceName("EN"), std::nullopt);
}

}  // namespace
}  // namespace hallorn::speech
