#include "eeprom_24lc256.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {
// The data sheet's minimums for the 400 kHz class (2.5-5.5 V), in seconds.
constexpr double kHighMin = 600e-9;
constexpr double kLowMin = 1300e-9;
constexpr double kStartHoldMin = 600e-9;
constexpr double kStopSetupMin = 600e-9;
constexpr double kBusFreeMin = 1300e-9;
constexpr double kDataSetupMin = 100e-9;
}  // namespace

Eeprom24lc256::Eeprom24lc256(Options options, int scl, int sda)
    : options_(options), scl_(1u << scl), sda_(1u << sda), memory_(options.size, 0xFF) {
  if (options.size != kSize && options.size != kSize64K)
    throw std::invalid_argument("an EEPROM of 32 KB or 64 KB");
}

void Eeprom24lc256::violation(const std::string& what) {
  if (violations_.size() < 100) violations_.push_back(what);
}

uint64_t Eeprom24lc256::next_event(uint64_t) { return outputs_.empty() ? kNoClock : outputs_.front().clock; }

void Eeprom24lc256::at_event(uint64_t clock) {
  while (!outputs_.empty() && outputs_.front().clock <= clock) {
    if (sda_low_ != outputs_.front().low) own_change_ = clock;
    sda_low_ = outputs_.front().low;
    outputs_.erase(outputs_.begin());
  }
}

void Eeprom24lc256::output(uint64_t clock, bool low) {
  uint64_t at = clock;
  if (chip && options_.output_delay_ns > 0) at = chip->clock_at(chip->seconds(clock) + options_.output_delay_ns * 1e-9);
  if (at <= clock) {
    outputs_.clear();
    if (sda_low_ != low) own_change_ = clock;
    sda_low_ = low;
    return;
  }
  // A newer output replaces one not yet on the pin.
  while (!outputs_.empty() && outputs_.back().clock >= at) outputs_.pop_back();
  outputs_.push_back({at, low});
}

void Eeprom24lc256::on_pins(uint64_t clock, uint32_t pins) {
  const bool scl = (pins & scl_) != 0;
  const bool sda = (pins & sda_) != 0;
  if (!known_) {
    known_ = true;
    scl_high_ = scl;
    sda_high_ = sda;
    return;
  }
  const bool scl_edge = scl != scl_high_;
  const bool sda_edge = sda != sda_high_;
  if (!scl_edge && !sda_edge) return;  // another pin changed (the serial line's)
  const double now = now_s(clock);
  if (scl_edge && !scl) {
    // SCL falls first: a simultaneous SDA change then happens with SCL low.
    if (now - scl_changed_ < kHighMin) violation("SCL high for less than 600 ns");
    scl_high_ = false;
    scl_changed_ = now;
    scl_fall(clock);
  }
  if (sda_edge) {
    sda_high_ = sda;
    sda_changed_ = now;
    if (scl_high_ && !scl_edge) {
      if (own_change_ == clock) violation("SDA changed by the EEPROM while SCL was high (SCL low too short)");
      else if (!sda) start_condition(now);
      else stop_condition(now);
    }
  }
  if (scl_edge && scl) {
    if (now - scl_changed_ < kLowMin) violation("SCL low for less than 1300 ns");
    if (sda_edge || now - sda_changed_ < kDataSetupMin) violation("SDA changed less than 100 ns before SCL rose");
    scl_high_ = true;
    scl_changed_ = now;
    scl_rise(clock, sda);
  }
}

void Eeprom24lc256::start_condition(double now) {
  ++stats_.starts;
  if (stop_at_ >= 0 && now - stop_at_ < kBusFreeMin) violation("START less than 1300 ns after a STOP");
  if (phase_ == Phase::Write && buffered_count_ > 0) ++stats_.aborted_writes;
  phase_ = Phase::Control;
  bit_ = 0;
  read_bit_ = 0;
  shift_ = 0;
  acking_ = false;
  master_ack_ = false;
  outputs_.clear();
  sda_low_ = false;
  buffered_count_ = 0;
  std::fill(std::begin(buffered_), std::end(buffered_), false);
}


void Eeprom24lc256::stop_condition(double now) {
  ++stats_.stops;
  if (now - scl_changed_ < kStopSetupMin) violation("STOP less than 600 ns after SCL rose");
  stop_at_ = now;
  if (phase_ == Phase::Write && buffered_count_ > 0) {
    // The internal write cycle starts now; the bytes are in the array when
    // it ends, and nothing can read them before.
    const int page = static_cast<int>(page_size());
    for (int i = 0; i < page; ++i)
      if (buffered_[i]) memory_[page_ + i] = buffer_[i];
    ++stats_.write_cycles;
    writes_.push_back({address_sent_, std::min(buffered_count_, page), now});
    busy_until_ = now + (options_.write_cycle_ms + options_.nak_longer_ms) * 1e-3;
  }
  phase_ = Phase::Idle;
  bit_ = 0;
  buffered_count_ = 0;
  acking_ = false;
  outputs_.clear();
  sda_low_ = false;
}

// Bits are taken while SCL rises; the EEPROM changes SDA after SCL falls.
// bit_ counts the bits of a byte it receives (8: complete, 9: its
// acknowledge clock); read_bit_ is the bit it puts on the bus when sending
// (0 = bit 7; 8: the master's acknowledge clock).
void Eeprom24lc256::scl_rise(uint64_t, bool sda) {
  switch (phase_) {
    case Phase::Control:
    case Phase::AddressHigh:
    case Phase::AddressLow:
    case Phase::Write:
      if (bit_ < 8) {
        shift_ = static_cast<uint8_t>(shift_ << 1 | (sda ? 1 : 0));
        ++bit_;
      }
      break;
    case Phase::Read:
      if (bit_ != 9 && read_bit_ == 8) master_ack_ = !sda;
      break;
    default: break;
  }
}

void Eeprom24lc256::scl_fall(uint64_t clock) {
  const double now = now_s(clock);
  if (phase_ == Phase::Control && bit_ == 0 && now - sda_changed_ < kStartHoldMin && !sda_high_)
    violation("SCL fell less than 600 ns after START");
  if (bit_ == 9) {
    // The end of our acknowledge clock: release SDA, or put out the first
    // bit of a read.
    bit_ = 0;
    shift_ = 0;
    acking_ = false;
    if (phase_ == Phase::Read) {
      out_byte_ = memory_[address_];
      read_bit_ = 0;
      output(clock, !(out_byte_ & 0x80));
    } else {
      output(clock, false);
    }
    return;
  }
  switch (phase_) {
    case Phase::Control:
    case Phase::AddressHigh:
    case Phase::AddressLow:
    case Phase::Write:
      if (bit_ == 8) {
        byte_received(shift_, now);
        acking_ = phase_ != Phase::Ignore;
        if (acking_) {
          bit_ = 9;
          output(clock, true);
        }
      }
      break;
    case Phase::Read:
      if (read_bit_ < 7) {
        ++read_bit_;
        output(clock, !((out_byte_ >> (7 - read_bit_)) & 1));
      } else if (read_bit_ == 7) {
        read_bit_ = 8;  // release SDA for the master's acknowledge
        ++stats_.bytes_read;
        address_ = static_cast<uint16_t>((address_ + 1) & (size() - 1));
        output(clock, false);
      } else if (master_ack_) {
        out_byte_ = memory_[address_];
        read_bit_ = 0;
        output(clock, !(out_byte_ & 0x80));
      } else {
        phase_ = Phase::Ignore;  // the master ends with a STOP
        output(clock, false);
      }
      break;
    default: break;
  }
}

void Eeprom24lc256::byte_received(uint8_t byte, double now) {
  switch (phase_) {
    case Phase::Control:
      if ((byte & 0xFE) != 0xA0) {
        phase_ = Phase::Ignore;
      } else if (busy_at(now)) {
        ++stats_.busy_naks;
        phase_ = Phase::Ignore;
      } else {
        phase_ = (byte & 1) ? Phase::Read : Phase::AddressHigh;
      }
      break;
    case Phase::AddressHigh:
      address_high_ = byte;
      phase_ = Phase::AddressLow;
      break;
    case Phase::AddressLow:
      address_sent_ = static_cast<uint16_t>(address_high_ << 8 | byte);
      address_ = static_cast<uint16_t>(address_sent_ & (size() - 1));
      page_ = static_cast<uint16_t>(address_ & ~(page_size() - 1));
      phase_ = Phase::Write;
      break;
    case Phase::Write: {
      const int slot = (address_ + buffered_count_) & (page_size() - 1);
      buffer_[slot] = byte;
      buffered_[slot] = true;
      ++buffered_count_;
      ++stats_.bytes_written;
      break;
    }
    default: break;
  }
}

}  // namespace sim
