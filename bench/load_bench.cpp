// First-stage load speed: a program that fills the 32 KiB of RAM loaded over
// a paced line with a USB adapter driver's 4096-byte transmit buffer, against
// a chip that answers at once, one whole kestrin run per baud rate; and the
// 32 KiB .eeprom file of a small program beside its .binary, at 115200.
//
// The bound of a load is the line time of its stream: every byte 10
// bit-times. Reported beside it: the time from the first byte of the stream
// at the chip to the checksum reply, and the part of that which came after
// the stream's last byte (the reply wait's own cost: one poll byte's line
// time when nothing is wasted). The whole run adds the reset, the handshake
// and the program's start and exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"

namespace {

constexpr size_t kHandshakeBytes = 251 + 4;  // the handshake and the version's clock bytes

// The length of the load stream kestrin will send for `image` at `baud`.
int stream_length(const std::vector<uint8_t>& image, int baud) {
  std::copy(image.begin(), image.end(), buffer);
  settings::baudrate = baud;
  settings::eeprom = 0;
  settings::diagnose = 0;
  return EncodeBinary(static_cast<uint32_t>(image.size()));
}

// One paced run over a USB driver's buffer that loads `name`.
sim::Run usb_run(const sim::TempDir& dir, const char* name, int baud) {
  sim::Run run;
  run.args = {"-p", "17", "-b", std::to_string(baud), name};
  run.ports = {{17, {}}};
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;
  return run;
}

// The chip took the image: its RAM is the file's, zeros and stack markers.
bool loaded(const sim::Result& r, const std::vector<uint8_t>& image) {
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  return r.status == 0 && chip.ram == sim::rom_ram(image) && chip.replies.size() == 1;
}

void BM_FullRamLoadOverUsb(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const double frame_ms = 10.0 * 1000.0 / baud;
  const std::vector<uint8_t> image = sim::make_binary(32760, 1);
  const int length = stream_length(image, baud);
  sim::TempDir dir;
  dir.write("prog.binary", image);
  const sim::Run run = usb_run(dir, "prog.binary", baud);

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    const size_t last = kHandshakeBytes + static_cast<size_t>(length) - 1;
    if (!loaded(r, image) || chip.received.size() <= last) {
      state.SkipWithError(("load failed: " + r.err).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(r.end_ns - r.start_ns) / 1e9);
    const double first_ms = static_cast<double>(chip.received[kHandshakeBytes].t_ns) / 1e6 - frame_ms;
    const double last_ms = static_cast<double>(chip.received[last].t_ns) / 1e6;
    const double reply_ms = static_cast<double>(chip.replies[0].t_ns) / 1e6;
    const double bound_ms = length * frame_ms;
    state.counters["stream_bytes"] = length;
    state.counters["bound_ms"] = bound_ms;
    state.counters["load_ms"] = reply_ms - first_ms;
    state.counters["ratio_to_bound"] = (reply_ms - first_ms) / bound_ms;
    state.counters["wait_after_stream_ms"] = reply_ms - last_ms;
    state.counters["total_s"] = static_cast<double>(r.end_ns - r.start_ns) / 1e9;
  }
}

// The .eeprom file a compiler writes for a 1 KiB program (32 KiB, nearly all
// zeros) and the program's .binary: the whole run's time and the stream.
void BM_SmallProgram(benchmark::State& state, bool eeprom_file) {
  const std::vector<uint8_t> program = sim::make_binary(1024, 3);
  const std::vector<uint8_t> image = eeprom_file ? sim::make_eeprom(program) : program;
  const char* name = eeprom_file ? "prog.eeprom" : "prog.binary";
  sim::TempDir dir;
  dir.write(name, image);
  const sim::Run run = usb_run(dir, name, 115200);
  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    if (!loaded(r, image)) {
      state.SkipWithError(("load failed: " + r.err).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(r.end_ns - r.start_ns) / 1e9);
    state.counters["stream_bytes"] = stream_length(image, 115200);
    state.counters["total_s"] = static_cast<double>(r.end_ns - r.start_ns) / 1e9;
  }
}

BENCHMARK(BM_FullRamLoadOverUsb)
    ->Arg(115200)
    ->Arg(230400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmallProgram, eeprom_file, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmallProgram, binary_file, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
