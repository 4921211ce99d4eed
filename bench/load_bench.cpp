// First-stage load speed: a full 32 KiB image loaded into RAM over a paced
// line with a USB adapter driver's 4096-byte transmit buffer, against a chip
// that answers at once, one whole kestrin run per baud rate.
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

void BM_FullRamLoadOverUsb(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const double frame_ms = 10.0 * 1000.0 / baud;
  const std::vector<uint8_t> image = sim::make_eeprom(sim::make_binary(16384, 1));
  const int length = stream_length(image, baud);
  sim::TempDir dir;
  dir.write("prog.eeprom", image);
  sim::Run run;
  run.args = {"-p", "17", "-b", std::to_string(baud), "prog.eeprom"};
  run.ports = {{17, {}}};
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    const size_t last = kHandshakeBytes + static_cast<size_t>(length) - 1;
    if (r.status != 0 || chip.image != image || chip.replies.size() != 1 || chip.received.size() <= last) {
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

BENCHMARK(BM_FullRamLoadOverUsb)
    ->Arg(115200)
    ->Arg(230400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
