// Follow-on upload speed: a 64 KiB file sent with -x to the simulated page
// loader over a paced line at 115200 bit/s, one whole kestrin run.
//
// Reports the time per page beside the line-time bound of a page: the bytes
// of its frame on the line (stuffed FFs included), 10 bit-times each, plus
// the fixed 25 ms sleep before the reply is read. The paced line has a
// transmit FIFO: the last write of a frame returns while the FIFO still
// drains, so that much of the frame's line time overlaps the sleep, and the
// bound with the FIFO is the line time plus what is left of the 25 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr int kBaud = 115200;
constexpr size_t kFileBytes = 64 * 1024;
constexpr double kReplySleepMs = 25.0;
constexpr size_t kTxFifoBytes = 256;  // the interposer's default transmit FIFO

// Every byte value, FFs among them, so the frames carry stuffing.
std::vector<uint8_t> file_bytes() {
  std::vector<uint8_t> bytes(kFileBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 100);
  return bytes;
}

// Bytes of a page frame on the line: address and length longs and 512 data
// bytes, each data byte 0xFF twice.
size_t frame_bytes(const sim::ChipRecord::PageFrame& page) {
  const uint32_t address = page.offset | static_cast<uint32_t>(page.cpu) << 24;
  size_t bytes = 8 + page.data.size();
  for (int i = 0; i < 4; ++i) bytes += (address >> (8 * i) & 0xFF) == 0xFF;
  for (uint8_t b : page.data) bytes += b == 0xFF;
  return bytes;
}

double line_ms(size_t bytes) { return 1000.0 * 10.0 * static_cast<double>(bytes) / kBaud; }

void BM_UploadPaced64KiB(benchmark::State& state) {
  sim::TempDir dir;
  const std::vector<uint8_t> bytes = file_bytes();
  dir.write("prog.bin", bytes);
  sim::Run run;
  run.args = {"-x", "-p", "17", "-f", "0", "-b", std::to_string(kBaud), "prog.bin"};
  run.ports = {{17, {"loader-running"}}};
  run.cwd = dir.path();
  run.paced = true;

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    if (r.status != 0 || chip.file() != bytes || chip.pages.size() != kFileBytes / 512) {
      state.SkipWithError(("upload incomplete: " + r.err).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(r.end_ns - r.start_ns) / 1e9);

    // Steady state: from the end of the first frame to the end of the last.
    const size_t pages = chip.pages.size();
    const double page_ms = static_cast<double>(chip.pages.back().t_ns - chip.pages.front().t_ns) / 1e6 /
                           static_cast<double>(pages - 1);
    double bound_ms = 0;
    for (const auto& page : chip.pages) bound_ms += line_ms(frame_bytes(page)) + kReplySleepMs;
    bound_ms /= static_cast<double>(pages);
    const double fifo_ms = line_ms(kTxFifoBytes);
    const double fifo_bound_ms = bound_ms - std::min(fifo_ms, kReplySleepMs);

    state.counters["pages"] = static_cast<double>(pages);
    state.counters["ms_per_page"] = page_ms;
    state.counters["bound_ms_per_page"] = bound_ms;
    state.counters["line_ms_per_page"] = bound_ms - kReplySleepMs;
    state.counters["fifo_bound_ms_per_page"] = fifo_bound_ms;
    state.counters["ratio_to_bound"] = page_ms / bound_ms;
    state.counters["total_s"] = static_cast<double>(r.end_ns - r.start_ns) / 1e9;
  }
}

BENCHMARK(BM_UploadPaced64KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
