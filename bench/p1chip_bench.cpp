// The cog emulator's speed: instructions per second of host time for busy
// cogs, and simulated time per host second for a cog that mostly waits on
// its serial pin, as the fast loader does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "p1chip.h"
#include "p1enc.h"
#include "serial_pins.h"

namespace {

using namespace p1enc;

// ALU work, a hub write every turn and a DJNZ: the mix of a receive loop.
std::vector<uint32_t> busy_loop() {
  const unsigned A = 0x30, B = 0x31, N = 0x32, P = 0x33;
  std::vector<uint32_t> code(0x40, 0);
  const uint32_t body[] = {mov(N, imm(500)),     add(A, B),         xor_(B, A),   rcr(A, imm(1)).wc(),
                           test(A, INA).wz(),    muxc(B, imm(0x10)), wrlong(A, P), djnz(N, imm(1)),
                           jmp(imm(0))};
  for (unsigned i = 0; i < sizeof body / sizeof body[0]; ++i) code[i] = body[i];
  code[A] = 0x12345678;
  code[B] = 0x9ABCDEF0;
  code[P] = 0x100;
  return code;
}

void run_busy(benchmark::State& state, int cogs) {
  uint64_t instructions = 0;
  for (auto _ : state) {
    sim::P1Chip chip;
    chip.set_clock_mode(0x6F);
    for (int c = 0; c < cogs; ++c) chip.start_cog(c, busy_loop());
    chip.run_until(8000000);  // 0.1 s at 80 MHz
    instructions += chip.instructions();
  }
  state.counters["instructions_per_s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

void BM_OneBusyCog(benchmark::State& state) { run_busy(state, 1); }
void BM_EightBusyCogs(benchmark::State& state) { run_busy(state, 8); }

// A byte receiver at 921600 bit/s on an 80 MHz chip, fed 1 KiB in bursts of
// 64 bytes 10 ms apart: most of the time it waits for a start bit.
void BM_SerialReceiverMostlyIdle(benchmark::State& state) {
  const unsigned RXM = 0x30, ZERO = 0x31, T = 0x32, BITS = 0x33, DATA = 0x34, D0 = 0x35, BT = 0x36, PTR = 0x37;
  std::vector<uint32_t> code(0x40, 0);
  const uint32_t body[] = {waitpeq(ZERO, RXM), mov(T, CNT),   add(T, D0),          mov(BITS, imm(8)),
                           waitcnt(T, BT),     test(RXM, INA).wc(), rcr(DATA, imm(1)), djnz(BITS, imm(4)),
                           shr(DATA, imm(24)), wrbyte(DATA, PTR),  add(PTR, imm(1)),  waitpne(ZERO, RXM),
                           jmp(imm(0))};
  for (unsigned i = 0; i < sizeof body / sizeof body[0]; ++i) code[i] = body[i];
  code[RXM] = 1u << 31;
  code[D0] = 3 * 87 / 2 - 10;
  code[BT] = 87;
  code[PTR] = 0x100;
  double simulated = 0;
  uint64_t instructions = 0;
  for (auto _ : state) {
    sim::P1Chip chip;
    chip.set_clock_mode(0x6F);
    sim::SerialTx host;
    chip.attach(host);
    chip.start_cog(0, code);
    std::vector<uint8_t> burst(64);
    for (int i = 0; i < 64; ++i) burst[i] = static_cast<uint8_t>(i * 7);
    for (int b = 0; b < 16; ++b) host.send(burst, 1e-3 + b * 10e-3, 921600);
    chip.run_until(chip.clock_at(0.170));
    simulated += chip.seconds(chip.clock());
    instructions += chip.instructions();
    if (chip.hub()[0x100 + 1023] != static_cast<uint8_t>(63 * 7)) state.SkipWithError("bytes lost");
  }
  state.counters["simulated_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["instructions_per_s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OneBusyCog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightBusyCogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialReceiverMostlyIdle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
