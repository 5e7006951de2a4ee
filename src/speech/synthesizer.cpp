/*
 * Turns a text file into a WAV file with eSpeak, in a separate process that can be given a time
 * limit. Synthesize is the calling side: it maps the language to a voice and runs `program` with
 * kSynthesizeFlag and five arguments. SynthesizerMain is the side that runs there: it loads the
 * library, lets Collect write the samples as they arrive, and fills in the header at the end.
 * Errors travel back as text on stderr. The output state is global, so a process can run only one
 * synthesis at a time.
 */
#include "speech/synthesizer.hpp"

#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/files.hpp"
#include "common/text.hpp"
#include "device/exec.hpp"
#include "speech/wav.hpp"

namespace hallorn::speech {

namespace {

// Pairs the language code callers use with eSpeak's voice name, so "zh" is spoken by "cmn".
struct Language {
  const char* api;
  const char* voice;
};
constexpr Language kLanguages[] = {{"en", "en"}, {"zh", "cmn"}};

// eSpeak's entry points, looked up in the library loaded at run time.
struct Espeak {
  decltype(&espeak_Initialize) initialize;
  decltype(&espeak_SetSynthCallback) set_callback;
  decltype(&espeak_SetVoiceByName) set_voice;
  decltype(&espeak_SetParameter) set_parameter;
  decltype(&espeak_Synth) synth;
  decltype(&espeak_Terminate) terminate;
};

// F is deduced from the member passed in, so each pointer gets the type the eSpeak header declares
// for it.
template <class F>
bool Find(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// The WAV file being written: samples go to it as they come, so that a
// long text never sits in memory.
static_assert(std::endian::native == std::endian::little,
              "samples are written as WAV's little-endian words");
std::FILE* g_out = nullptr;
size_t g_samples = 0;
bool g_write_failed = false;

// eSpeak calls this with each block of samples, `count` being samples, not bytes. A null `wav`
// marks the end of synthesis and writes nothing.
int Collect(short* wav, int count, espeak_EVENT*) {
  if (wav != nullptr && count > 0) {
    size_t n = static_cast<size_t>(count);
    if (std::fwrite(wav, sizeof(short), n, g_out) != n) {
      // SynthesizerMain tests this flag after the synthesis, so a short file is not taken for a
      // success.
      g_write_failed = true;
      return 1;  // stop
    }
    g_samples += n;
  }
  return 0;
}

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "synthesize: %s\n", message.c_str());
  return status;
}

}  // namespace

std::optional<std::string> VoiceName(std::string_view language) {
  for (const Language& l : kLanguages) {
    if (language == l.api) return std::string(l.voice);
  }
  return std::nullopt;
}

const std::vector<std::string>& Languages() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const Language& l : kLanguages) out.emplace_back(l.api);
    return out;
  }();
  return all;
}

Error Synthesize(const std::string& program, const Voice& voice,
                 const std::string& text_file, const std::string& wav_file,
                 std::chrono::milliseconds limit) {
  std::optional<std::string> name = VoiceName(voice.language);
  if (!name) return Error("no voice for language " + voice.language);
  // The order must match the argv positions SynthesizerMain reads. With the program name and the
  // flag in front, the five values make the argc of 7 it insists on.
  CmdResult r =
      ExecCmdWithin(program,
                    {kSynthesizeFlag, *name, std::to_string(voice.rate),
                     std::to_string(voice.pitch), text_file, wav_file},
                    limit);
  if (r.error) {
    // The child's own message says more than the exec error, which is used only when stderr is
    // blank.
    std::string why = TrimSpace(r.err).empty() ? r.error.text()
                                               : std::string(TrimSpace(r.err));
    return Error("synthesis: " + why);
  }
  return Error();
}

// Returns 0 on success, 2 for wrong usage, 3 for an unknown voice and 1 for other failures.
int SynthesizerMain(int argc, char** argv) {
  if (argc != 7) {
    return Fail("usage: " + std::string(kSynthesizeFlag) +
                    " VOICE RATE PITCH TEXT_FILE WAV_FILE",
                2);
  }
  std::string voice = argv[2];
  int rate = static_cast<int>(ParseInt(argv[3], kDefaultRate));
  int pitch = static_cast<int>(ParseInt(argv[4], kDefaultPitch));
  Result<std::string> text = ReadWholeFile(argv[5]);
  if (!text.ok()) return Fail(text.error().text(), 1);

  void* lib = dlopen("libespeak-ng.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(dlerror(), 1);
  Espeak e;
  if (!Find(lib, "espeak_Initialize", &e.initialize) ||
      !Find(lib, "espeak_SetSynthCallback", &e.set_callback) ||
      !Find(lib, "espeak_SetVoiceByName", &e.set_voice) ||
      !Find(lib, "espeak_SetParameter", &e.set_parameter) ||
      !Find(lib, "espeak_Synth", &e.synth) ||
      !Find(lib, "espeak_Terminate", &e.terminate)) {
    return Fail("libespeak-ng.so.1 lacks an entry point", 1);
  }
  // Synchronous mode plays nothing and hands the samples to the callback; the result is the sample
  // rate the header needs. DONT_EXIT makes missing voice data an error return instead of ending
  // the process.
  int sample_rate = e.initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                 espeakINITIALIZE_DONT_EXIT);
  if (sample_rate <= 0) return Fail("eSpeak did not start", 1);
  // The voice first: a request that cannot be spoken leaves no file.
  if (e.set_voice(voice.c_str()) != EE_OK) {
    return Fail("no voice " + voice, 3);
  }
  e.set_parameter(espeakRATE, rate, 0);
  e.set_parameter(espeakPITCH, pitch, 0);
  std::string path = argv[6];
  // "x" refuses an existing file, so the clean-up below can only remove a file created here.
  g_out = std::fopen(path.c_str(), "wbx");
  if (g_out == nullptr) return Fail(path + ": " + strerror(errno), 1);
  auto fail = [&](const std::string& message) {
    std::fclose(g_out);
    std::remove(path.c_str());
    return Fail(message, 1);
  };
  // A header for 0 samples holds the place, since the length is known only after synthesis. The
  // final header must have the same size, or it would overwrite samples.
  std::string header = WavHeader(sample_rate, 0);
  if (std::fwrite(header.data(), 1, header.size(), g_out) != header.size()) {
    return fail(path + ": write failed");
  }
  e.set_callback(Collect);
  // The size includes the terminating zero. In synchronous mode the call returns after the last
  // Collect, so g_samples is final here.
  if (e.synth(text->c_str(), text->size() + 1, 0, POS_CHARACTER, 0,
              espeakCHARS_UTF8, nullptr, nullptr) != EE_OK) {
    return fail("synthesis failed");
  }
  e.terminate();
  if (g_write_failed) return fail(path + ": write failed");
  if (g_samples == 0) return fail("no audio");
  header = WavHeader(sample_rate, g_samples);
  if (std::fseek(g_out, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), g_out) != header.size()) {
    return fail(path + ": write failed");
  }
  // Buffered data may reach the disk only now, so a full disk can first show here. The stream is
  // closed even on failure, hence no `fail`, which would close it twice.
  if (std::fclose(g_out) != 0) {
    std::remove(path.c_str());
    return Fail(path + ": write failed", 1);
  }
  return 0;
}

}  // namespace hallorn::speech
