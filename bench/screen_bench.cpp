// The screen driver's costs: frames written into a pseudo-terminal (the
// writer's own ceiling; a real line at 115200 baud 8N1 takes 11,520 bytes/s,
// which the counters set against it), the text encoder, and the width
// measurement of one character with the development fonts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "screen/fonts.hpp"
#include "screen/protocol.hpp"
#include "screen/serial_port.hpp"

namespace {

using namespace hallorn::screen;
namespace fs = std::filesystem;

constexpr double kLineBytesPerSecond = 115200.0 / 10;  // 8N1: 10 bits a byte
constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// A text frame of 20 characters: 51 bytes.
std::string TextFrame() {
  return EncodeFrame(kTypeUpdateText, kAddressText,
                     Ucs2Payload("Incoming: Alice<1001"));
}

void BM_WriteFrameToPty(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  auto port = SerialPort::Open(name);
  if (!port.ok()) {
    state.SkipWithError(port.error().text().c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[65536];
    while (!done) {
      if (read(master, buffer, sizeof buffer) <= 0) break;
    }
  });
  std::string frame = TextFrame();
  for (auto _ : state) {
    if ((*port)->WriteFrame(frame)) state.SkipWithError("write failed");
  }
  done = true;
  port.value().reset();
  close(slave);
  close(master);
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frame.size());
  state.counters["line_frames_per_s"] = kLineBytesPerSecond / frame.size();
}
BENCHMARK(BM_WriteFrameToPty)->UseRealTime();

void BM_Ucs2Payload(benchmark::State& state) {
  std::string text = "来电: Alice<1001> 会议室 3";
  for (auto _ : state) benchmark::DoNotOptimize(Ucs2Payload(text));
  state.SetItemsProcessed(state.iterations() * CountCodePoints(text));
}
BENCHMARK(BM_Ucs2Payload);

void BM_CharWidth(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() /
                 ("hallorn-bench-fonts-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink(kFont, dir / "droidsans.ttf");
  fs::create_symlink(kFont, dir / "wqymicroheimono.ttf");
  ScreenFonts::LoadError error;
  auto fonts = ScreenFonts::Load({dir.string(), 0, 1}, &error);
  fs::remove_all(dir);
  if (!fonts) {
    state.SkipWithError(error.error.str().c_str());
    return;
  }
  // Latin with the English face, CJK with the other.
  char32_t c = state.range(0) == 0 ? U'A' : U'\u4E2D';
  for (auto _ : state) benchmark::DoNotOptimize(fonts->CharWidth(c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CharWidth)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
