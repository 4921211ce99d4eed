// The fast loader's EEPROM cog (fast_eeprom.p1asm) alone on the emulated
// chip at 80 MHz with the 24LC256 model (5 ms write cycles), every chunk
// handed over at once: the chip's time from its start to the end of the
// programming (the disarm, then 512 pages) and of the read-back, beside the
// bus's own bound at 400 kHz: 67 bytes of 9 bits (1.51 ms) and a 5 ms write
// cycle a page, and 32,772 bytes read back (0.74 s).
#include <benchmark/benchmark.h>

#include <vector>

#include "eeprom_cog.h"
#include "fast.h"
#include "sim/image.h"

namespace {

constexpr double kBitMs = 2.5e-3;
constexpr double kPageBoundMs = 67 * 9 * kBitMs + 5.0;
constexpr double kVerifyBoundMs = 32772 * 9 * kBitMs;

void BM_EepromCog(benchmark::State& state) {
  const std::vector<uint8_t> ram = sim::make_eeprom(sim::make_binary(32744, 11));
  for (auto _ : state) {
    sim::EepromCog cog(fast_eeprom_cog(80000000, true), ram);
    cog.run_until(cog.started() + 10.0);
    if (cog.stages().size() != 2 || cog.stages()[0].failed || cog.stages()[1].failed ||
        cog.eeprom().memory() != ram) {
      state.SkipWithError("the EEPROM cog failed");
      return;
    }
    const double programming_ms = (cog.stages()[0].seconds - cog.started()) * 1e3;
    const double verify_ms = (cog.stages()[1].seconds - cog.stages()[0].seconds) * 1e3;
    state.SetIterationTime((programming_ms + verify_ms) / 1e3);
    state.counters["programming_ms"] = programming_ms;
    state.counters["programming_bound_ms"] = 512 * kPageBoundMs;
    state.counters["verify_ms"] = verify_ms;
    state.counters["verify_bound_ms"] = kVerifyBoundMs;
    state.counters["over_bound_pct"] =
        100.0 * ((programming_ms + verify_ms) / (512 * kPageBoundMs + kVerifyBoundMs) - 1.0);
  }
}

BENCHMARK(BM_EepromCog)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
