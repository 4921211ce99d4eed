/*
 * Turns bytes into timed level changes on one pin, and the level changes of another pin back into
 * bytes. For sending, send and send_clocks queue edges, next_event gives the clock of the first
 * one pending, and at_event puts it on the pin. For receiving, on_pins records changes, and take
 * decodes the frames whose stop bit has passed and drops what it has used. The two directions
 * share no state, but both convert between seconds and clocks through the chip.
 */
#include "serial_pins.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

// ---- Host to chip -------------------------------------------------------------

namespace {
// The first whole clock at or after a fractional one.
uint64_t whole_clock(double clocks) {
  // The small allowance absorbs rounding: 100.0000000001 gives clock 100, not 101.
  const double c = std::ceil(clocks - 1e-9);
  // Written as a negation so that NaN gives 0 as well.
  if (!(c > 0)) return 0;
  // Converting a double beyond the range of uint64_t is undefined, and 1e19 lies below 2^64, about
  // 1.8e19.
  return c < 1e19 ? static_cast<uint64_t>(c) : kNoClock;
}
}  // namespace

double SerialTx::seconds_of(double when, bool in_clocks) const {
  if (!in_clocks) return when;
  return chip ? chip->seconds(whole_clock(when)) : 0.0;
}

uint64_t SerialTx::clock_of(const Edge& e) const {
  if (e.in_clocks) return whole_clock(e.when);
  return chip ? chip->clock_at(e.when) : kNoClock;
}

double SerialTx::end_seconds() const { return seconds_of(tail_, tail_in_clocks_); }

void SerialTx::send(const std::vector<uint8_t>& bytes, double at_seconds, double baud, int stop_bits) {
  if (baud <= 0 || stop_bits < 1 || stop_bits > 2) throw std::invalid_argument("bad serial framing");
  // A frame never starts inside the one queued before it.
  double t = std::max(at_seconds, end_seconds());
  const double bit = 1.0 / baud;
  for (uint8_t b : bytes) {
    // The start bit is low, and an edge is queued only where the level changes. 0x0F falls at 0,
    // rises after 1 bit, falls after 5 and rises after 9 for the stop bit; 0xFF needs no edge at
    // 9.
    bool level = false;
    edges_.push_back({t, false, false});
    for (int i = 0; i < 8; ++i) {
      const bool high = (b >> i) & 1;
      if (high != level) edges_.push_back({t + (1 + i) * bit, false, high});
      level = high;
    }
    if (!level) edges_.push_back({t + 9 * bit, false, true});
    t += (9 + stop_bits) * bit;
  }
  tail_ = t;
  tail_in_clocks_ = false;
}

void SerialTx::send_clocks(const std::vector<uint8_t>& bytes, double at_clock, double clocks_per_bit, int stop_bits) {
  if (clocks_per_bit <= 0 || stop_bits < 1 || stop_bits > 2) throw std::invalid_argument("bad serial framing");
  double t = at_clock;
  // The tail is kept in the unit of the last call, so one left by send is converted to clocks
  // before it is compared.
  if (tail_in_clocks_) t = std::max(t, tail_);
  else if (chip && tail_ > 0) t = std::max(t, static_cast<double>(chip->clock_at(tail_)));
  for (uint8_t b : bytes) {
    bool level = false;
    edges_.push_back({t, true, false});
    for (int i = 0; i < 8; ++i) {
      const bool high = (b >> i) & 1;
      if (high != level) edges_.push_back({t + (1 + i) * clocks_per_bit, true, high});
      level = high;
    }
    if (!level) edges_.push_back({t + 9 * clocks_per_bit, true, true});
    t += (9 + stop_bits) * clocks_per_bit;
  }
  tail_ = t;
  tail_in_clocks_ = true;
}

uint64_t SerialTx::next_event(uint64_t) { return next_ < edges_.size() ? clock_of(edges_[next_]) : kNoClock; }

void SerialTx::at_event(uint64_t clock) {
  while (next_ < edges_.size() && clock_of(edges_[next_]) <= clock) high_ = edges_[next_++].high;
  // Edges already used stay in the vector until the last is out; clearing it then is what makes
  // busy() false.
  if (next_ == edges_.size()) {
    edges_.clear();
    next_ = 0;
  }
}

// ---- Chip to host ---------------------------------------------------------------

void SerialRx::set_baud(double baud, double at_seconds) {
  if (baud <= 0) throw std::invalid_argument("bad baud rate");
  rates_.push_back({at_seconds, baud});
}

double SerialRx::baud_at(double seconds) const {
  // The constructor puts in the first rate, so front() exists. The last matching entry wins, so
  // set_baud must be called in order of time.
  double baud = rates_.front().baud;
  for (const Rate& r : rates_)
    if (r.from <= seconds) baud = r.baud;
  return baud;
}

void SerialRx::on_pins(uint64_t clock, uint32_t pins) {
  const bool high = (pins & mask_) != 0;
  if (known_ && high == high_) return;
  // A line that is low at the first sample is recorded as a fall, so it can count as a start edge.
  if (!known_) {
    known_ = true;
    high_ = high;
    if (high) return;  // idle from the start: nothing to record
  }
  high_ = high;
  changes_.push_back({chip ? chip->seconds(clock) : 0.0, clock, high});
}

bool SerialRx::level_at(double seconds) {
  // Samples come in increasing time; the cursor only moves forward.
  while (cursor_ < changes_.size() && changes_[cursor_].seconds <= seconds) ++cursor_;
  // Before the first recorded change the line counts as idle, which is high.
  return cursor_ == 0 ? true : changes_[cursor_ - 1].high;
}

std::vector<SerialRx::Byte> SerialRx::take(uint64_t clock) {
  std::vector<Byte> out;
  const double now = chip ? chip->seconds(clock) : 0.0;
  for (;;) {
    // The next start edge: a fall to low at or after hunt_from_.
    size_t i = 0;
    while (i < changes_.size() && (changes_[i].high || changes_[i].seconds < hunt_from_)) ++i;
    if (i == changes_.size()) break;
    const Change start = changes_[i];
    const double bit = 1.0 / baud_at(start.seconds);
    const double stop_sample = start.seconds + 9.5 * bit;
    // The frame is not complete yet; its changes stay for a later call.
    if (stop_sample > now) break;
    cursor_ = i;
    Byte b{0, start.seconds, start.clock, false};
    if (!level_at(start.seconds + 0.5 * bit)) {
      for (int k = 0; k < 8; ++k)
        if (level_at(start.seconds + (1.5 + k) * bit)) b.value = static_cast<uint8_t>(b.value | 1u << k);
      b.framing_error = !level_at(stop_sample);
      out.push_back(b);
      // Hunting from the middle of the stop bit, not its end, still finds a next frame that starts
      // slightly early.
      hunt_from_ = stop_sample;
    } else {
      hunt_from_ = start.seconds + 0.5 * bit;  // a glitch shorter than half a bit
    }
    // What lies before the hunt point is no longer needed, but for the last
    // change before it, which gives the level there.
    size_t keep = 0;
    while (keep + 1 < changes_.size() && changes_[keep + 1].seconds <= hunt_from_) ++keep;
    changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(keep));
    // The erase moved the indexes, so the cursor starts again.
    cursor_ = 0;
  }
  return out;
}

}  // namespace sim
