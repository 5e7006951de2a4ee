// Speech synthesis with eSpeak NG. The library is loaded only by a short
// program that renders one text into one WAV file: the service's own binary
// started with kSynthesizeFlag. The service thus never holds the library,
// its voices or the audio libraries it pulls in, and a rendering past its
// deadline ends by killing that program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn::speech {

inline constexpr const char* kSynthesizeFlag = "-synthesize";

// Words per minute and pitch (0–99) eSpeak accepts with intelligible speech.
inline constexpr int kMinRate = 80;
inline constexpr int kMaxRate = 300;
inline constexpr int kDefaultRate = 150;
inline constexpr int kMaxPitch = 99;
inline constexpr int kDefaultPitch = 50;

struct Voice {
  std::string language;  // "en", "zh"
  int rate = kDefaultRate;
  int pitch = kDefaultPitch;
};

// eSpeak's voice for a language of the API; none when there is none.
std::optional<std::string> VoiceName(std::string_view language);
// The languages with a voice, for messages and the API's description.
const std::vector<std::string>& Languages();

// Renders `text_file` (UTF-8) into `wav_file` by running `program` (the
// service's binary) with kSynthesizeFlag, killed after `limit`.
Error Synthesize(const std::string& program, const Voice& voice,
                 const std::string& text_file, const std::string& wav_file,
                 std::chrono::milliseconds limit);

// The synthesising program: argv = program, kSynthesizeFlag, voice name,
// rate, pitch, text file, WAV file. Returns the exit status (0: written).
int SynthesizerMain(int argc, char** argv);

}  // namespace hallorn::speech
