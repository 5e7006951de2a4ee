// Configuration store costs on a speaker.conf of 40 sections and 600 keys.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/mode.hpp"
#include "config/ini.hpp"
#include "config/store.hpp"

namespace {

using namespace hallorn;

std::string RealisticConfig() {
  std::string text = "# speaker configuration\n";
  for (int s = 0; s < 40; ++s) {
    text += "[section_" + std::to_string(s) + "]\n";
    for (int k = 0; k < 15; ++k) {
      if (k == 0) text += "; what this key does\n";
      text += "key_" + std::to_string(k) + "=" +
              (k % 3 == 0 ? "\"192.168.1." + std::to_string(k) + "\""
                          : "value " + std::to_string(s * 100 + k)) +
              "\n";
    }
    text += "\n";
  }
  return text;
}

// The text is built once before the loop, so only parsing is timed.
void BM_Parse(benchmark::State& state) {
  std::string text = RealisticConfig();
  for (auto _ : state) {
    auto doc = ini::Document::Parse(text, ini::kServiceReadOptions);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Parse);

void BM_Render(benchmark::State& state) {
  auto doc = ini::Document::Parse(RealisticConfig(), ini::kServiceReadOptions);
  for (auto _ : state) benchmark::DoNotOptimize(doc->Render());
}
BENCHMARK(BM_Render);

// A store on a directory of its own; the process id in the name keeps two simultaneous runs apart.
// speaker.conf has to be written before LoadConf, and the first lookup happens here to keep its
// reload out of the timed loops.
struct StoreFixture {
  StoreFixture() {
    dir = std::filesystem::temp_directory_path() /
          ("hallorn-bench-docs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "speaker.conf") << RealisticConfig();
    store = std::make_unique<ConfigStore>(dir.string() + "/");
    store->LoadConf();
    store->ParseSpeakerIni("section_0", "key_0");  // the first read reloads
  }
  ~StoreFixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<ConfigStore> store;
};

void BM_CachedLookup(benchmark::State& state) {
  StoreFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->ParseSpeakerIni("section_27", "key_11"));
  }
}
BENCHMARK(BM_CachedLookup);

// Render and atomic rewrite; the file-system flush is left out (debug mode).
void BM_SaveWithoutFlush(benchmark::State& state) {
  StoreFixture f;
  // The mode outlasts this function, so it is switched off again after the loop for the benchmarks
  // that follow.
  SetDebugMode(true);
  for (auto _ : state) {
    // The edit lives for one iteration, so beginning and releasing it are part of the time.
    auto edit = f.store->BeginEdit();
    edit.SetSpeakerIni("section_3", "key_4", std::to_string(state.iterations()));
    edit.SaveSpeakerIni();
  }
  SetDebugMode(false);
}
BENCHMARK(BM_SaveWithoutFlush)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
