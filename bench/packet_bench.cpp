// Volume-control packets parsed per second on one core (target: more than
// 20 million), over a mix of accepted and refused datagrams.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "broadcast/packet.hpp"

namespace {

using hallorn::broadcast::EncodeVolumeControlPacket;
using hallorn::broadcast::ParseVolumeControlPacket;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_ParseAccepted(benchmark::State& state) {
  std::vector<std::string> packets;
  for (uint32_t id = 1; id <= 64; ++id) {
    packets.push_back(EncodeVolumeControlPacket(id, id % 8, id));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = ParseVolumeControlPacket(Bytes(packets[i++ & 63]), 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAccepted);

// Refused before the CRC, by the CRC, and for length.
void BM_ParseRefused(benchmark::State& state) {
  std::string bad_crc = EncodeVolumeControlPacket(7, 5, 60);
  bad_crc[9] = 1;
  std::string packets[] = {bad_crc, EncodeVolumeControlPacket(7, 5, 60),
                           std::string(16, '\xAA')};
  size_t i = 0;
  for (auto _ : state) {
    auto r = ParseVolumeControlPacket(Bytes(packets[i++ % 3]), 7);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRefused);

}  // namespace

BENCHMARK_MAIN();
