// The EEPROM cog's parameters (eeprom_cog.h).
#include "eeprom_cog.h"

#include <algorithm>

#include "eeprom_cog_asm.h"

namespace {

// The RC oscillator at its fastest: a step or a wait long enough there is
// long enough at any frequency it may have.
const uint32_t kRcFastestHz = 20000000;
const uint32_t kMinStep = 18;

}  // namespace

uint32_t eeprom_cog_step(uint32_t clkfreq) {
  const uint64_t hz = clkfreq == kEepromCogRcClock ? kRcFastestHz : clkfreq;
  return static_cast<uint32_t>(std::max<uint64_t>((hz + 1199999) / 1200000, kMinStep));
}

std::vector<uint32_t> eeprom_cog_code(uint32_t clkfreq, bool early, bool session) {
  const uint32_t hz = clkfreq == kEepromCogRcClock ? kRcFastestHz : clkfreq;
  std::vector<uint32_t> code(eeprom_cog_asm::kCode, eeprom_cog_asm::kCode + eeprom_cog_asm::kLongs);
  code[eeprom_cog_asm::kSym_i2c_step] = eeprom_cog_step(clkfreq);
  code[eeprom_cog_asm::kSym_poll_clocks] = hz / 100;  // 10 ms, twice the write cycle
  code[eeprom_cog_asm::kSym_early] = early ? 1 : 0;
  code[eeprom_cog_asm::kSym_session] = session ? 1 : 0;
  return code;
}
