/*
 * Builds Propeller images and follow-on data as byte vectors, and models the RAM such an image
 * leaves in the chip. The image builders fill in the little-endian header and body first and set
 * byte 5 last, because that checksum depends on all the other bytes. Most of them count the two
 * stack markers as a fixed 0xEC, while with_long has chip_checksum lay the image out through
 * make_eeprom and sum the result. No state is shared: functions work on their arguments and return
 * new vectors.
 */
#include "image.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

// Neither this nor put_long checks bounds, so the vector must already reach past the last byte
// written.
void put_word(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value & 0xFF);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_long(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t byte_sum(const std::vector<uint8_t>& bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum);
}

// The long a compiler leaves at dbase - 8 and dbase - 4: the stack's start.
constexpr uint32_t kStackMarker = 0xFFF9FFFF;

}  // namespace

// make_eeprom relies on the 0 for a short image: dbase becomes 0, both marker addresses turn
// negative and no marker is written.
uint16_t word_at(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 1 >= bytes.size()) return 0;
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::vector<uint8_t> make_launcher(const std::vector<uint32_t>& code, uint16_t par, uint8_t clkmode,
                                   uint32_t clkfreq) {
  // The code's size in bytes, which shifts everything behind it. Two longs give n = 8: the
  // bytecode starts at 0x20 and the image is 0x28 bytes long.
  const uint16_t n = static_cast<uint16_t>(4 * code.size());
  std::vector<uint8_t> image(0x20 + n, 0);
  put_long(image, 0, clkfreq);
  image[4] = clkmode;
  put_word(image, 0x06, 0x0010);
  put_word(image, 0x08, static_cast<uint16_t>(0x20 + n));
  put_word(image, 0x0A, static_cast<uint16_t>(0x28 + n));
  put_word(image, 0x0C, static_cast<uint16_t>(0x18 + n));
  put_word(image, 0x0E, static_cast<uint16_t>(0x2C + n));
  put_word(image, 0x10, static_cast<uint16_t>(0x10 + n));
  image[0x12] = 2;
  // Counted from the object at 0x10, so the method's code lies at 0x18 + n in the image, the same
  // address as pcurr above.
  put_word(image, 0x14, static_cast<uint16_t>(0x08 + n));
  for (size_t k = 0; k < code.size(); ++k) put_long(image, 0x18 + 4 * k, code[k]);
  // PAR goes in high byte first here, unlike the header's words.
  const uint8_t tail[8] = {0x35, 0xC7, 0x08, 0x39, static_cast<uint8_t>(par >> 8), static_cast<uint8_t>(par), 0x2C, 0x32};
  std::copy(tail, tail + 8, image.begin() + 0x18 + n);
  // 0x14 is 0x100 - 0xEC, the same rule as in the other builders; byte 5 is still 0 while the sum
  // is taken.
  image[5] = static_cast<uint8_t>(0x14 - byte_sum(image));
  return image;
}

std::vector<uint8_t> make_binary(size_t size, uint32_t seed) {
  if (size < 32 || size % 4 != 0 || size > kChipRam)
    throw std::invalid_argument("image size must be a multiple of 4 from 32 to 32768");
  std::vector<uint8_t> image(size);
  uint32_t state = seed * 2654435761u + 1;  // any fixed, seed-dependent sequence
  for (size_t i = 16; i < size; ++i) {
    // Unsigned arithmetic wraps, so a seed gives the same body everywhere. The byte comes from
    // bits 16 to 23 because the low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(state >> 16);
  }
  put_long(image, 0, 80000000);  // clkfreq
  image[4] = 0x6F;               // clkmode: xtal1 + pll16x
  image[5] = 0;                  // checksum, set below
  put_word(image, 6, 0x0010);    // pbase
  put_word(image, 8, static_cast<uint16_t>(size));       // vbase
  put_word(image, 10, static_cast<uint16_t>(size + 8));  // dbase
  put_word(image, 12, 0x0018);                           // pcurr
  put_word(image, 14, static_cast<uint16_t>(size + 12)); // dcurr
  // 0xEC is the low byte of what both markers add: 2 * (0xFF + 0xF9 + 0xFF + 0xFF) = 0x7EC. When
  // the masked sum is 0, the cast turns 0x100 into 0.
  image[5] = static_cast<uint8_t>(0x100 - ((0xEC + byte_sum(image)) & 0xFF));
  return image;
}

std::vector<uint8_t> make_page_file(size_t size, uint8_t start) {
  std::vector<uint8_t> bytes(size);
  // With start 0, byte 99 is 693 mod 256 = 0xB5 and byte 100 is 701 mod 256 = 0xBD, a step of 8
  // where the drift adds one.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(start + i * 7 + i / 100);
  return bytes;
}

std::vector<uint8_t> stored_pages(std::vector<uint8_t> bytes) {
  // Rounds up to whole pages: 3000 bytes become 3072, 512 stay 512 and an empty file stays empty.
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  return bytes;
}

std::vector<uint8_t> make_empty_program() {
  std::vector<uint8_t> image(28, 0);
  put_long(image, 0, 12000000);  // clkfreq of the internal RC clock
  image[4] = 0x00;               // clkmode: RCFAST
  put_word(image, 6, 0x0010);    // pbase: the object
  put_word(image, 8, 0x001C);    // vbase: the end of the program
  put_word(image, 10, 0x0024);   // dbase
  put_word(image, 12, 0x0018);   // pcurr: the method's code
  put_word(image, 14, 0x0028);   // dcurr
  put_word(image, 16, 0x0008);   // object: offset of the next part
  image[18] = 2;                 // one method (the count includes the header)
  image[19] = 0;                 // no child objects
  put_word(image, 20, 0x0008);   // method 1: code at object + 8
  put_word(image, 22, 0x0000);   // no locals
  image[24] = 0x32;              // return
  // The other bytes sum to 422; with 0xEC that is 658, or 0x92 modulo 256, so byte 5 becomes 0x6E.
  image[5] = static_cast<uint8_t>(0x100 - ((0xEC + byte_sum(image)) & 0xFF));
  return image;
}

std::vector<uint8_t> with_clock(std::vector<uint8_t> image, uint32_t clkfreq, uint8_t clkmode) {
  if (image.size() < 16) throw std::invalid_argument("an image has a 16-byte header");
  put_long(image, 0, clkfreq);
  image[4] = clkmode;
  image[5] = 0;
  image[5] = static_cast<uint8_t>(0x100 - ((0xEC + byte_sum(image)) & 0xFF));
  return image;
}

std::vector<uint8_t> make_eeprom(const std::vector<uint8_t>& binary, bool with_markers) {
  std::vector<uint8_t> eeprom(binary.begin(), binary.end());
  eeprom.resize(kChipRam, 0);
  if (with_markers) {
    // Signed, so that a dbase below 8 gives a negative address for the range check to reject
    // instead of a huge one.
    const long dbase = word_at(binary, 10);
    for (long at = dbase - 8; at < dbase; at += 4)
      if (at >= 0 && at + 4 <= static_cast<long>(kChipRam))
        put_long(eeprom, static_cast<size_t>(at), kStackMarker);
  }
  return eeprom;
}

uint8_t chip_checksum(const std::vector<uint8_t>& image) {
  // Cut to RAM size first; a 32 KiB image that already holds its markers sums the same, as they
  // are overwritten with equal values.
  std::vector<uint8_t> ram(image.begin(), image.begin() + std::min(image.size(), kChipRam));
  return byte_sum(make_eeprom(ram, true));
}

std::vector<uint8_t> rom_ram(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> ram(kChipRam, 0);
  std::copy(image.begin(), image.begin() + static_cast<long>(std::min(image.size(), kChipRam)), ram.begin());
  if (image.size() < 12) return ram;
  // Unsigned, so a dbase below 8 wraps and the mask leaves a high address: 0 gives 0xFFF8 and
  // 0xFFFC, both beyond RAM and dropped.
  const uint32_t dbase = image[10] | image[11] << 8;
  // Hub addresses have 16 bits, and a long write ignores the lowest two; a
  // write above $7FFF is lost.
  for (uint32_t at : {(dbase - 8) & 0xFFFCu, (dbase - 4) & 0xFFFCu})
    if (at + 4 <= kChipRam) put_long(ram, at, kStackMarker);
  return ram;
}

std::vector<uint8_t> with_long(std::vector<uint8_t> image, size_t at, uint32_t value) {
  if (at + 4 > image.size() || image.size() < 16) throw std::invalid_argument("no such long in the image");
  put_long(image, at, value);
  // Cleared after the long is written, since that long may cover byte 5 itself or change the dbase
  // that places the markers in the sum.
  image[5] = 0;
  image[5] = static_cast<uint8_t>(0x100 - chip_checksum(image));
  return image;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state that the write does not clear, so this check
  // catches it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace sim
