#include "cog_board.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// The ROM's wait for the oscillator after its first CLKSET, on RCFAST.
constexpr double kRomStartupClocks = 400000.0;
// The interpreter's load and the launcher's bytecode, at the program's
// clock, before its COGINIT starts the cog code (9.2 of the chip's facts:
// some 17,400 clocks; P1Chip starts the cog code at its clock 0).
constexpr double kInterpreterClocks = 17400.0;

// The crystal the image claims: clkfreq over the PLL's factor.
double claimed_crystal(const std::vector<uint8_t>& image) {
  const uint32_t clkfreq = static_cast<uint32_t>(image[0]) | static_cast<uint32_t>(image[1]) << 8 |
                           static_cast<uint32_t>(image[2]) << 16 | static_cast<uint32_t>(image[3]) << 24;
  const unsigned sel = image[4] & 7;
  const double factor = sel >= 3 ? static_cast<double>(1u << (sel - 3)) : 1.0;
  return clkfreq / factor;
}

int64_t ns_for(double clocks, double hz) { return static_cast<int64_t>(clocks / hz * 1e9); }

}  // namespace

CogBoard::CogBoard(const std::vector<uint8_t>& image, int64_t launch_ns, int baud, int stop_bits,
                   const std::vector<uint8_t>& eeprom, const CogBoardFaults& faults)
    : chip_(faults.no_crystal ? 0.0 : claimed_crystal(image) * (1.0 + faults.crystal_off_percent / 100.0),
            faults.rcfast_hz),
      rx_(baud),
      eeprom_dev_(EepromOptions{5.0, faults.eeprom_nak_longer_ms, 900.0, faults.eeprom_size}),
      reply_ns_(launch_ns),
      image_resets_((image.at(4) & 0x80) != 0),
      baud_(baud),
      stop_bits_(stop_bits),
      faults_(faults) {
  if (baud <= 0) throw std::invalid_argument("CogBoard needs a line rate");
  // The interpreter runs on the clock the launcher chose, as the board makes it.
  const double program_hz = chip_.frequency(image[4] & 0x7F);
  launch_ns_ = launch_ns + ns_for(kRomStartupClocks, faults.rcfast_hz) +
               ns_for(kInterpreterClocks, program_hz > 0 ? program_hz : faults.rcfast_hz);
  eeprom_dev_.memory() = eeprom;
  eeprom_dev_.memory().resize(eeprom_dev_.size(), 0xFF);
  chip_.start_launcher(image);
  chip_.attach(tx_);
  chip_.attach(rx_);
  chip_.attach(eeprom_dev_);
}

void CogBoard::line(int baud, int stop_bits, int64_t t_ns) {
  if (baud <= 0) return;
  baud_ = baud;
  stop_bits_ = stop_bits;
  rx_.set_baud(baud, std::max(0.0, seconds_of(t_ns)));
}

void CogBoard::queue(uint8_t byte, int64_t t_ns) {
  const int64_t frame_ns = static_cast<int64_t>((9 + stop_bits_) * 1e9 / baud_);
  double at = seconds_of(t_ns - frame_ns);
  at = std::max(at, chip_.seconds(chip_.clock()));
  if (at < 0) at = 0;  // sent before the launch: on the line at once
  tx_.send({byte}, at, baud_, stop_bits_);
}

void CogBoard::host_byte(uint8_t byte, int64_t t_ns) {
  if (t_ns <= launch_ns_) return;  // nobody listens before the launch
  const int64_t index = host_bytes_++;
  if (index == faults_.drop_byte) return;
  if (faults_.cut_from >= 0 && index >= faults_.cut_from) return;
  if (index == faults_.corrupt_byte) byte ^= 0x08;
  if (faults_.double_packet >= 0 && !doubled_) {
    // Bytes more than two frames apart begin a new burst.
    const int64_t frame_ns = static_cast<int64_t>((9 + stop_bits_) * 1e9 / baud_);
    if (burst_end_ns_ != INT64_MIN && t_ns - burst_end_ns_ > 2 * frame_ns) {
      double_burst(t_ns);
      ++bursts_;
      burst_.clear();
    }
    burst_.push_back(byte);
    burst_end_ns_ = t_ns;
  }
  queue(byte, t_ns);
}

// The burst under way, again, when it is the one to double.
void CogBoard::double_burst(int64_t t_ns) {
  if (doubled_ || bursts_ != faults_.double_packet || burst_.empty()) return;
  doubled_ = true;
  for (uint8_t again : burst_) queue(again, t_ns);
}

std::vector<CogBoard::Sent> CogBoard::run_until(int64_t until_ns) {
  std::vector<Sent> sent;
  // The last burst before a quiet line of a millisecond comes again.
  if (faults_.double_packet >= 0 && burst_end_ns_ != INT64_MIN && until_ns - burst_end_ns_ > 1000000)
    double_burst(burst_end_ns_ + 1000000);
  // A host byte that arrives after until_ns began at most one frame before.
  const int64_t frame_ns = static_cast<int64_t>((9 + stop_bits_) * 1e9 / baud_);
  const double until = seconds_of(until_ns - frame_ns);
  if (until <= 0 || chip_.clock_stopped() || program_started() || reset_requested()) return sent;
  const uint64_t target = chip_.clock_at(until);
  if (target == kNoClock || target <= chip_.clock()) return sent;
  chip_.run_until(target);
  for (const SerialRx::Byte& b : rx_.take(chip_.clock())) {
    const double end = b.seconds + 10.0 / baud_;
    sent.push_back({b.value, ns_of(end)});
  }
  return sent;
}

int64_t CogBoard::reset_ns() const {
  if (!reset_requested()) return -1;
  // A clkmode with the reset bit resets the chip at the ROM's first CLKSET,
  // before anything of the launcher ran.
  if (image_resets_) return reply_ns_;
  return ns_of(chip_.seconds(chip_.reset_clock()));
}

int64_t CogBoard::program_start_ns() const {
  if (!program_started()) return -1;
  return ns_of(chip_.seconds(chip_.program_starts().front().clock));
}

const std::vector<uint8_t>& CogBoard::program_ram() const {
  static const std::vector<uint8_t> none;
  return program_started() ? chip_.program_starts().front().hub : none;
}

}  // namespace sim
