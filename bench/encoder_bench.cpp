// The long encoder over a whole image: the time to turn a 32 KiB image into
// its load stream and poll sequence, and how many line bytes a long takes,
// at 115200 and at 230400 bit/s (where each long's last pulse ends earlier).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"

namespace {

// EncodeBinary over `image` in the program's buffer at the benchmark's rate.
void encode_image(benchmark::State& state, const std::vector<uint8_t>& image) {
  std::copy(image.begin(), image.end(), buffer);
  settings::baudrate = static_cast<int32_t>(state.range(0));
  settings::eeprom = 0;
  settings::diagnose = 0;
  int length = 0;
  for (auto _ : state) {
    length = EncodeBinary(static_cast<uint32_t>(image.size()));
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  if (length == 0) state.SkipWithError("the image was rejected");
  const double longs = static_cast<double>(image.size() / 4 + 2);  // with command and count
  state.counters["stream_bytes"] = length;
  state.counters["bytes_per_long"] = length / longs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}

// 32 KiB of program: pseudo-random longs, about half their bits 1.
void BM_EncodeFullBinary(benchmark::State& state) { encode_image(state, sim::make_binary(32768, 1)); }

// The 32 KiB .eeprom file of a 16 KiB program: the rest is zeros, the
// longest long to encode.
void BM_EncodeFullEeprom(benchmark::State& state) {
  encode_image(state, sim::make_eeprom(sim::make_binary(16384, 1)));
}

// A full .binary whose longs all end in a 0 bit: the most that a late
// last pulse can cost.
void BM_EncodeFullBinaryOfEvenLongs(benchmark::State& state) {
  std::vector<uint8_t> image = sim::make_binary(32768, 1);
  for (size_t i = 16 + 3; i < image.size(); i += 4) image[i] &= 0x7F;
  image[5] = 0;
  unsigned sum = 0xEC;
  for (uint8_t b : image) sum += b;
  image[5] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  encode_image(state, image);
}

BENCHMARK(BM_EncodeFullBinary)->ArgName("baud")->Arg(115200)->Arg(230400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFullBinaryOfEvenLongs)->ArgName("baud")->Arg(115200)->Arg(230400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeFullEeprom)->ArgName("baud")->Arg(115200)->Arg(230400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
