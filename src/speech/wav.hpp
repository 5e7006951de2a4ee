// WAV files of plain PCM, as the synthesiser writes them and the audio
// library holds them: read as mono 16-bit samples, resampled, written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn::speech {

struct PcmAudio {
  int rate = 0;                  // samples per second
  std::vector<int16_t> samples;  // one channel

  double seconds() const {
    return rate > 0 ? static_cast<double>(samples.size()) / rate : 0;
  }
};

// A canonical 44-byte-header WAV file of the audio.
std::string EncodeWav(const PcmAudio& audio);

// A RIFF/WAVE file of PCM (8, 16, 24 or 32 bits, 1 or 2 channels; the
// extensible format when it holds PCM) as mono 16-bit samples; anything else
// is an error naming what it found.
Result<PcmAudio> DecodeWav(std::string_view bytes);

// The audio at another rate (linear interpolation: chimes and speech, not
// music).
PcmAudio Resample(const PcmAudio& audio, int rate);

// `seconds` of silence appended.
void AppendSilence(PcmAudio& audio, double seconds);

}  // namespace hallorn::speech
