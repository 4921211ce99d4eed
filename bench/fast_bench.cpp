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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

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
  // comes in: the disarm (3 + 2 bytes) and 512 pages of 3 + 64 bytes, each
  // with its 5 ms write cycle, then the read-back's 4 + 32768 bytes, 9 bits
  // a byte at 400 kHz; page 0 waits for the last packet.
  const double bit_ms = 2.5e-3;
  const double page_ms = 5.0 + 67 * 9 * bit_ms;
  const double programming_ms = std::max(5.0 + 5 * 9 * bit_ms + 511 * page_ms, image_ms) + page_ms;
  return rom_ms + packet0_ms + programming_ms + 32772 * 9 * bit_ms;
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

}  // namespace

BENCHMARK_MAIN();
