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

// The clock mode byte of a crystal's mode as a program names it
// ("xtal1+pll16x": $6F; "xinput", "xtal1" to "xtal3", with "+pll1x" to
// "+pll16x" or without; any case), or -1 for anything else.
int fast_clock_mode(const char *mode);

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

// The rate of the loader's hello and packet 0 for an image at `rate`: that
// rate, or the next lower step at which the core's receive loop keeps up;
// 0 when none does.
int fast_loader_rate(uint32_t clkfreq, int rate);

// The launcher (a Spin image whose cog code is the loader's core) with this
// clock, for an image at this line rate and a packet 0 of this many bytes.
std::vector<unsigned char> fast_launcher(uint32_t clkfreq, uint8_t clkmode, int rate, uint32_t packet0_bytes);

// A launcher of these longs of cog code (from register 0) on this clock:
// a minimal Spin image whose bytecode starts them in cog 0.
std::vector<unsigned char> fast_launcher_image(const std::vector<uint32_t> &code, uint32_t clkfreq, uint8_t clkmode);

// Sends a launcher through the ROM protocol (command 1, RAM and run) on a
// port whose chip has just passed the handshake; true on the ROM's
// checksum OK. `whose` names it in the line -v shows.
bool fast_send_launcher(int port, const std::vector<unsigned char> &launcher, const char *whose);

// Packet 0's data: the loader's extension with its parameters, for `size`
// bytes of `image` at `rate`, with or without the EEPROM.
std::vector<unsigned char> fast_extension(const unsigned char *image, uint32_t size, int rate, bool eeprom);

// Whether 32 KB of RAM pass the Spin checksum rule (bytes sum to 0 mod 256).
bool fast_spin_sum_good(const std::vector<unsigned char> &ram);

// The 1 KB chunks of `size` bytes of `image` that cog 1 may program before
// the whole-image check: those below the image's end and its first stack
// marker, 31 at most (chunk 31 holds no header, but page 0 must wait).
uint32_t fast_early_chunks(const unsigned char *image, uint32_t size);

// The loader's sums over 32 KB of RAM: of its longs, and of those sums
// after each long (both mod 2^32).
void fast_check_sums(const std::vector<unsigned char> &ram, uint32_t *sum_a, uint32_t *sum_b);

// Clocks per bit of the fast loader at this clock and rate (rounded), and
// whether it can receive at that many.
uint32_t fast_bit_clocks(uint32_t clkfreq, int rate);
bool fast_bit_clocks_ok(uint32_t bit_clocks);
// Stop bits the host sends at this many clocks per bit.
int fast_stop_bits(uint32_t bit_clocks);

// The 32 KB of RAM the ROM loader leaves after loading `size` bytes of
// `image`: the image, zeros, the two stack markers below dbase.
std::vector<unsigned char> fast_rom_ram(const unsigned char *image, uint32_t size);

// The data bytes of an image packet: 4 KB into RAM, 1 KB with -e (the
// EEPROM cog's chunk).
uint32_t fast_packet_bytes(bool eeprom);

// Packet `index` (0: the loader's extension) of this data (a packet's, or less
// for the image's last; packet 0 as long as the extension) with its CRC
// long, as sent.
std::vector<unsigned char> fast_packet(const std::vector<unsigned char> &data, int index);

// The rate to try after `rate` did not answer; 0 for the ROM protocol.
int fast_step_down(int rate);

#endif
