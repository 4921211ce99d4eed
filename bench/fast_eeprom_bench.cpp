// The EEPROM cog of -e (eeprom_cog.p1asm) alone on the emulated chip at
// 80 MHz with the 24LC256 model (5 ms write cycles), every chunk handed
// over at once: the chip's time from its start to the end of the
// programming and of the read-back, for the EEPROM's three usual states
// (it holds the 5 KB image already; it holds another 5 KB program; it is
// erased, for a 32 KB image), beside the bus's own bound at 400 kHz for
// the same work: every page read up to its first byte that differs (all
// 64 bytes when none does), a page written 67 bytes of 9 bits (1.51 ms)
// and a 5 ms write cycle (the disarm: 5 bytes and a cycle), every page
// written read back, and 4 bytes of address for each read.
#include <benchmark/benchmark.h>

#include <vector>

#include "eeprom_bound.h"
#include "eeprom_cog.h"
#include "sim/eeprom_cog.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The image and the EEPROM before: 0 the same image, 1 another program,
// 2 erased under a 32 KB image.
Bytes image_of(int kind) {
  return sim::make_eeprom(kind == 2 ? sim::make_binary(32744, 11) : sim::make_binary(5004, 11));
}

Bytes before(int kind) {
  if (kind == 0) return image_of(0);
  if (kind == 1) return sim::make_eeprom(sim::make_binary(5004, 12));
  return Bytes(0x8000, 0xFF);
}

void BM_EepromCog(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Bytes ram = image_of(kind);
  const Bytes old = before(kind);
  int differ = 0;
  const double bound = bound::programming_ms(ram, old, &differ);
  for (auto _ : state) {
    sim::EepromCog cog(eeprom_cog_code(80000000, true, false), ram);
    cog.eeprom().memory() = old;
    cog.run_until(cog.started() + 10.0);
    if (cog.stages().size() != 2 || cog.stages()[0].failed || cog.stages()[1].failed ||
        cog.eeprom().memory() != ram) {
      state.SkipWithError("the EEPROM cog failed");
      return;
    }
    const double programming_ms = (cog.stages()[0].seconds - cog.started()) * 1e3;
    const double verify_ms = (cog.stages()[1].seconds - cog.stages()[0].seconds) * 1e3;
    state.SetIterationTime((programming_ms + verify_ms) / 1e3);
    state.counters["pages_differing"] = differ;
    state.counters["write_cycles"] = static_cast<double>(cog.eeprom().writes().size());
    state.counters["programming_ms"] = programming_ms;
    state.counters["verify_ms"] = verify_ms;
    state.counters["bound_ms"] = bound;
    state.counters["over_bound_pct"] = 100.0 * ((programming_ms + verify_ms) / bound - 1.0);
  }
}

BENCHMARK(BM_EepromCog)
    ->ArgName("holds")  // 0 the image, 1 another program, 2 nothing (a 32 KB image)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
