// The page protocol's benchmarks: one follow-on upload run, and the line
// time of the protocol for their bounds, what each page and its reply take
// on the wire, 10 bit-times a byte.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "propeller.h"

namespace bench {

// `bytes`, written to a file in `dir` and sent with -x, at `baud`, to the
// loader running on port 17, over a paced line.
inline sim::Run page_upload(const sim::TempDir& dir, const std::vector<uint8_t>& bytes, int baud,
                            const sim::Port& port) {
  dir.write("prog.bin", bytes);
  sim::Run run;
  run.args = {"-x", "-p", "17", "-f", "0", "-b", std::to_string(baud), "prog.bin"};
  run.ports = {port};
  run.cwd = dir.path();
  run.paced = true;
  return run;
}

// Whether the run stored `bytes` whole, in pages of 512; the benchmark is
// marked failed when it did not.
inline bool delivered(benchmark::State& state, const sim::Result& r, const std::vector<uint8_t>& bytes) {
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  if (r.status == 0 && chip.file() == bytes && chip.pages.size() == bytes.size() / 512) return true;
  state.SkipWithError(("upload incomplete: " + r.err).c_str());
  return false;
}

// A page frame: address and length longs and 512 data bytes, each 0xFF
// among them sent twice.
inline size_t frame_bytes(const sim::ChipRecord::PageFrame& page) {
  const uint32_t address = page.offset | static_cast<uint32_t>(page.cpu) << 24;
  size_t bytes = 8 + page.data.size();
  for (int i = 0; i < 4; ++i) bytes += (address >> (8 * i) & 0xFF) == 0xFF;
  for (uint8_t b : page.data) bytes += b == 0xFF;
  return bytes;
}

// The reply: a sync pair and the LRC, which goes out stuffed when it is 0xFF.
inline size_t reply_bytes(const sim::ChipRecord::PageFrame& page) { return page.lrc == 0xFF ? 4 : 3; }

inline double line_ms(size_t bytes, int baud) { return 1000.0 * 10.0 * static_cast<double>(bytes) / baud; }

// Time per page in the steady state: from the end of the first frame to the
// end of the last.
inline double steady_page_ms(const sim::ChipRecord& chip) {
  const size_t pages = chip.pages.size();
  if (pages < 2) return 0;
  return static_cast<double>(chip.pages.back().t_ns - chip.pages.front().t_ns) / 1e6 / static_cast<double>(pages - 1);
}

}  // namespace bench
