// The first file's checks (size, header, checksum) and its encoding, fed
// arbitrary files.
//
// An image the program accepts must be one the chip accepts too: the
// simulated chip's checksum over it is 0 (where the stack markers fit in
// RAM), and its program lies within the file. Its load stream, read back
// by the line model's low pulses (one bit-time a 1, two a 0), must give the
// command, the count of longs and the image's first longs, and nothing
// more: a .binary's every long; a full 32 KiB EEPROM image as many as the
// ROM needs to leave the RAM that every long would leave, and no fewer.
//
// Input: a flags byte (bit 0: the file is padded with zeros to 32 KiB, as
// an .eeprom file is; bit 1: the load programs the EEPROM), then the file.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "sim/line.h"
#include "support.h"

namespace {

// The longs a load stream carries, or an empty list when a byte of it has a
// low run that is neither one nor two bit-times long, or its bits do not
// make whole longs.
std::vector<uint32_t> longs_of(const unsigned char *stream, int length) {
  std::vector<uint32_t> longs;
  uint32_t value = 0;
  int bits = 0;
  for (int i = 0; i < length; ++i) {
    std::array<bool, sim::kFrameSlots> levels = sim::frame_levels(stream[i]);
    int run = 0;
    for (int slot = 0; slot < sim::kFrameSlots; ++slot) {
      if (!levels[slot]) {
        ++run;
        continue;
      }
      if (run == 0) continue;
      if (run > 2) return {};
      value |= (run == 1 ? 1u : 0u) << bits;
      run = 0;
      if (++bits == 32) {
        longs.push_back(value);
        value = 0;
        bits = 0;
      }
    }
  }
  if (bits != 0) return {};
  return longs;
}

uint32_t long_at(const std::vector<uint8_t> &bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz::restore_start_settings();
  const uint8_t flags = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if ((flags & 1) && image.size() < sim::kChipRam) image.resize(sim::kChipRam, 0);
  settings::eeprom = (flags & 2) ? 1 : 0;
  const std::string path = fuzz::scratch_path("image.binary");
  sim::write_file(path, image);

  int length = LoadPropellerFile(path.c_str());
  FUZZ_CHECK(length >= 0 && length <= static_cast<int>(sizeof encodedBuffer));
  if (length == 0) return 0;

  FUZZ_CHECK(image.size() % 4 == 0 && image.size() >= 16 && image.size() <= sim::kChipRam);
  FUZZ_CHECK(sim::word_at(image, 8) <= image.size());  // the program is all there
  if (sim::word_at(image, 10) <= sim::kChipRam) FUZZ_CHECK(sim::chip_checksum(image) == 0);

  std::vector<uint32_t> longs = longs_of(encodedBuffer, length);
  FUZZ_CHECK(longs.size() >= 2);
  const bool full_eeprom = image.size() == sim::kChipRam && sim::word_at(image, 8) < sim::kChipRam;
  const size_t count = full_eeprom ? longs[1] : image.size() / 4;
  FUZZ_CHECK(count >= 1 && count <= image.size() / 4);
  FUZZ_CHECK(longs.size() == 2 + count);
  FUZZ_CHECK(longs[0] == (settings::eeprom ? 3u : 1u));
  FUZZ_CHECK(longs[1] == count);
  for (size_t i = 0; i < count; ++i) FUZZ_CHECK(longs[2 + i] == long_at(image, 4 * i));
  if (full_eeprom) {
    auto first = [&](size_t n) { return std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(4 * n)); };
    const std::vector<uint8_t> whole = sim::rom_ram(image);
    FUZZ_CHECK(sim::rom_ram(first(count)) == whole);
    FUZZ_CHECK(count == 1 || sim::rom_ram(first(count - 1)) != whole);
  }
  return 0;
}
