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

namespace {

using Bytes = std::vector<uint8_t>;

void BM_EepromCog(benchmark::State& state) {
  const bound::Holding holds = bound::holding(static_cast<int>(state.range(0)));
  const Bytes& ram = holds.image;
  const Bytes& old = holds.before;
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

BENCHMARK(BM_EepromCog)->Apply(bound::each_holding);

}  // namespace

BENCHMARK_MAIN();
