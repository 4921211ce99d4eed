// --fast against the ROM path: a 32 KB image into RAM, and into the EEPROM,
// through the FTDI adapter model (low latency, 4096-byte driver buffer) on
// a paced line, one whole kestrin run each, timed from the reset pulse to
// the program's start on the simulated chip (the emulated cogs run the
// assembled fast loader; the EEPROM is the 24LC256 model with its 5 ms
// write cycle).
//
// Beside each fast run: the protocol's own line-time bound, the time its
// bytes need on the wire (handshake and launcher at 115200, the packets at
// the rate with their stop bits; with -e the EEPROM's 513 write cycles and
// its bus time at 400 kHz, which overlap the image's packets: see
// bound_ms), and the ROM path's run of the same image
// at 115200. Each twice: on the simulator's quick chip (its ROM answers at
// once, as in the other load benchmarks), and with the ROM's own times at
// 12 MHz (100 ms to add up its RAM after every load, the launcher's too;
// 4 s to program the EEPROM and 1.3 s to verify it on the ROM path).
// Targets: RAM <= 0.8 s at 921600, <= 0.6 s at 2000000; -e <= 4.5 s.
//
// Then -e through the fast loader at 2000000 bit/s with the ROM at 12 MHz
// onto a board whose 32 KB EEPROM holds the same 5 KB image (target
// 1.5 s), another 5 KB program (2.0 s) or nothing, under a 32 KB image
// (4.6 s), from the reset pulse to the program's start; and --read-eeprom
// of 32 KB, on the RC clock at 12 MHz (2.5 s) and with --clock at 80 MHz
// and 2000000 bit/s (1.2 s), from the reset pulse to the reboot that ends
// the read (the file is in place then), and the whole run. Beside each the
// EEPROM's own bound for the same work (eeprom_bound.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "eeprom_bound.h"
#include "fast.h"
#include "harness.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"

namespace {

constexpr int kRomBaud = 115200;
constexpr double kHandshakeBytes = 251 + 4;

const std::vector<uint8_t>& image() {
  static const std::vector<uint8_t> bytes = sim::make_eeprom(sim::make_binary(32744, 11));
  return bytes;
}

// The launcher's load stream through the ROM protocol, in bytes.
int launcher_stream(int rate) {
  const std::vector<unsigned char> rest = fast_extension(image().data(), 32768, rate, false);
  const std::vector<unsigned char> launcher =
      fast_launcher(80000000, 0x6F, rate, static_cast<uint32_t>(rest.size()));
  std::vector<unsigned char> stream(launcher.size() * 3 + 32);
  unsigned char* cursor = stream.data();
  unsigned char punch = 1;
  settings::diagnose = 0;
  settings::baudrate = kRomBaud;
  int length = Pack32Bits(&cursor, &punch, 1) + Pack32Bits(&cursor, &punch, static_cast<uint32_t>(launcher.size() / 4));
  for (size_t i = 0; i < launcher.size(); i += 4) {
    uint32_t value = launcher[i] | launcher[i + 1] << 8 | launcher[i + 2] << 16 |
                     static_cast<uint32_t>(launcher[i + 3]) << 24;
    length += Pack32Bits(&cursor, &punch, value);
  }
  return length;
}

double bound_ms(int rate, bool eeprom) {
  const double rom_ms = (kHandshakeBytes + launcher_stream(rate)) * 10 * 1000.0 / kRomBaud;
  // Packet 0 (the loader's extension) at the loader's rate, then the image's.
  const int loader_rate = fast_loader_rate(80000000, rate);
  const double packet0_bytes = static_cast<double>(fast_extension(image().data(), 32768, rate, eeprom).size() + 4);
  const int loader_stops = fast_stop_bits(fast_bit_clocks(80000000, loader_rate));
  const int stop_bits = fast_stop_bits(fast_bit_clocks(80000000, rate));
  const double packet0_ms = packet0_bytes * (9 + loader_stops) * 1000.0 / loader_rate;
  const double packet_bytes = fast_packet_bytes(eeprom);
  const double image_ms = 32768 / packet_bytes * (packet_bytes + 4) * (9 + stop_bits) * 1000.0 / rate;
  if (!eeprom) return rom_ms + packet0_ms + image_ms;
  // With -e the EEPROM cog starts after packet 0 and works while the image
  // comes in: onto the erased EEPROM, every page read up to its first byte
  // that differs, then written, after the disarm, and read back
  // (eeprom_bound.h); page 0 waits for the last packet.
  const double page_ms = bound::kCycleMs + 67 * bound::kByteMs;
  const double eeprom_ms = bound::programming_ms(image(), std::vector<uint8_t>(0x8000, 0xFF), nullptr);
  return rom_ms + packet0_ms + std::max(eeprom_ms - page_ms, image_ms) + page_ms;
}

// Reset pulse to program start, in ms; negative when the run failed.
double reset_to_start_ms(const sim::Run& run) {
  const sim::Result r = sim::run_kestrin(run);
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  if (r.status != 0 || chip.resets.empty() || chip.loader_starts.empty() || chip.ram != image()) return -1.0;
  return static_cast<double>(chip.loader_starts.back() - chip.resets.front().asserted_ns) / 1e6;
}

sim::Run run_of(const sim::TempDir& dir, std::vector<std::string> args, std::vector<std::string> chip = {}) {
  sim::Run run;
  run.args = std::move(args);
  run.ports = {{17, chip}};
  run.ports[0].adapter = sim::kAdapterFtdi;
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;
  return run;
}

void BM_FastLoad(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool eeprom = state.range(1) != 0;
  sim::TempDir dir;
  dir.write("prog.eeprom", image());
  std::vector<std::string> fast = {"-p", "17", "--fast=" + std::to_string(rate), "prog.eeprom"};
  std::vector<std::string> rom = {"-p", "17", "prog.eeprom"};
  if (eeprom) {
    fast.insert(fast.begin(), "-e");
    rom.insert(rom.begin(), "-e");
  }
  const std::vector<std::string> rc12 = {"rc-clock=12"};
  for (auto _ : state) {
    const double fast_ms = reset_to_start_ms(run_of(dir, fast));
    const double fast_rc12_ms = reset_to_start_ms(run_of(dir, fast, rc12));
    const double rom_ms = reset_to_start_ms(run_of(dir, rom));
    const double rom_rc12_ms = reset_to_start_ms(run_of(dir, rom, rc12));
    if (fast_ms < 0 || fast_rc12_ms < 0 || rom_ms < 0 || rom_rc12_ms < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    state.SetIterationTime(fast_ms / 1000.0);
    state.counters["fast_ms"] = fast_ms;
    state.counters["bound_ms"] = bound_ms(rate, eeprom);
    state.counters["rom_path_ms"] = rom_ms;
    state.counters["fast_rc12_ms"] = fast_rc12_ms;
    state.counters["rom_path_rc12_ms"] = rom_rc12_ms;
    state.counters["launcher_bytes"] = launcher_stream(rate);
  }
}

BENCHMARK(BM_FastLoad)
    ->ArgNames({"rate", "eeprom"})
    ->Args({921600, 0})
    ->Args({2000000, 0})
    ->Args({921600, 1})
    ->Args({2000000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the EEPROM's states under -e, and its reads

void BM_FastEepromOnto(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bound::Holding holds = bound::holding(kind);
  const std::vector<uint8_t>& ram = holds.image;
  const std::vector<uint8_t>& old = holds.before;
  const double targets[] = {1500, 2000, 4600};
  sim::TempDir dir;
  dir.write("prog.eeprom", ram);
  const std::string seed = dir.write("seed.bin", old);
  const std::vector<std::string> args = {"-p", "17", "-e", "--fast=2000000", "prog.eeprom"};
  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run_of(dir, args, {"rc-clock=12", "eeprom=" + seed}));
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    if (r.status != 0 || chip.eeprom != ram || chip.loader_starts.empty() || chip.ram != ram) {
      state.SkipWithError("the load failed");
      return;
    }
    const double ms = static_cast<double>(chip.loader_starts.back() - chip.resets.front().asserted_ns) / 1e6;
    int differ = 0;
    state.SetIterationTime(ms / 1000.0);
    state.counters["fast_ms"] = ms;
    state.counters["target_ms"] = targets[kind];
    state.counters["eeprom_bound_ms"] = bound::programming_ms(ram, old, &differ);
    state.counters["pages_differing"] = differ;
    state.counters["write_cycles"] = chip.eeprom_write_cycles;
  }
}

BENCHMARK(BM_FastEepromOnto)->Apply(bound::each_holding);

// 0: on the RC clock at 12 MHz; 1: --clock at 80 MHz, 2000000 bit/s.
void BM_ReadEeprom(benchmark::State& state) {
  const bool crystal = state.range(0) != 0;
  sim::TempDir dir;
  const std::string seed = dir.write("seed.bin", image());
  std::vector<std::string> args = {"-p", "17", "--read-eeprom=backup.eeprom"};
  if (crystal) args.insert(args.end(), {"--clock=80000000:xtal1+pll16x", "--fast=2000000"});
  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run_of(dir, args, {"rc-clock=12", "eeprom=" + seed}));
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    if (r.status != 0 || chip.cog_reboots.size() != 1) {
      state.SkipWithError("the read failed");
      return;
    }
    const double ms = static_cast<double>(chip.cog_reboots[0] - chip.resets.front().asserted_ns) / 1e6;
    state.SetIterationTime(ms / 1000.0);
    state.counters["read_ms"] = ms;
    state.counters["target_ms"] = crystal ? 1200 : 2500;
    state.counters["run_ms"] = static_cast<double>(r.end_ns - r.start_ns) / 1e6;
    state.counters["eeprom_bound_ms"] = bound::read_ms(32768, 16);
  }
}

BENCHMARK(BM_ReadEeprom)
    ->ArgName("crystal")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
