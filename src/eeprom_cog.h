// The EEPROM cog (eeprom_cog.p1asm): cog 1 of kestrin's loaders, which
// programs the EEPROM for -e and does the EEPROM's own work in a session,
// here with the parameters the host patches into it. Uses nothing of the
// program's own.
#ifndef KESTRIN_EEPROM_COG_H
#define KESTRIN_EEPROM_COG_H

#include <cstdint>
#include <vector>

// The chip's clock for eeprom_cog_code when it runs on its RC oscillator,
// whose frequency is not known (8 to 20 MHz): timing for the fastest.
const uint32_t kEepromCogRcClock = 0;

// The cog's longs, as cog 0 starts it from hub, for a chip at `clkfreq`
// (or kEepromCogRcClock): the programming of -e (`early`: the RAM the ROM
// would leave passes the Spin checksum, so chunks may be programmed before
// the whole-image check), or the EEPROM's own work (`session`).
std::vector<uint32_t> eeprom_cog_code(uint32_t clkfreq, bool early, bool session);

// A third of an I2C bit at this clock, in clocks: 2.5 us a bit (400 kHz),
// and at least 18 (the cog's code between two steps; on the RC clock, the
// steps for its fastest 20 MHz).
uint32_t eeprom_cog_step(uint32_t clkfreq);

#endif
