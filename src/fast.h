// --fast: the first file through kestrin's own second-stage loader, which
// the ROM boot loader loads and starts, and which then takes the image at a
// high rate in checked packets (protocol: fast.cpp, fast_loader.p1asm).
#ifndef KESTRIN_FAST_H
#define KESTRIN_FAST_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The rates --fast takes; the default.
const int kFastDefaultRate = 921600;
bool fast_rate_valid(int rate);

// Loads the image in `buffer` (size bytes, already checked as the ROM path
// checks it) on a port whose chip has just passed the handshake. Tries the
// fast loader at `rate`, steps down, and falls back to the ROM protocol
// (`rom_stream`, its encoding of the image). 0, or -1 after the messages
// of what failed, as prop_upload.
int fast_upload(int port, int rate, uint32_t size, const unsigned char *rom_stream, int rom_length);

// ---- The pieces, for the tests ------------------------------------------

// The CRC register of the loader's packets and check: reflected, polynomial
// $EDB88320, no final inversion.
uint32_t fast_crc(uint32_t reg, const unsigned char *data, size_t length);

// The launcher (a Spin image whose cog code is the loader's core) for an
// image of `size` bytes with this clock, at this line rate.
std::vector<unsigned char> fast_launcher(uint32_t clkfreq, uint8_t clkmode, int rate, uint32_t size);

// Clocks per bit of the fast loader at this clock and rate (rounded), and
// whether it can receive at that many.
uint32_t fast_bit_clocks(uint32_t clkfreq, int rate);
bool fast_bit_clocks_ok(uint32_t bit_clocks);
// Stop bits the host sends at this many clocks per bit.
int fast_stop_bits(uint32_t bit_clocks);

// The 32 KB of RAM the ROM loader leaves after loading `size` bytes of
// `image`: the image, zeros, the two stack markers below dbase.
std::vector<unsigned char> fast_rom_ram(const unsigned char *image, uint32_t size);

// Packet `index` (0: the loader's extension) of this data (1 KB, or less
// for the image's last) with its CRC long, as sent.
std::vector<unsigned char> fast_packet(const std::vector<unsigned char> &data, int index);

// The rate to try after `rate` did not answer; 0 for the ROM protocol.
int fast_step_down(int rate);

#endif
