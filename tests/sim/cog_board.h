// sim::CogBoard: the board once the ROM boot loader has started a launcher
// (a Spin image that only starts a cog program, P1Chip's is_launcher): the
// emulated chip runs the program instruction by instruction, in simulated
// time coupled to the serial line's bytes.
//
//  - The host's bytes reach P31 at the line's rate, one frame after the
//    other, starting when they arrived less one frame time (a paced line
//    gives a byte's time as the end of its frame); the chip's P30 is decoded
//    at the rate the adapter runs, and each byte goes to the host when its
//    stop bit has passed.
//  - The chip's clock zero is the launch: the ROM's 400,000 RCFAST clocks
//    of oscillator start-up after its last reply, plus the interpreter's
//    start (P1Chip::start_launcher gives the state after it).
//  - The board's crystal is what the image's clkfreq and clkmode claim,
//    or off by `crystal_off_percent`; a board with `no_crystal` has none,
//    so a clock mode that needs one leaves the chip without a clock. Its RC oscillator runs at `rcfast_hz`
//    whatever the image claims: a launcher on RCFAST counts CNT at that
//    rate, and the host's bits, timed in seconds, last as many of its
//    clocks as that makes.
//  - A 24LC256 (or, with eeprom_size 64 KB, a 24LC512) on P28/P29, whose
//    contents the caller shares with the ROM loader's model.
//  - A CLKSET with the reset bit (or a launcher whose clkmode has it, at
//    the ROM's first CLKSET) resets the chip: the cogs stop, and the owner
//    reboots the board (reset_requested(), reset_ns()).
//  - Line faults, counted since the launch: one host byte with a bit
//    flipped, one host byte lost, every byte lost from one on (a line
//    cut for good), one packet arriving twice (a packet is a
//    burst of bytes after a quiet line; its copy comes once the line has
//    been quiet for a millisecond after it).
//
// run_until() must be called with times that never go back; the harness
// does so from its poll loop (Propeller::advance).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "eeprom_24lc256.h"
#include "p1chip.h"
#include "serial_pins.h"

namespace sim {

struct CogBoardFaults {
  double crystal_off_percent = 0.0;
  bool no_crystal = false;  // nothing on XI/XO: the oscillator gives no clock
  int corrupt_byte = -1;   // index of the host byte that arrives with bit 3 flipped
  int drop_byte = -1;      // index of the host byte that never arrives
  int cut_from = -1;       // index of the first host byte that never arrives, nor any after it
  int double_packet = -1;  // index of the packet (burst of bytes) that arrives twice
  double eeprom_nak_longer_ms = 0.0;
  // The board itself, not a fault: its RC oscillator and its EEPROM's part.
  double rcfast_hz = 12e6;
  uint32_t eeprom_size = Eeprom24lc256::kSize;
};

class CogBoard {
 public:
  CogBoard(const std::vector<uint8_t>& image, int64_t launch_ns, int baud, int stop_bits,
           const std::vector<uint8_t>& eeprom, const CogBoardFaults& faults);

  // A byte from the host that had arrived by `t_ns`.
  void host_byte(uint8_t byte, int64_t t_ns);
  // The line's rate and frame from t_ns on (the adapter's actual rate).
  void line(int baud, int stop_bits, int64_t t_ns);
  // Runs the chip as far as it may go by `until_ns` (a host byte arriving
  // later starts later) and returns the bytes it sent meanwhile, each with
  // the time it has fully reached the host.
  struct Sent {
    uint8_t value;
    int64_t t_ns;
  };
  std::vector<Sent> run_until(int64_t until_ns);

  bool program_started() const { return !chip_.program_starts().empty(); }
  // The program's start, once it happened.
  int64_t program_start_ns() const;
  const std::vector<uint8_t>& program_ram() const;
  const std::vector<uint8_t>& eeprom() const { return eeprom_dev_.memory(); }
  bool stopped() const { return chip_.clock_stopped(); }
  // The launcher's clock mode gave the chip no clock at all (no crystal):
  // nothing of it ever ran.
  bool never_clocked() const { return stopped() && chip_.instructions() == 0; }
  bool reset_requested() const { return chip_.reset_requested(); }
  int64_t reset_ns() const;  // when the reset came, once it did
  bool hung() const { return chip_.hung(); }
  const P1Chip& chip() const { return chip_; }
  const Eeprom24lc256& eeprom_device() const { return eeprom_dev_; }

 private:
  double seconds_of(int64_t t_ns) const { return static_cast<double>(t_ns - launch_ns_) * 1e-9; }
  int64_t ns_of(double seconds) const { return launch_ns_ + static_cast<int64_t>(seconds * 1e9); }
  void queue(uint8_t byte, int64_t t_ns);
  void double_burst(int64_t t_ns);

  P1Chip chip_;
  SerialTx tx_;
  SerialRx rx_;
  Eeprom24lc256 eeprom_dev_;
  int64_t reply_ns_;   // the ROM's last reply, when its launch began
  bool image_resets_;  // its clkmode has the reset bit
  int64_t launch_ns_;  // the chip's clock zero
  int baud_;
  int stop_bits_;
  CogBoardFaults faults_;
  int64_t host_bytes_ = 0;
  // For "double": the bursts so far, the one under way, and when its last
  // byte arrived.
  int bursts_ = 0;
  std::vector<uint8_t> burst_;
  int64_t burst_end_ns_ = INT64_MIN;
  bool doubled_ = false;
};

}  // namespace sim
