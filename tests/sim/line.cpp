/*
 * Converts between a byte and the low runs of its 8N1 frame. frame_levels lays out the ten slots
 * and low_runs groups them, and low_pulses and trailing_high build on those runs.
 * byte_with_low_runs goes the other way, from runs to the byte.
 */
#include "line.h"

#include <stdexcept>

namespace sim {

std::array<bool, kFrameSlots> frame_levels(uint8_t byte) {
  std::array<bool, kFrameSlots> levels{};
  levels[0] = false;  // start bit
  for (int bit = 0; bit < 8; ++bit) levels[1 + bit] = ((byte >> bit) & 1) != 0;
  levels[kFrameSlots - 1] = true;  // stop bit
  return levels;
}

uint8_t byte_with_low_runs(const std::vector<LowRun>& runs) {
  std::array<bool, kFrameSlots> levels;
  levels.fill(true);
  for (const LowRun& run : runs) {
    // Slot 8, data bit d7, is the last that may be low. Runs may touch or overlap; they simply
    // merge.
    if (run.slot < 0 || run.width < 1 || run.slot + run.width > kFrameSlots - 1)
      throw std::invalid_argument("a low run must lie between the start and the stop bit");
    for (int slot = run.slot; slot < run.slot + run.width; ++slot) levels[slot] = false;
  }
  if (levels[0]) throw std::invalid_argument("a frame begins with its low start bit");
  // Slot 1 + bit carries data bit `bit`: runs {0, 1} and {5, 2} clear bits 4 and 5, giving 0xCF.
  uint8_t byte = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (levels[1 + bit]) byte = static_cast<uint8_t>(byte | (1u << bit));
  return byte;
}

std::vector<LowRun> low_runs(uint8_t byte) {
  std::vector<LowRun> runs;
  const std::array<bool, kFrameSlots> levels = frame_levels(byte);
  for (int slot = 0; slot < kFrameSlots; ++slot) {
    if (levels[slot]) continue;
    if (slot > 0 && !levels[slot - 1])
      ++runs.back().width;
    else
      runs.push_back({slot, 1});
  }
  return runs;  // the stop bit is high, so no run is left open
}

std::vector<int> low_pulses(uint8_t byte) {
  std::vector<int> widths;
  for (const LowRun& run : low_runs(byte)) widths.push_back(run.width);
  return widths;
}

int trailing_high(uint8_t byte, int stop_bits) {
  const LowRun last = low_runs(byte).back();  // the start bit is always low
  // For 0x00 the only run is {0, 9}, which leaves 1 with one stop bit and 2 with two.
  return kFrameSlots - (last.slot + last.width) + (stop_bits - 1);
}

}  // namespace sim
