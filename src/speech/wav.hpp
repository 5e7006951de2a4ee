// WAV files of plain PCM: written as the synthesiser renders them, and
// their headers read (the synthesiser's and the audio library's files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::speech {

// The canonical 44-byte header of a WAV file of `samples` mono 16-bit
// samples at `rate`.
std::string WavHeader(int rate, size_t samples);

// What a WAV file's header says: its PCM format and how long it plays.
struct WavInfo {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  double seconds = 0;
};

// Reads the header at the start of a RIFF/WAVE file of PCM (8, 16, 24 or
// 32 bits, 1 or 2 channels; the extensible format when it holds PCM);
// `head` needs to reach the data chunk's header, `file_size` bounds a data
// length the header overstates. Anything else is an error naming what it
// found.
Result<WavInfo> ReadWavInfo(std::string_view head, int64_t file_size);
// ReadWavInfo of a file (its first 4 KiB and its size); errors name it.
Result<WavInfo> ReadWavFile(const std::string& path);

}  // namespace hallorn::speech
