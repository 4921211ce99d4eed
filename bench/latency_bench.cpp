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

namespace {

constexpr int kBaud = 115200;
constexpr size_t kFileBytes = 64 * 1024;
constexpr double kReplySleepMs = 25.0;
constexpr double kAllowedOverBound = 0.05;  // granted: within 5% of the bound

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

// The reply: a sync pair and the LRC, which goes out stuffed when it is 0xFF.
size_t reply_bytes(const sim::ChipRecord::PageFrame& page) { return page.lrc == 0xFF ? 4 : 3; }

double line_ms(size_t bytes) { return 1000.0 * 10.0 * static_cast<double>(bytes) / kBaud; }

void upload(benchmark::State& state, const char* adapter) {
  sim::TempDir dir;
  const std::vector<uint8_t> bytes = file_bytes();
  dir.write("prog.bin", bytes);
  sim::Run run;
  run.args = {"-x", "-p", "17", "-f", "0", "-b", std::to_string(kBaud), "prog.bin"};
  sim::Port port{17, {"loader-running"}};
  port.adapter = adapter;
  run.ports = {port};
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;

  for (auto _ : state) {
    const sim::Result r = sim::run_kestrin(run);
    const sim::PortResult& result = r.ports.at(17);
    const sim::ChipRecord& chip = result.chip;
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
    for (size_t i = 1; i < pages; ++i) {
      const double frame = line_ms(frame_bytes(chip.pages[i]));
      bound_ms += std::max(frame, kReplySleepMs) + line_ms(reply_bytes(chip.pages[i - 1]));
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
