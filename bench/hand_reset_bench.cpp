// The wait for a reset by hand (--reset=none): the share of presses that
// load, over press moments spread evenly across kestrin's cycle of tries,
// on a paced line at 115200 and 19200 bit/s against a chip whose RC clock
// runs at 8, 12 or 20 MHz. A press is lost when the ROM starts while a try
// is on the line, or when its window (150 ms at 20 MHz) ends before the
// next try's handshake is in.
//
// Each press is one whole kestrin run: the press ends a set time after the
// start of the second try ("hand-reset-after-try=2:MS"). A lost press ends
// the run as soon as the chip has booted its EEPROM. Reported: the share,
// the cycle (from one try's start to the next), a try's line time T, and
// the share the cycle allows, 1 - T / cycle.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/image.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int kPresses = 40;

sim::Run hand_reset_run(const sim::TempDir& dir, int baud, int mhz, const std::string& press) {
  sim::Run run;
  run.args = {"--reset=none", "-p", "17", "-b", std::to_string(baud), "prog.binary"};
  run.ports = {{17, {press, "rc-clock=" + std::to_string(mhz)}}};
  run.cwd = dir.path();
  run.paced = true;
  return run;
}

// The tries of a run that no press ends: their starts (the frame start of a
// byte after 20 ms of quiet line) and the line time of one.
struct Cycle {
  std::vector<int64_t> starts;
  double try_ms = 0;
};

Cycle tries_of(const sim::ChipRecord& chip, int baud) {
  const int64_t frame_ns = 10 * 1000000000LL / baud;
  Cycle cycle;
  int64_t last = INT64_MIN;
  int bytes = 0, first_try_bytes = 0;
  for (const auto& byte : chip.received) {
    if (cycle.starts.empty() || byte.t_ns - last >= 20 * kMs) {
      if (cycle.starts.size() == 1) first_try_bytes = bytes;
      cycle.starts.push_back(byte.t_ns - frame_ns);
    }
    ++bytes;
    last = byte.t_ns;
  }
  cycle.try_ms = static_cast<double>(first_try_bytes * frame_ns) / 1e6;
  return cycle;
}

void BM_HandResetShare(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const int mhz = static_cast<int>(state.range(1));
  sim::TempDir dir;
  dir.write("prog.binary", sim::make_empty_program());

  for (auto _ : state) {
    // The cycle, from a run that waits 1.5 s without a press.
    sim::Run probe = hand_reset_run(dir, baud, mhz, "hand-reset=600000");
    probe.interrupt = {SIGINT, [](const sim::Progress& p) { return p.elapsed_ns > 1500 * kMs; }};
    const Cycle cycle = tries_of(sim::run_kestrin(probe).ports.at(17).chip, baud);
    if (cycle.starts.size() < 4) {
      state.SkipWithError("too few tries");
      return;
    }
    const double cycle_ms =
        static_cast<double>(cycle.starts.back() - cycle.starts[1]) / static_cast<double>(cycle.starts.size() - 2) / 1e6;

    int loaded = 0;
    for (int i = 0; i < kPresses; ++i) {
      const int press_ms = static_cast<int>((i + 0.5) * cycle_ms / kPresses + 0.5);
      sim::Run run = hand_reset_run(dir, baud, mhz, "hand-reset-after-try=2:" + std::to_string(press_ms));
      run.interrupt = {SIGINT, [](const sim::Progress& p) { return !p.chip.record().eeprom_boots.empty(); }};
      const sim::Result r = sim::run_kestrin(run);
      loaded += r.status == 0 && r.ports.at(17).chip.load_complete;
    }
    state.counters["share_pct"] = 100.0 * loaded / kPresses;
    state.counters["cycle_ms"] = cycle_ms;
    state.counters["try_ms"] = cycle.try_ms;
    state.counters["allowed_pct"] = 100.0 * (1.0 - cycle.try_ms / cycle_ms);
  }
}

BENCHMARK(BM_HandResetShare)
    ->ArgNames({"baud", "mhz"})
    ->Args({115200, 8})
    ->Args({115200, 12})
    ->Args({115200, 20})
    ->Args({19200, 8})
    ->Args({19200, 12})
    ->Args({19200, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
