// sim::EepromCog: an EEPROM cog (eeprom_cog.p1asm, or the fast loader's
// fast_eeprom.p1asm) alone on the emulated chip at 80 MHz (or on its RC
// clock, rc_mhz), in cog 1, with the 24LC256 (or 24LC512) on P28/P29 and a
// stand-in for cog 0, which it plays between steps of kTick of chip time:
// for -e on the hub locks,
//  - HAND: chunk c (hub [1024c, 1024c + 1024)) is handed over once the lock
//    is clear and the chunk's time has come: first_hand_ms, then one every
//    hand_every_ms (0: as fast as the lock is taken);
//  - PROGRESS is taken (cleared) and counted;
//  - DONE: the stage's outcome (FAILED or not) and its time are recorded,
//    then DONE is taken; after the first stage the EEPROM's byte at
//    corrupt_at (when >= 0) is flipped, so the verify has something to find.
// The hub holds `ram` from the start, as it does when cog 0 hands a chunk.
// For the EEPROM's own work, job() writes a job into the mailbox and waits
// for it to be done.
// With read_cut_short, before cog 1 starts a master reads from the EEPROM
// (which holds $00 at $0000 and $0001) and stops driving the bus after the control
// byte, as a reset in the middle of a program's read leaves it: the EEPROM
// then holds SDA low for the first data bit, waiting for SCL.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "eeprom_24lc256.h"
#include "p1chip.h"

namespace sim {

struct EepromCogOptions {
  double first_hand_ms = 0.0;
  double hand_every_ms = 0.0;
  int corrupt_at = -1;
  bool read_cut_short = false;
  double rc_mhz = 0.0;  // 0: the 5 MHz crystal with the PLL at 16x
  EepromOptions eeprom;
};

class EepromCog {
 public:
  static constexpr double kClockHz = 80e6;
  static constexpr double kTick = 20e-6;  // seconds of chip time between the stand-in's looks
  enum Lock { kHand = 0, kProgress = 1, kDone = 2, kFailed = 3 };

  // `code`: the cog's longs with the host's parameters, for kClockHz.
  EepromCog(const std::vector<uint32_t>& code, const std::vector<uint8_t>& ram, EepromCogOptions options = {});

  // Plays cog 0 until `seconds` of chip time, or until cog 1 has stopped.
  void run_until(double seconds);
  bool cog_stopped() const { return !chip_.cog_running(1); }

  struct Stage {
    bool failed;
    double seconds;  // when the stand-in saw DONE
  };
  const std::vector<Stage>& stages() const { return stages_; }
  const std::vector<double>& hand_times() const { return hand_times_; }  // of chunk 0, 1, ...

  // A job of the EEPROM's own work through the mailbox (eeprom_cog.p1asm):
  // its result, and the seconds it took; result -1 when it was not done
  // within `timeout_s`.
  struct Job {
    int result;
    double seconds;
  };
  static constexpr uint32_t kMailbox = 0x7FE0;
  Job job(uint32_t number, uint32_t address, uint32_t hub, uint32_t count, double timeout_s = 2.0);
  uint32_t mailbox(uint32_t offset) const { return chip_.hub_long(kMailbox + offset); }
  int progress() const { return progress_; }
  double started() const { return started_; }  // cog 1's first instruction, in seconds

  P1Chip& chip() { return chip_; }
  Eeprom24lc256& eeprom() { return eeprom_; }

 private:
  void play_cog0();

  EepromCogOptions options_;
  P1Chip chip_;
  Eeprom24lc256 eeprom_;
  std::unique_ptr<PinDevice> cut_read_;
  std::vector<Stage> stages_;
  std::vector<double> hand_times_;
  int progress_ = 0;
  double started_ = 0.0;
};

}  // namespace sim
