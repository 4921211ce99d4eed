// Follow-on upload through a USB adapter with a latency timer: a 64 KiB file
// sent with -x at 115200 bit/s over a paced line with a USB driver's
// 4096-byte transmit buffer, through the FTDI model (replies held in 62-byte
// packets for its 16 ms latency timer), with low latency granted (1 ms) and
// refused (a driver without the setting).
//
// The protocol waits for each page's reply before it sends the next page,
// so a page can take no less than its frame and its reply on the line: the
// line-time bound (the 25 ms sleep after a frame lies within the frame's own
// line time here, as the driver takes the whole frame at once). Reported
// beside it: the time per page at the chip, and the program's calls on the
// port per page (reads, writes, ioctls) as the interposer counts them.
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
constexpr double kAllowedOverBound = 0.05;  // granted: within 5% of the bound

void upload(benchmark::State& state, const char* adapter) {
  sim::TempDir dir;
  const std::vector<uint8_t> bytes = sim::make_page_file(kFileBytes);
  sim::Port port{17, {"loader-running"}};
  port.adapter = adapter;
  sim::Run run = bench::page_upload(dir, bytes, kBaud, port);
  run.tx_buffer = sim::kUsbDriverBuffer;

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    if (!bench::delivered(state, r, bytes)) return;
    const sim::PortResult& result = r.ports.at(17);
    const sim::ChipRecord& chip = result.chip;
    state.SetIterationTime(static_cast<double>(r.end_ns - r.start_ns) / 1e9);

    const size_t pages = chip.pages.size();
    const double page_ms = bench::steady_page_ms(chip);
    double bound_ms = 0;
    for (size_t i = 1; i < pages; ++i) {
      const double frame = bench::line_ms(bench::frame_bytes(chip.pages[i]), kBaud);
      bound_ms += std::max(frame, kReplySleepMs) + bench::line_ms(bench::reply_bytes(chip.pages[i - 1]), kBaud);
    }
    bound_ms /= static_cast<double>(pages - 1);

    state.counters["pages"] = static_cast<double>(pages);
    state.counters["ms_per_page"] = page_ms;
    state.counters["bound_ms_per_page"] = bound_ms;
    state.counters["ratio_to_bound"] = page_ms / bound_ms;
    state.counters["port_calls_per_page"] = static_cast<double>(result.calls) / static_cast<double>(pages);
    state.counters["writes_per_page"] = static_cast<double>(std::count_if(result.writes.begin(), result.writes.end(), [](int n) { return n > 0; })) / static_cast<double>(pages);
    state.counters["total_s"] = static_cast<double>(r.end_ns - r.start_ns) / 1e9;
    if (std::string(adapter) == sim::kAdapterFtdi && page_ms > bound_ms * (1 + kAllowedOverBound))
      state.SkipWithError("low latency granted, but the pages are more than 5% slower than the line");
  }
}

void BM_UploadFtdiLowLatencyGranted(benchmark::State& state) { upload(state, sim::kAdapterFtdi); }
void BM_UploadFtdiLowLatencyRefused(benchmark::State& state) { upload(state, sim::kAdapterFixedLatency); }

BENCHMARK(BM_UploadFtdiLowLatencyGranted)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFtdiLowLatencyRefused)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
