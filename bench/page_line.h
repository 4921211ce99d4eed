// Line time of the page protocol, for the benchmarks' bounds: what each
// page and its reply take on the wire, 10 bit-times a byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "propeller.h"

namespace bench {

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
