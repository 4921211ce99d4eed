// The host's serial line on the chip's pins: P31 (host to chip) and P30
// (chip to host), bit by bit, in the chip's own clocks.
//
// The host keeps time in seconds; the chip counts clocks at whatever rate
// its clock runs (P1Chip::seconds). A crystal that is off by some percent
// therefore makes the host's bits longer or shorter in clocks than the
// program expects, as on a board.
#pragma once

#include <cstdint>
#include <vector>

#include "p1chip.h"

namespace sim {

// Host to chip: 8N1 frames on P31 (start bit low, 8 data bits LSB first, 1
// or 2 stop bits), idle high. The adapter's output is push-pull, so the pin
// is always driven.
class SerialTx : public PinDevice {
 public:
  explicit SerialTx(int pin = 31) : mask_(1u << pin) {}

  // Bytes back to back at `baud`, the first starting at `at_seconds` or
  // when the bytes queued before have ended, whichever is later.
  void send(const std::vector<uint8_t>& bytes, double at_seconds, double baud, int stop_bits = 1);
  // The same with a fractional number of clocks per bit, from a clock on.
  void send_clocks(const std::vector<uint8_t>& bytes, double at_clock, double clocks_per_bit, int stop_bits = 1);
  // When the last queued frame ends (its last stop bit), in seconds.
  double end_seconds() const;
  bool busy() const { return !edges_.empty(); }

  uint32_t drive_mask() const override { return mask_; }
  uint32_t levels() const override { return high_ ? mask_ : 0; }
  uint64_t next_event(uint64_t now) override;
  void at_event(uint64_t clock) override;
  void on_pins(uint64_t, uint32_t) override {}

 private:
  struct Edge {
    double when;      // seconds, or clocks when `in_clocks`
    bool in_clocks;
    bool high;
  };
  uint64_t clock_of(const Edge& e) const;
  double seconds_of(double when, bool in_clocks) const;

  uint32_t mask_;
  bool high_ = true;
  std::vector<Edge> edges_;  // pending, in time order
  size_t next_ = 0;          // first edge not yet on the pin
  double tail_ = 0.0;        // end of the last frame queued
  bool tail_in_clocks_ = false;
};

// Chip to host: decodes 8N1 on P30 at the host's rate, sampling each bit in
// its middle from the start edge, as a UART does. A pin nobody drives reads
// high when `pull_up` (the adapter's input pulls up), low otherwise.
class SerialRx : public PinDevice {
 public:
  struct Byte {
    uint8_t value;
    double seconds;  // start edge
    uint64_t clock;  // start edge
    bool framing_error;  // stop bit sampled low
  };

  explicit SerialRx(double baud, int pin = 30, bool pull_up = true) : mask_(1u << pin), pull_up_(pull_up) {
    rates_.push_back({0.0, baud});
  }
  // Frames that start from `at_seconds` on are decoded at this rate.
  void set_baud(double baud, double at_seconds);
  // The bytes whose stop bit has been sampled by `clock`, in order, once.
  std::vector<Byte> take(uint64_t clock);

  uint32_t drive_mask() const override { return 0; }
  uint32_t levels() const override { return 0; }
  uint32_t pull_ups() const override { return pull_up_ ? mask_ : 0; }
  uint64_t next_event(uint64_t) override { return kNoClock; }
  void at_event(uint64_t) override {}
  void on_pins(uint64_t clock, uint32_t pins) override;

 private:
  struct Change {
    double seconds;
    uint64_t clock;
    bool high;
  };
  struct Rate {
    double from;
    double baud;
  };
  bool level_at(double seconds);
  double baud_at(double seconds) const;

  uint32_t mask_;
  bool pull_up_;
  bool known_ = false;  // a level was seen
  bool high_ = true;
  std::vector<Change> changes_;
  size_t cursor_ = 0;         // level_at's position in changes_
  double hunt_from_ = -1.0;   // the next start edge is looked for from here
  std::vector<Rate> rates_;
};

}  // namespace sim
