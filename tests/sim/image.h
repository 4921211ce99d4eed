// Fixture helpers: Propeller images as a compiler writes them, and the
// files that follow them through the page loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr size_t kChipRam = 32768;

// A valid .binary image of `size` bytes (a multiple of 4, at least 32, at
// most 32768): header with clkfreq, clkmode, checksum byte at 5, pbase 0x0010,
// vbase = size, dbase = size + 8, pcurr, dcurr; then a pseudo-random body
// that depends only on `seed`. Byte 5 makes 0xEC + the sum of all bytes
// 0 modulo 256. Throws std::invalid_argument for an impossible size.
std::vector<uint8_t> make_binary(size_t size, uint32_t seed = 1);

// The 28-byte .binary a compiler writes for an empty program: the 16-byte
// header (clock for RCFAST, pbase 0x0010, vbase 0x001C, dbase 0x0024) and
// one object with one method that only returns.
std::vector<uint8_t> make_empty_program();

// `image` with the clock its header asks for set to `clkfreq` and `clkmode`
// (0x6F: a crystal with the PLL at 16x), and byte 5 made right again.
std::vector<uint8_t> with_clock(std::vector<uint8_t> image, uint32_t clkfreq, uint8_t clkmode);

// A launcher (9.2 of the chip's facts): the header, one object of one
// method, the cog code's longs at $0018, then the bytecode that starts them
// in cog 0 with PAR `par`; checksum right.
std::vector<uint8_t> make_launcher(const std::vector<uint32_t>& code, uint16_t par, uint8_t clkmode = 0x6F,
                                   uint32_t clkfreq = 80000000);

// The 32768-byte .eeprom image of `binary`: the binary, zeros up to 32 KiB
// and, with markers, the long 0xFFF9FFFF at dbase - 8 and at dbase - 4
// (each only where it fits inside the 32 KiB).
std::vector<uint8_t> make_eeprom(const std::vector<uint8_t>& binary, bool with_markers = true);

// The checksum the chip computes after a load: the image in zeroed RAM with
// the two markers written, all 32768 bytes summed modulo 256. 0 means good.
uint8_t chip_checksum(const std::vector<uint8_t>& image);

// The 32 KB the ROM loader leaves after a serial load of `image` (the
// longs it received): them, zeros, and its two stack markers $FFF9FFFF
// written as longs at dbase - 8 and dbase - 4.
std::vector<uint8_t> rom_ram(const std::vector<uint8_t>& image);

// `image` with the long `value` at byte `at`, and byte 5 made right again
// by the chip's sum (for a .binary and a 32 KiB .eeprom alike).
std::vector<uint8_t> with_long(std::vector<uint8_t> image, size_t at, uint32_t value);

// A follow-on file of `size` bytes: steps of 7 from `start` that drift every
// 100 bytes, so 0xFF turns up in every page (its frames carry stuffing) and
// no page's LRC is 0.
std::vector<uint8_t> make_page_file(size_t size, uint8_t start = 0);

// The file as the page loader stores it: whole 512-byte pages, the last one
// zero-padded.
std::vector<uint8_t> stored_pages(std::vector<uint8_t> bytes);

// Writes the bytes to a file; throws std::runtime_error on failure.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The 16-bit little-endian word at `at` (0 past the end).
uint16_t word_at(const std::vector<uint8_t>& bytes, size_t at);

}  // namespace sim
