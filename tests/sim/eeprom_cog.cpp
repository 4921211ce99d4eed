#include "eeprom_cog.h"

#include <algorithm>
#include <memory>

namespace sim {

namespace {

// A master of a few lines: START, the read command $A1 with its
// acknowledge, then nothing driven any more. SCL push-pull, SDA open
// drain; one change a microsecond.
class CutRead : public PinDevice {
 public:
  static constexpr uint32_t kScl = 1u << 28, kSda = 1u << 29;
  CutRead() {
    step(true, false);  // SCL high, SDA released
    step(true, true);   // START
    step(false, true);
    for (int bit = 7; bit >= 0; --bit) {
      const bool low = ((0xA1 >> bit) & 1) == 0;
      step(false, low);
      step(true, low);
      step(false, low);
    }
    step(false, false);  // the EEPROM's acknowledge
    step(true, false);
    step(false, false);
    steps_.push_back({false, false, false});  // and then the reset
  }
  bool done() const { return next_ >= steps_.size(); }

  uint32_t drive_mask() const override { return (now_.drive ? kScl : 0) | (now_.sda_low ? kSda : 0); }
  uint32_t levels() const override { return now_.scl_high ? kScl : 0; }
  uint64_t next_event(uint64_t) override { return done() ? kNoClock : 80 * (next_ + 1); }
  void at_event(uint64_t) override { now_ = steps_[next_++]; }
  void on_pins(uint64_t, uint32_t) override {}

 private:
  struct Lines {
    bool drive, scl_high, sda_low;
  };
  void step(bool scl_high, bool sda_low) { steps_.push_back({true, scl_high, sda_low}); }
  std::vector<Lines> steps_;
  size_t next_ = 0;
  Lines now_{false, false, false};
};

}  // namespace

EepromCog::EepromCog(const std::vector<uint32_t>& code, const std::vector<uint8_t>& ram, EepromCogOptions options)
    : options_(options), chip_(5e6, options.rc_mhz > 0 ? options.rc_mhz * 1e6 : 12e6), eeprom_(options.eeprom) {
  chip_.set_clock_mode(options.rc_mhz > 0 ? 0x00 : 0x6F);  // RCFAST, or a 5 MHz crystal with PLL 16x
  chip_.attach(eeprom_);
  std::copy(ram.begin(), ram.begin() + std::min<size_t>(ram.size(), P1Chip::kHubRam), chip_.hub().begin());
  if (options_.read_cut_short) {
    eeprom_.memory()[0] = 0x00;  // what an old program's clkfreq may hold
    eeprom_.memory()[1] = 0x00;
    auto cut = std::make_unique<CutRead>();
    chip_.attach(*cut);
    while (!cut->done()) chip_.run_until(chip_.clock() + 80);
    chip_.run_until(chip_.clock() + 800);
    // (the cut read keeps its own pace of 80 clocks a change, at 80 MHz)
    cut_read_ = std::move(cut);  // on the pins for good, driving nothing
  }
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
    chip_.run_until(chip_.clock() + static_cast<uint64_t>(kTick * chip_.hz()));
  }
  play_cog0();  // what the last step left
}

EepromCog::Job EepromCog::job(uint32_t number, uint32_t address, uint32_t hub, uint32_t count, double timeout_s) {
  auto put = [this](uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) chip_.hub()[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(kMailbox + 4, address);
  put(kMailbox + 8, hub);
  put(kMailbox + 12, count);
  put(kMailbox + 0, number);
  const double from = chip_.seconds(chip_.clock());
  while (mailbox(0) != 0 && !cog_stopped() && chip_.seconds(chip_.clock()) < from + timeout_s)
    chip_.run_until(chip_.clock() + static_cast<uint64_t>(kTick * chip_.hz()));
  if (mailbox(0) != 0) return {-1, chip_.seconds(chip_.clock()) - from};
  return {static_cast<int>(mailbox(16)), chip_.seconds(chip_.clock()) - from};
}

}  // namespace sim
