// Line model: how one 8N1 byte looks on the wire.
//
// A frame is ten slots of one bit-time each: the start bit (low), data bits
// d0..d7 (a 1 is high), the stop bit (high). The line idles high, so a low
// run never crosses from one byte into the next.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

constexpr int kFrameSlots = 10;

// Line levels of one frame, slot 0 = start bit; true = high.
std::array<bool, kFrameSlots> frame_levels(uint8_t byte);

// A low run of `width` bit-times beginning at `slot` (0 = start bit).
struct LowRun {
  int slot;
  int width;
};

// The byte whose frame is low exactly in these runs and high elsewhere: the
// reverse of low_pulses, for building the chip's reply bytes. Throws
// std::invalid_argument unless a run holds the start bit and none reaches
// the stop bit.
uint8_t byte_with_low_runs(const std::vector<LowRun>& runs);

// The low runs of one frame, in line order: 0xCF -> {{0, 1}, {5, 2}}.
std::vector<LowRun> low_runs(uint8_t byte);

// Their widths in bit-times: 0xCF -> {1, 2}, 0x6B -> {1, 1, 1, 1},
// 0x92 -> {2, 2, 2}.
std::vector<int> low_pulses(uint8_t byte);

// The high bit-times after the frame's last low run, its stop bits
// included: 0xCF -> 3, 0xFF -> 9 (one stop bit).
int trailing_high(uint8_t byte, int stop_bits = 1);

}  // namespace sim
