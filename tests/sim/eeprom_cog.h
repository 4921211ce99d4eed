// sim::EepromCog: the fast loader's EEPROM cog (fast_eeprom.p1asm) alone on
// the emulated chip at 80 MHz, in cog 1, with the 24LC256 on P28/P29 and a
// stand-in for cog 0 on the hub locks, which it plays between steps of
// kTick of chip time:
//  - HAND: chunk c (hub [1024c, 1024c + 1024)) is handed over once the lock
//    is clear and the chunk's time has come: first_hand_ms, then one every
//    hand_every_ms (0: as fast as the lock is taken);
//  - PROGRESS is taken (cleared) and counted;
//  - DONE: the stage's outcome (FAILED or not) and its time are recorded,
//    then DONE is taken; after the first stage the EEPROM's byte at
//    corrupt_at (when >= 0) is flipped, so the verify has something to find.
// The hub holds `ram` from the start, as it does when cog 0 hands a chunk.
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
