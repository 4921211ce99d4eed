#include "eeprom_cog.h"

#include <algorithm>

namespace sim {

EepromCog::EepromCog(const std::vector<uint32_t>& code, const std::vector<uint8_t>& ram, EepromCogOptions options)
    : options_(options), chip_(5e6), eeprom_(options.eeprom) {
  chip_.set_clock_mode(0x6F);  // a 5 MHz crystal, PLL 16x
  chip_.attach(eeprom_);
  std::copy(ram.begin(), ram.begin() + std::min<size_t>(ram.size(), P1Chip::kHubRam), chip_.hub().begin());
  chip_.start_cog(1, code);
  started_ = chip_.seconds(chip_.clock());
}

void EepromCog::play_cog0() {
  const double now = chip_.seconds(chip_.clock());
  if (chip_.lock_state(kProgress)) {
    chip_.set_lock(kProgress, false);
    ++progress_;
  }
  const size_t next = hand_times_.size();
  const double due = started_ + (options_.first_hand_ms + options_.hand_every_ms * static_cast<double>(next)) * 1e-3;
  if (next < 32 && now >= due && !chip_.lock_state(kHand)) {
    chip_.set_lock(kHand, true);
    hand_times_.push_back(now);
  }
  if (chip_.lock_state(kDone)) {
    stages_.push_back({chip_.lock_state(kFailed), now});
    if (stages_.size() == 1 && options_.corrupt_at >= 0) eeprom_.memory().at(static_cast<size_t>(options_.corrupt_at)) ^= 0x01;
    chip_.set_lock(kDone, false);
  }
}

void EepromCog::run_until(double seconds) {
  while (!cog_stopped() && chip_.seconds(chip_.clock()) < seconds) {
    play_cog0();
    chip_.run_until(chip_.clock() + static_cast<uint64_t>(kTick * kClockHz));
  }
  play_cog0();  // what the last step left
}

}  // namespace sim
