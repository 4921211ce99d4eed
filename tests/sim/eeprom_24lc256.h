// The boot EEPROM on P28 (SCL) and P29 (SDA): a 24LC256 (32 KB), or with
// EepromOptions::size 64 KB a 24LC512, with the board's pull-up on SDA and
// none on SCL: an SCL nobody drives reads low, so a master that drives SCL
// open-drain gets no clock edges at all.
//
// What it does, as the data sheets say:
//  - control byte $A0 (write) / $A1 (read); any other is not acknowledged;
//  - two address bytes, high first; the 24LC256 ignores A15, so $8000 and
//    up reach the cells of $0000 and up; the 24LC512 uses all 16 bits;
//  - page writes into a buffer of one page (64 bytes on the 24LC256, 128 on
//    the 24LC512) that wraps within its page; the internal write starts at
//    STOP (a repeated START abandons it) and lasts the write cycle;
//    meanwhile no control byte is acknowledged, which is what acknowledge
//    polling waits on; each write is logged (writes());
//  - sequential reads from the address counter, rolling over from the
//    part's last byte ($7FFF or $FFFF) to $0000, for as long as the master
//    acknowledges;
//  - SDA changes output_delay after SCL falls (the data sheet's maximum),
//    so a master that samples too early reads the old bit.
// Bus timing shorter than the data sheet's minimums (400 kHz class) is
// recorded in violations(). The fact sheet gives the 24LC512's page and
// write cycle; its bus timing (the same 400 kHz minimums, output valid
// within 900 ns) and its 16-bit address counter are from Microchip's
// 24LC512 data sheet (DS21754).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p1chip.h"

namespace sim {

struct EepromOptions {
  double write_cycle_ms = 5.0;     // the data sheet's maximum write time (both parts)
  double nak_longer_ms = 0.0;      // fault: every write cycle lasts this much longer
  double output_delay_ns = 900.0;  // SCL falling to SDA valid
  uint32_t size = 0x8000;          // 0x8000: a 24LC256; 0x10000: a 24LC512
};

class Eeprom24lc256 : public PinDevice {
 public:
  static constexpr uint32_t kSize = 0x8000;     // a 24LC256
  static constexpr uint32_t kSize64K = 0x10000;  // a 24LC512
  using Options = EepromOptions;
  struct Stats {
    int starts = 0;
    int stops = 0;
    int write_cycles = 0;
    int busy_naks = 0;      // control bytes not acknowledged during a write cycle
    int bytes_written = 0;  // data bytes taken into the page buffer
    int bytes_read = 0;     // data bytes sent to the master
    int aborted_writes = 0;  // page writes abandoned by a START before their STOP
  };

  // Throws std::invalid_argument for a size that is neither part's.
  explicit Eeprom24lc256(Options options = {}, int scl = 28, int sda = 29);

  uint32_t size() const { return options_.size; }
  uint32_t page_size() const { return options_.size == kSize64K ? 128 : 64; }
  std::vector<uint8_t>& memory() { return memory_; }  // erased: all $FF; size() bytes
  const std::vector<uint8_t>& memory() const { return memory_; }
  const Stats& stats() const { return stats_; }
  // Every write cycle in order: the address the master sent (the first
  // byte's, all 16 bits even where the part ignores A15), how many bytes it
  // took, and when it began (the STOP).
  struct Write {
    uint16_t address;
    int bytes;
    double seconds;
  };
  const std::vector<Write>& writes() const { return writes_; }
  const std::vector<std::string>& violations() const { return violations_; }
  bool busy_at(double seconds) const { return seconds < busy_until_; }

  uint32_t drive_mask() const override { return sda_low_ ? sda_ : 0; }
  uint32_t levels() const override { return 0; }
  uint32_t pull_ups() const override { return sda_; }
  uint64_t next_event(uint64_t now) override;
  void at_event(uint64_t clock) override;
  void on_pins(uint64_t clock, uint32_t pins) override;

 private:
  enum class Phase { Idle, Control, AddressHigh, AddressLow, Write, Read, Ignore };

  void scl_rise(uint64_t clock, bool sda);
  void scl_fall(uint64_t clock);
  void start_condition(double now);
  void stop_condition(double now);
  void byte_received(uint8_t byte, double now);
  void output(uint64_t clock, bool low);  // SDA after the output delay
  void violation(const std::string& what);
  double now_s(uint64_t clock) const { return chip ? chip->seconds(clock) : 0.0; }

  Options options_;
  uint32_t scl_, sda_;
  std::vector<uint8_t> memory_;
  Stats stats_;
  std::vector<Write> writes_;
  std::vector<std::string> violations_;

  // Bus
  bool known_ = false;
  bool scl_high_ = false, sda_high_ = true;
  double scl_changed_ = -1.0, sda_changed_ = -1.0, stop_at_ = -1.0;  // seconds; before 0: never
  uint64_t own_change_ = kNoClock;  // the clock at which our own SDA last changed

  // Transfer
  Phase phase_ = Phase::Idle;
  int bit_ = 0;          // bits of the byte being received (9: our acknowledge clock)
  int read_bit_ = 0;     // the bit being sent, 0 = bit 7 (8: the master's acknowledge clock)
  uint8_t shift_ = 0;
  bool acking_ = false;  // we hold SDA low in the acknowledge clock
  bool master_ack_ = false;
  uint8_t out_byte_ = 0;
  uint16_t address_ = 0;             // the address counter, within the part
  uint16_t address_sent_ = 0;        // the address as the master sent it
  uint8_t address_high_ = 0;
  uint16_t page_ = 0;                // base of the page being written
  uint8_t buffer_[128] = {};
  bool buffered_[128] = {};
  int buffered_count_ = 0;
  double busy_until_ = -1.0;

  // SDA output
  bool sda_low_ = false;
  struct Out {
    uint64_t clock;
    bool low;
  };
  std::vector<Out> outputs_;
};

}  // namespace sim
