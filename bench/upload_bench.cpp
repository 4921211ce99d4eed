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
#include "page_line.h"
#include "sim/image.h"

namespace {

constexpr int kBaud = 115200;
constexpr size_t kFileBytes = 64 * 1024;
constexpr double kReplySleepMs = 25.0;
constexpr size_t kTxFifoBytes = 256;  // the interposer's default transmit FIFO

void BM_UploadPaced64KiB(benchmark::State& state) {
  sim::TempDir dir;
  const std::vector<uint8_t> bytes = sim::make_page_file(kFileBytes);
  const sim::Run run = bench::page_upload(dir, bytes, kBaud, {17, {"loader-running"}});

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    if (!bench::delivered(state, r, bytes)) return;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    state.SetIterationTime(static_cast<double>(r.end_ns - r.start_ns) / 1e9);

    const size_t pages = chip.pages.size();
    const double page_ms = bench::steady_page_ms(chip);
    double bound_ms = 0;
    for (const auto& page : chip.pages) bound_ms += bench::line_ms(bench::frame_bytes(page), kBaud) + kReplySleepMs;
    bound_ms /= static_cast<double>(pages);
    const double fifo_ms = bench::line_ms(kTxFifoBytes, kBaud);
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
