// The EEPROM's own bound for a piece of work at 400 kHz, for the
// benchmarks that put a time beside it: 9 bits a byte on the bus (2.5 us a
// bit), 5 ms for each write cycle (the data sheet's maximum, which the
// 24LC256 model takes).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/image.h"

namespace bound {

constexpr double kByteMs = 9 * 2.5e-3;
constexpr double kCycleMs = 5.0;

// Reading `bytes` in `reads` sequential reads (each 4 bytes of address).
inline double read_ms(double bytes, int reads = 1) { return (bytes + 4.0 * reads) * kByteMs; }

// Programming `image` (32 KB) into an EEPROM that holds `old`, as -e does:
// every page read up to its first byte that differs (all 64 when none
// does), each page that differs written (67 bytes and a cycle, the disarm
// 5 bytes and a cycle before the first) and read back; the first read
// starts again after each write. `differ` gets the pages that differ.
inline double programming_ms(const std::vector<uint8_t>& image, const std::vector<uint8_t>& old, int* differ) {
  double bytes = 0;
  int pages = 0;
  for (uint32_t page = 0; page < 0x8000; page += 64) {
    uint32_t first = 64;
    for (uint32_t i = 0; i < 64 && first == 64; ++i)
      if (image[page + i] != old[page + i]) first = i;
    bytes += first == 64 ? 64 : first + 1;
    pages += first != 64;
  }
  if (differ) *differ = pages;
  const int reads = 1 + pages + (pages ? 1 : 0);
  return read_ms(bytes, reads) + (pages ? 5 * kByteMs + kCycleMs : 0) + pages * (67 * kByteMs + kCycleMs) +
         pages * 64 * kByteMs;
}

// The EEPROM's usual states under -e, by the benchmarks' argument
// "holds": 0 it holds the 5 KB image already, 1 another 5 KB program, 2
// nothing (erased) under a 32 KB image.
struct Holding {
  std::vector<uint8_t> image;   // the 32 KB the ROM path would leave
  std::vector<uint8_t> before;  // the EEPROM before the load
};

inline Holding holding(int kind) {
  const std::vector<uint8_t> five_kb = sim::make_eeprom(sim::make_binary(5004, 11));
  if (kind == 0) return {five_kb, five_kb};
  if (kind == 1) return {five_kb, sim::make_eeprom(sim::make_binary(5004, 12))};
  return {sim::make_eeprom(sim::make_binary(32744, 11)), std::vector<uint8_t>(0x8000, 0xFF)};
}

inline void each_holding(benchmark::internal::Benchmark* b) {
  b->ArgName("holds")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace bound
