// --boards against one board: the same --fast load of a 32 KB image into
// RAM, through the FTDI adapter model (low latency, 4096-byte driver
// buffer) on a paced line, once on one board and once on eight at once,
// each a whole kestrin run from its start to its exit. The emulated cogs
// of every board run the assembled fast loader.
//
// Counters: the run's wall time for one board and for eight, their ratio
// (target: at most 1.25), the CPU that kestrin used (its own and its
// children's, user and system) for each board, and the simulator's own
// CPU, which tells whether it kept up with eight boards' lines.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sim/image.h"

namespace {

constexpr int kBoards = 8;

double cpu_seconds(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The boards: the six USB ports of the table, then ttyUSB6 and on by path.
std::vector<sim::Port> ftdi_boards(int count) {
  std::vector<sim::Port> ports;
  for (int i = 0; i < count; ++i) {
    sim::Port port{17 + i, {}};
    if (port.number > 22) port.path = "/dev/ttyUSB" + std::to_string(i);
    port.adapter = sim::kAdapterFtdi;
    ports.push_back(port);
  }
  return ports;
}

struct Measured {
  double wall_s = -1;     // negative: a board did not load
  double kestrin_cpu_s = 0;
  double sim_cpu_s = 0;
};

Measured measure(const sim::TempDir& dir, std::vector<std::string> args, int boards) {
  sim::Run run;
  run.args = std::move(args);
  run.ports = ftdi_boards(boards);
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;
  const double kestrin_before = cpu_seconds(RUSAGE_CHILDREN), sim_before = cpu_seconds(RUSAGE_SELF);
  const sim::Result r = sim::run_kestrin(run);
  Measured m;
  m.kestrin_cpu_s = cpu_seconds(RUSAGE_CHILDREN) - kestrin_before;
  m.sim_cpu_s = cpu_seconds(RUSAGE_SELF) - sim_before;
  if (r.status != 0) return m;
  for (const auto& [number, port] : r.ports)
    if (port.chip.cog_program_starts != 1) return m;
  m.wall_s = static_cast<double>(r.end_ns - r.start_ns) / 1e9;
  return m;
}

void BM_Boards(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  sim::TempDir dir;
  dir.write("prog.eeprom", sim::make_eeprom(sim::make_binary(32744, 11)));
  const std::string fast = "--fast=" + std::to_string(rate);
  std::string list;
  for (const sim::Port& port : ftdi_boards(kBoards))
    list += (list.empty() ? "" : ",") + (port.path.empty() ? sim::port_path(port.number) : port.path);
  for (auto _ : state) {
    const Measured one = measure(dir, {"-p", "17", fast, "prog.eeprom"}, 1);
    const Measured eight = measure(dir, {"--boards=" + list, fast, "prog.eeprom"}, kBoards);
    if (one.wall_s < 0 || eight.wall_s < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    state.SetIterationTime(eight.wall_s);
    state.counters["one_board_s"] = one.wall_s;
    state.counters["eight_boards_s"] = eight.wall_s;
    state.counters["ratio"] = eight.wall_s / one.wall_s;
    state.counters["cpu_ms_one_board"] = one.kestrin_cpu_s * 1000;
    state.counters["cpu_ms_per_board_of_8"] = eight.kestrin_cpu_s * 1000 / kBoards;
    state.counters["sim_cpu_s_8"] = eight.sim_cpu_s;
  }
}

BENCHMARK(BM_Boards)
    ->ArgNames({"rate"})
    ->Args({921600})
    ->Args({2000000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
