// Tests of the simulated chip itself, fed bytes directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cog_routines.h"
#include "harness.h"
#include "line.h"
#include "p1asm.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Every time in these tests is a count of nanoseconds, so 15 * kMs is 15 ms. Plain integers let
// the tests compare times exactly, with no tolerance.
constexpr int64_t kMs = 1000000;
constexpr uint8_t kClock = 0x6B;

// The host's side of the handshake, from the boot sequence: 0xCF, then two
// host bits per byte (0xCE + b + 16 b'), then 125 clock bytes.
Bytes handshake_bytes() {
  // The 250 host bits pack into 125 bytes, so the whole handshake is 1 + 125 + 125 = 251 bytes.
  // Several tests rely on that total and on clock bytes starting at index 126.
  const std::vector<int> bits = sim::boot_sequence(250);
  Bytes out = {0xCF};
  // 0xCE has bits 0 and 4 clear, so adding 1 or 16 just sets one of them and shortens the first or
  // second low pulse from two slots to one. Bits 0 then 1 give 0xDE, bits 1 then 1 give 0xDF.
  for (int j = 0; j < 125; ++j) out.push_back(static_cast<uint8_t>(0xCE + bits[2 * j] + 16 * bits[2 * j + 1]));
  out.insert(out.end(), 125, kClock);
  return out;
}

// Pulse train -> bytes: a 1 is one low bit-time, a 0 two, each followed by a
// high one; a pulse that would reach the stop bit goes into the next byte.
Bytes encode_bits(const std::vector<int>& bits) {
  Bytes out;
  std::vector<sim::LowRun> runs;
  int slot = 0;
  for (int bit : bits) {
    const int width = bit ? 1 : 2;
    if (slot + width > sim::kFrameSlots - 1) {
      out.push_back(sim::byte_with_low_runs(runs));
      runs.clear();
      slot = 0;
    }
    runs.push_back({slot, width});
    slot += width + 1;
  }
  if (!runs.empty()) out.push_back(sim::byte_with_low_runs(runs));
  return out;
}

std::vector<int> bits_of(uint32_t value) {
  std::vector<int> bits;
  for (int bit = 0; bit < 32; ++bit) bits.push_back((value >> bit) & 1);
  return bits;
}

Bytes encode_longs(const std::vector<uint32_t>& longs) {
  std::vector<int> bits;
  for (uint32_t value : longs) {
    const std::vector<int> more = bits_of(value);
    bits.insert(bits.end(), more.begin(), more.end());
  }
  return encode_bits(bits);
}

// One long in bytes of its own, its last pulse moved as late in its byte as
// leaves `gap` bit-times of high line, the stop bit included, before the
// next frame. Only for longs whose last byte has room for that.
Bytes long_with_gap(uint32_t value, int gap) {
  Bytes out = encode_bits(bits_of(value));
  std::vector<sim::LowRun> runs = sim::low_runs(out.back());
  sim::LowRun& last = runs.back();
  const int slot = sim::kFrameSlots - gap - last.width;
  if (runs.size() < 2 || slot < last.slot) throw std::invalid_argument("no room to move the last pulse");
  last.slot = slot;
  out.back() = sim::byte_with_low_runs(runs);
  return out;
}

// The calibration pulses and the host's 250 bits, packed as tightly as the
// load stream packs a long: one bit-time of high line after each pulse.
Bytes packed_handshake_bits() {
  std::vector<int> bits = {1, 0};
  const std::vector<int> sequence = sim::boot_sequence(250);
  bits.insert(bits.end(), sequence.begin(), sequence.end());
  return encode_bits(bits);
}

// Command, count and image longs, little-endian.
Bytes load_stream(uint32_t command, const Bytes& image) {
  // The count is in longs, not bytes: a 64-byte image gives 16. The image length must be a
  // multiple of four, because the loop below reads four bytes at every step.
  std::vector<uint32_t> longs = {command, static_cast<uint32_t>(image.size() / 4)};
  for (size_t i = 0; i < image.size(); i += 4)
    longs.push_back(image[i] | image[i + 1] << 8 | image[i + 2] << 16 | static_cast<uint32_t>(image[i + 3]) << 24);
  return encode_longs(longs);
}

// After the first byte come 313 bytes of 0xFF, each just a start bit on the line. Those that
// arrive once the second-stage loader runs look like halves of a sync pair, which the
// poll-leftover tests depend on.
Bytes poll_sequence() {
  Bytes poll(314, 0xFF);
  poll[0] = 0x76;
  return poll;
}

// A data byte as it travels between host and loader.
void put_stuffed(Bytes& out, uint8_t byte) {
  // The added 0x00 means that 0xFF followed by a nonzero byte cannot occur inside a frame, so the
  // receiver can spot a sync pair at any point in the stream.
  out.push_back(byte);
  if (byte == 0xFF) out.push_back(0x00);
}

// Stuffing applies to header bytes as well. The end-of-file long for cpu 1 is 0x01FFFFFE, which
// travels as FE FF 00 FF 00 01.
void put_long(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) put_stuffed(out, static_cast<uint8_t>(value >> (8 * i)));
}

// The cpu takes the top byte of the first long and the offset the lower 24 bits, so an offset must
// stay below 0x1000000. Cpu 1 at offset 512 gives 0x01000200, sent as 00 02 00 01. The length is
// fixed at 512, so `page` must have exactly that many bytes. The host sends no checksum; the chip
// works it out and returns it.
Bytes page_frame(int cpu, uint32_t offset, const Bytes& page) {
  Bytes out;
  put_long(out, static_cast<uint32_t>(cpu) << 24 | offset);
  put_long(out, 512);
  for (uint8_t b : page) put_stuffed(out, b);
  return out;
}

// Same header layout as a page frame, with 0xFFFFFE in the offset field and a length of zero, so
// no data follows.
Bytes eof_frame(int cpu) {
  Bytes out;
  put_long(out, static_cast<uint32_t>(cpu) << 24 | 0xFFFFFE);
  put_long(out, 0);
  return out;
}

// The 0xFF is deliberately left unstuffed, which is what sets a sync apart from data. For cpu 255
// the pair is FF FF, the one sync that a run of 0xFF bytes can imitate.
Bytes sync_pair(int cpu) { return {0xFF, static_cast<uint8_t>(cpu)}; }

// `a` is a copy, so the operands stay unchanged and an expression such as a + a works: the range
// inserted belongs to the original, not to the vector being grown.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A page whose bytes depend on `seed`, with 0xFF bytes in it.
Bytes test_page(uint8_t seed) {
  Bytes page(512);
  // Stepping by 7 modulo 256 visits every byte value twice in 512 bytes, so the values cancel
  // under XOR. Only the replaced byte at index 3 is left over, which makes the LRC (seed + 21) ^
  // 0xFF: 0xE9 for seed 1, 0xE8 for seed 2. Pages of different seeds therefore have different
  // LRCs.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(seed + i * 7);
  page[3] = 0xFF;
  return page;
}

// The XOR covers the page's data bytes alone, without the header and without the zeros added by
// stuffing.
uint8_t lrc_of(const Bytes& page) {
  uint8_t lrc = 0;
  for (uint8_t b : page) lrc ^= b;
  return lrc;
}

// The host side of the line: drives a chip with a clock of its own.
struct Host {
  // The fault names are parsed by chip_options, which throws on an unknown name, so a misspelt
  // fault fails the test instead of quietly running a good chip.
  explicit Host(const std::vector<std::string>& faults = {}) : chip(sim::chip_options(faults)) {}

  // The reset lasts from the true edge to the false edge, 15 ms here, and the handshake then
  // starts 95 ms later. Tests that need other times call chip.dtr themselves.
  void reset() {
    chip.dtr(true, now);
    now += 15 * kMs;
    chip.dtr(false, now);
    now += 95 * kMs;
  }

  // Sends the bytes in one piece, then lets `gap_ms` pass; returns what the
  // chip sent back.
  Bytes send(const Bytes& bytes, int gap_ms = 1) {
    // All the bytes arrive at the same instant, before the gap is added, so gap_ms is the quiet
    // time after this piece and before the next. A gap of 0 keeps the clock still, which the exact
    // timing tests need.
    chip.receive(bytes.data(), bytes.size(), now);
    now += gap_ms * kMs;
    return take();
  }

  // The line's speed, which gives the pulses their times.
  void line(int baud) {
    chip.speed(baud, now);
    frame_ns = 10 * 1000000000LL / baud;
  }

  // Sends the bytes one frame time apart, as a paced line delivers them
  // (each at the end of its frame); then lets `gap_ms` pass.
  Bytes send_on_line(const Bytes& bytes, int gap_ms = 1) {
    for (uint8_t byte : bytes) {
      now += frame_ns;
      chip.receive(&byte, 1, now);
    }
    now += gap_ms * kMs;
    return take();
  }

  // Joining the chunks drops their time stamps, and take_output is given no time, so chunks
  // stamped later than `now` are returned too. Tests that care when a byte leaves the chip read
  // the chunks directly.
  Bytes take() {
    Bytes out;
    for (const sim::Chunk& c : chip.take_output()) out = out + c.bytes;
    return out;
  }

  // Reset, handshake and version; returns the version bytes.
  Bytes boot() {
    reset();
    const Bytes answer = send(handshake_bytes());
    // An EXPECT is used because gtest's ASSERT macros return without a value and so do not compile
    // in a function that returns Bytes.
    EXPECT_EQ(answer.size(), 125u);
    // Each clock byte draws two version bits, so four of them fetch all eight.
    return send(Bytes(4, kClock));
  }

  // Command 2 through the quick chip's times: the ROM programs the EEPROM.
  void program_eeprom(const Bytes& image) {
    boot();
    send(load_stream(2, image));
    send(poll_sequence(), 30);
    now += 200 * kMs;
    send(poll_sequence(), 30);
    now += 100 * kMs;
    send(poll_sequence(), 30);
  }

  // A launcher through the ROM at 115200 bit/s: its cog program then runs
  // on the emulated cogs.
  void launch(const Bytes& launcher) {
    chip.speed(115200, now);
    boot();
    send(load_stream(1, launcher), chip.options().sum_ms);
    EXPECT_EQ(send(poll_sequence()), Bytes{0xF8});
    EXPECT_TRUE(chip.cogs_running());
  }

  // Lets `ms` pass for a chip that acts by itself; returns what it sent.
  Bytes run(int ms) {
    for (int i = 0; i < ms; ++i) {
      now += kMs;
      chip.advance(now);
    }
    return take();
  }

  sim::Propeller chip;
  int64_t now = 1000 * kMs;
  int64_t frame_ns = 0;
};

// ---- line and images --------------------------------------------------

TEST(SimLine, LowPulsesOfAByte) {
  const struct {
    uint8_t byte;
    std::vector<int> pulses;
  } cases[] = {
      {0xCF, {1, 2}},           // calibration: short, long
      {0x6B, {1, 1, 1, 1}},     // clock byte
      {0x92, {2, 2, 2}},        // three 0 bits
      {0x55, {1, 1, 1, 1, 1}},  // five 1 bits
      {0xCE, {2, 2}},
      {0xDF, {1, 1}},
      {0xFF, {1}},              // the start bit alone
      {0x00, {9}},              // start bit and all data bits
  };
  // The cast to int makes gtest print the byte as a hex number; a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(sim::low_pulses(c.byte), c.pulses) << std::hex << int(c.byte);
}

TEST(SimLine, LowRunsAndTheHighLineAfterThem) {
  EXPECT_EQ(sim::low_runs(0xCF).size(), 2u);
  EXPECT_EQ(sim::low_runs(0xCF)[1].slot, 5);
  EXPECT_EQ(sim::low_runs(0xCF)[1].width, 2);
  const struct {
    uint8_t byte;
    int high;
  } cases[] = {{0xCF, 3}, {0x92, 2}, {0xA5, 2}, {0x55, 1}, {0xFF, 9}, {0x00, 1}, {0xFE, 8}};
  for (const auto& c : cases) EXPECT_EQ(sim::trailing_high(c.byte), c.high) << std::hex << int(c.byte);
  EXPECT_EQ(sim::trailing_high(0x55, 2), 2) << "two stop bits";
}

TEST(SimLine, BytesFromLowRuns) {
  // Slot n, for n from 1 to 8, is data bit n - 1. A run at slot 5 clears bit 4, giving 0xEF. In
  // the next line slots 1-2 and 5-7 clear bits 0, 1, 4, 5 and 6, giving 0x8C. These two shapes are
  // the ones the ROM's answer bytes are built from.
  EXPECT_EQ(sim::byte_with_low_runs({{0, 1}, {5, 1}}), 0xEF);
  EXPECT_EQ(sim::byte_with_low_runs({{0, 3}, {5, 3}}), 0x8C);
  EXPECT_EQ(sim::byte_with_low_runs({{0, 2}, {3, 2}, {6, 2}}), 0x92);
  EXPECT_THROW(sim::byte_with_low_runs({{1, 1}}), std::invalid_argument);  // no start bit
  EXPECT_THROW(sim::byte_with_low_runs({{0, 10}}), std::invalid_argument);  // covers the stop bit
}

TEST(SimImage, BinaryHeaderAndChecksums) {
  // 32768 - 8 is the largest size tried because the eight marker bytes checked below must still
  // fit behind the image.
  for (size_t size : {32u, 36u, 2048u, 32768u - 8u}) {
    const Bytes image = sim::make_binary(size, 7);
    ASSERT_EQ(image.size(), size);
    EXPECT_EQ(sim::word_at(image, 6), 0x0010);
    EXPECT_EQ(sim::word_at(image, 8), size);
    EXPECT_EQ(sim::word_at(image, 10), size + 8);
    // 0xEC is the sum of the eight marker bytes modulo 256: 6 * 0xFF + 2 * 0xF9 = 2028 = 7 * 256 +
    // 236. A .binary image does not contain them, yet its checksum byte has to allow for them.
    unsigned sum = 0xEC;
    for (uint8_t b : image) sum += b;
    EXPECT_EQ(sum % 256, 0u) << size;
    EXPECT_EQ(sim::chip_checksum(image), 0) << size;

    const Bytes eeprom = sim::make_eeprom(image);
    ASSERT_EQ(eeprom.size(), 32768u);
    EXPECT_EQ(Bytes(eeprom.begin() + size, eeprom.begin() + size + 8),
              (Bytes{0xFF, 0xFF, 0xF9, 0xFF, 0xFF, 0xFF, 0xF9, 0xFF}));
    EXPECT_EQ(sim::chip_checksum(eeprom), 0) << "an .eeprom image carries its markers";
  }
  EXPECT_NE(sim::make_binary(64, 1), sim::make_binary(64, 2));
  EXPECT_EQ(sim::make_binary(64, 3), sim::make_binary(64, 3));
  Bytes broken = sim::make_binary(64);
  // Flipping one bit of value 1 moves the byte sum by exactly one, so it cannot come back to zero
  // modulo 256.
  broken[20] ^= 0x01;
  EXPECT_NE(sim::chip_checksum(broken), 0);
  EXPECT_THROW(sim::make_binary(30), std::invalid_argument);
}

// A clock set into a header keeps the image valid: only the clock and the
// checksum byte change.
TEST(SimImage, WithClockSetsTheClockAndKeepsTheChecksumRight) {
  const Bytes empty = sim::make_empty_program();
  const Bytes crystal = sim::with_clock(empty, 80000000, 0x6F);
  ASSERT_EQ(crystal.size(), empty.size());
  // 80000000 is 0x04C4B400, stored lowest byte first, with the clock mode in byte 4. Byte 5 is
  // left out of both comparisons because it is the checksum byte and has to change.
  EXPECT_EQ(Bytes(crystal.begin(), crystal.begin() + 5), (Bytes{0x00, 0xB4, 0xC4, 0x04, 0x6F}));
  EXPECT_EQ(Bytes(crystal.begin() + 6, crystal.end()), Bytes(empty.begin() + 6, empty.end()));
  EXPECT_EQ(sim::chip_checksum(crystal), 0);
  EXPECT_EQ(sim::with_clock(crystal, 12000000, 0x00), empty) << "back to the RC clock it had";
  EXPECT_THROW(sim::with_clock(Bytes(12, 0), 80000000, 0x6F), std::invalid_argument);
}

// ---- ROM handshake ----------------------------------------------------

TEST(SimRomHandshake, AnswersTheCorrectSequenceAndVersion) {
  const Bytes host = handshake_bytes();
  ASSERT_EQ(Bytes(host.begin(), host.begin() + 9), (Bytes{0xCF, 0xDE, 0xDE, 0xDF, 0xCE, 0xDF, 0xDF, 0xDE, 0xDE}));
  // Index 125 is the last data byte and carries bits 248 and 249; the clock bytes begin right
  // after it.
  ASSERT_EQ(host[125], 0xDE);

  Host h;
  h.reset();
  const Bytes answer = h.send(host);
  ASSERT_EQ(answer.size(), 125u);
  // In an answer byte a one-slot pulse is a 1 and a three-slot pulse a 0, first bit in the first
  // pulse. 0xEC is long then short, so 0 and 1; 0x8F is short then long, so 1 and 0.
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 8), (Bytes{0xEC, 0x8C, 0x8C, 0x8F, 0xEF, 0x8F, 0xEC, 0xEF}));
  EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), (Bytes{0x8F, 0x8C, 0x8F, 0x8F}));
  EXPECT_TRUE(h.chip.record().handshake_ok);
  EXPECT_EQ(h.send(Bytes(4, kClock)), (Bytes{0x8F, 0x8C, 0x8C, 0x8C}));
  EXPECT_EQ(h.chip.record().version_sent, (Bytes{0x8F, 0x8C, 0x8C, 0x8C}));
}

TEST(SimRomHandshake, VersionTwoBitsPerByteLowestFirst) {
  Host h({"version=4"});
  // Version 4 has only bit 2 set. Bits 0-1 give 0x8C, bits 2-3 give 0x8F because the first of the
  // pair is 1, and the upper four bits give two more 0x8C.
  EXPECT_EQ(h.boot(), (Bytes{0x8C, 0x8F, 0x8C, 0x8C}));
}

TEST(SimRomHandshake, OneWrongHostBitSilencesTheRomUntilTheNextReset) {
  // The chosen bits cover both ends of the sequence and both pulses of a byte. Bit 136 is in byte
  // 69, first pulse, mask 0x01; bit 249 is in byte 125, second pulse, mask 0x10.
  for (int bit : {0, 1, 136, 249}) {
    Bytes host = handshake_bytes();
    host[1 + bit / 2] ^= bit % 2 ? 0x10 : 0x01;  // the pulse that carries this bit
    Host h;
    h.reset();
    EXPECT_TRUE(h.send(host).empty()) << bit;
    EXPECT_TRUE(h.send(Bytes(4, kClock)).empty()) << bit;
    EXPECT_FALSE(h.chip.record().handshake_ok);
    EXPECT_EQ(h.chip.record().handshake_fail_bit, bit);

    h.reset();
    EXPECT_EQ(h.send(handshake_bytes()).size(), 125u) << "a reset starts afresh";
  }
}

// A wrong handshake bit sends the ROM to its EEPROM boot, which launches
// the EEPROM's image only when its pbase is $0010 and shuts down otherwise:
// erased, or disarmed ($0000) as the fast loader's EEPROM cog leaves it.
TEST(SimRomHandshake, AFailedHandshakeBootsTheEepromWhichLaunchesOnlyWithPbase0010) {
  const struct {
    uint8_t low, high;
    bool launches;
  } pbases[] = {{0x10, 0x00, true}, {0x00, 0x00, false}, {0xFF, 0xFF, false}, {0x10, 0x01, false}, {0x11, 0x00, false}};
  for (const auto& p : pbases) {
    Bytes eeprom(sim::kChipRam, 0x00);
    eeprom[6] = p.low;
    eeprom[7] = p.high;
    EXPECT_EQ(sim::eeprom_boot_launches(eeprom), p.launches) << int{p.high} << " " << int{p.low};
  }

  Bytes wrong = handshake_bytes();
  wrong[1] ^= 0x01;
  Host h;
  h.reset();
  h.send(wrong);
  ASSERT_EQ(h.chip.record().eeprom_boots.size(), 1u);
  EXPECT_FALSE(h.chip.record().eeprom_boots[0].launched) << "an erased EEPROM";

  // Programmed through the ROM path, it boots.
  h.program_eeprom(sim::make_binary(128));
  ASSERT_EQ(sim::word_at(h.chip.record().eeprom, 6), 0x0010);
  h.reset();
  h.send(wrong);
  ASSERT_EQ(h.chip.record().eeprom_boots.size(), 2u);
  EXPECT_TRUE(h.chip.record().eeprom_boots[1].launched);
  EXPECT_TRUE(h.send(Bytes(4, kClock)).empty()) << "quiet after it";
}

TEST(SimRomHandshake, NeedsAResetAndIgnoresInputDuringIt) {
  Host h;
  EXPECT_TRUE(h.send(handshake_bytes()).empty()) << "no reset, no ROM";
  h.chip.dtr(true, h.now);
  EXPECT_TRUE(h.send(handshake_bytes()).empty());
  EXPECT_TRUE(h.chip.in_reset());
  h.chip.dtr(false, h.now);
  EXPECT_EQ(h.send(handshake_bytes()).size(), 125u);
  ASSERT_EQ(h.chip.record().resets.size(), 1u);
  // Bytes sent without a reset, or while it is held, are still recorded although the ROM ignores
  // them: three handshakes of 251 bytes.
  EXPECT_EQ(h.chip.record().received.size(), 3 * 251u);
}

TEST(SimRomHandshake, AnswerFaults) {
  // A fault-free run serves as the reference, so each fault below is seen as a difference from a
  // good chip.
  const Bytes good = [] {
    Host h;
    h.reset();
    return h.send(handshake_bytes());
  }();
  {
    Host h({"signature-wrong=17"});
    h.reset();
    const Bytes answer = h.send(handshake_bytes());
    for (size_t i = 0; i < answer.size(); ++i) {
      // The mask drops bits 0, 1, 5 and 6, the ones that vary between the four valid answer bytes.
      // What remains must be 0x8C in all of them, so the fault changes a bit's value but still
      // yields a well-formed byte.
      EXPECT_EQ(answer[i] & 0x9C, 0x8C) << i;  // frame intact everywhere
      EXPECT_EQ(answer[i] == good[i], i != 17) << i;
    }
  }
  {
    Host h({"signature-frame=5"});
    h.reset();
    const Bytes answer = h.send(handshake_bytes());
    EXPECT_EQ(answer[5], 0x00);
    EXPECT_EQ(answer[6], good[6]);
  }
  {
    Host h({"answer-short=100", "version-short=2", "bad-version-reply=8d"});
    h.reset();
    EXPECT_EQ(h.send(handshake_bytes()), Bytes(good.begin(), good.begin() + 100));
    // Both version faults act together: the first byte is replaced by 0x8D and the reply stops
    // after two bytes, the second being the normal 0x8C of version 1.
    EXPECT_EQ(h.send(Bytes(4, kClock)), (Bytes{0x8D, 0x8C}));
  }
}

// The ROM answers each clock byte as it comes: a host that sends one clock
// after the 250 bits learns at once whether the chip passed them.
TEST(SimRomHandshake, AnswerByteForEachClock) {
  Host h;
  h.reset();
  const Bytes all = handshake_bytes();
  // 127 bytes are the calibration byte, the 125 data bytes and a single clock, so exactly one
  // answer byte is due. The other 124 clocks follow 40 ms later.
  h.chip.receive(all.data(), 127, h.now);
  std::vector<sim::Chunk> chunks = h.chip.take_output();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].bytes.size(), 1u);
  const int64_t later = h.now + 40 * kMs;
  h.chip.receive(all.data() + 127, all.size() - 127, later);
  chunks = h.chip.take_output();
  size_t total = 1;
  for (const sim::Chunk& chunk : chunks) {
    EXPECT_EQ(chunk.at_ns, later);
    total += chunk.bytes.size();
  }
  EXPECT_EQ(total, 125u);
  EXPECT_EQ(h.chip.record().answer_sent.size(), 125u);
}

TEST(SimRomHandshake, AnswerInPiecesThreeMillisecondsApart) {
  Host h({"answer-pieces=3"});
  h.reset();
  // The temporary vector lives until the call returns, so passing its data pointer is valid here;
  // it must not be kept for later use.
  h.chip.receive(handshake_bytes().data(), 251, h.now);
  const std::vector<sim::Chunk> chunks = h.chip.take_output();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].at_ns, h.now);
  size_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // 125 bytes do not divide by three, so the pieces have 41 or 42 bytes: 42 + 42 + 41 = 125.
    EXPECT_GE(chunks[i].bytes.size(), 41u);
    EXPECT_LE(chunks[i].bytes.size(), 42u);
    if (i > 0) {
      EXPECT_EQ(chunks[i].at_ns - chunks[i - 1].at_ns, 3 * kMs);
    }
    total += chunks[i].bytes.size();
  }
  EXPECT_EQ(total, 125u);
}

// Between two handshake pulses the ROM steps its sequence generator and
// compares the bit (40 clocks). Packed one bit-time apart, as the load
// stream packs a long, the handshake passes on an 8 MHz chip at 115200 and
// 230400 (69 and 35 clocks a bit); at 460800 (17) it fails, where the usual
// bytes, three bit-times apart, still pass.
TEST(SimRomHandshake, PackedPulsesNeedTheHandshakeLoopsTime) {
  Bytes usual = handshake_bytes();
  usual.resize(126 + 1);  // the bits and one clock
  const struct {
    int baud;
    bool packed, passes;
  } cases[] = {{115200, true, true}, {230400, true, true}, {460800, true, false}, {460800, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << (c.packed ? " packed" : " usual"));
    Host h({"rc-clock=8"});
    h.line(c.baud);
    h.reset();
    const Bytes answer = h.send(c.packed ? packed_handshake_bits() + Bytes{kClock} : usual);
    EXPECT_EQ(h.chip.record().handshake_ok, c.passes);
    EXPECT_EQ(answer.size(), c.passes ? 1u : 0u);
  }
  EXPECT_LE(packed_handshake_bits().size(), 71u);
}

// The ROM listens after a press for its window only (150 ms at 20 MHz, 375 ms
// at 8 MHz), and the window must hold the calibration and all 250 bits, not
// only the first pulse: at 19200 the usual bytes take 66 ms on the line.
TEST(SimRomHandshake, TheWindowAfterAPressHoldsTheWholeHandshake) {
  Bytes usual = handshake_bytes();
  usual.resize(126 + 1);
  const struct {
    const char* clock;  // "": the strict chip, the window of 20 MHz
    int start_ms;       // the handshake's start after the press
    bool passes;
  } cases[] = {{"", 50, true}, {"", 100, false}, {"rc-clock=20", 100, false}, {"rc-clock=8", 100, true},
               {"rc-clock=8", 320, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock << " " << c.start_ms << " ms after the press");
    std::vector<std::string> faults = {"hand-reset=0"};
    if (*c.clock) faults.push_back(c.clock);
    Host h(faults);
    h.line(19200);
    h.chip.opened(h.now);
    h.now += c.start_ms * kMs;
    const Bytes answer = h.send_on_line(usual);
    EXPECT_EQ(h.chip.record().handshake_ok, c.passes);
    EXPECT_EQ(answer.size(), c.passes ? 1u : 0u);
    EXPECT_EQ(h.chip.record().eeprom_boots.size(), c.passes ? 0u : 1u);
  }
}

// "hand-reset-after-try" places a press against the host's tries. One at
// the very start of a try finds the line low and boots the EEPROM; one
// inside a try sees only the rest of it and fails; one after it meets the
// next try.
TEST(SimRomHandshake, APressDuringATryIsLostAndOneAfterItMeetsTheNext) {
  Bytes attempt = handshake_bytes();
  attempt.resize(126 + 1);  // 11 ms at 115200
  for (int press_ms : {0, 5, 30}) {
    SCOPED_TRACE(testing::Message() << "press " << press_ms << " ms into the second try");
    Host h({"hand-reset-after-try=2:" + std::to_string(press_ms)});
    h.line(115200);
    EXPECT_TRUE(h.send_on_line(attempt, 100).empty());
    const int64_t second_try = h.now + h.frame_ns;
    EXPECT_TRUE(h.send_on_line(attempt, 100).empty());
    const Bytes answer = h.send_on_line(attempt, 100);
    const sim::ChipRecord& r = h.chip.record();
    ASSERT_EQ(r.resets.size(), 1u);
    EXPECT_EQ(r.resets[0].listen_ns, second_try - h.frame_ns + press_ms * kMs);
    const bool meets = press_ms > 11;
    EXPECT_EQ(r.handshake_ok, meets);
    EXPECT_EQ(answer.size(), meets ? 1u : 0u);
    ASSERT_EQ(r.eeprom_boots.size(), meets ? 0u : 1u);
    if (press_ms == 0) {
      EXPECT_EQ(r.eeprom_boots[0].t_ns, r.resets[0].listen_ns) << "at once, the line was low";
    }
  }
}

TEST(SimRomHandshake, NoiseAtResetComesWhenTheResetEnds) {
  Host h({"noise-at-reset=f0"});
  h.chip.dtr(true, 5 * kMs);
  h.chip.dtr(false, 20 * kMs);
  const std::vector<sim::Chunk> chunks = h.chip.take_output();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at_ns, 20 * kMs);
  EXPECT_EQ(chunks[0].bytes, Bytes{0xF0});
}

TEST(SimChip, NoChipAndSilentChipSendNothing) {
  for (const char* fault : {"no-chip", "silent"}) {
    Host h({fault});
    h.reset();
    const Bytes load = load_stream(1, sim::make_binary(64));
    EXPECT_TRUE(h.send(handshake_bytes() + Bytes(4, kClock) + load + poll_sequence()).empty()) << fault;
    EXPECT_EQ(h.chip.record().dtr_edges.size(), 2u);
    EXPECT_EQ(h.chip.record().received.size(), 255u + load.size() + 314u);
    // Both chips record edges and bytes, but the silent one still decodes the load and merely
    // withholds its replies, while the absent one decodes nothing.
    EXPECT_EQ(h.chip.record().load_complete, std::string(fault) == "silent") << fault;
  }
}

// ---- ROM load ---------------------------------------------------------

TEST(SimRomLoad, DecodesTheImageAndRepliesToTheFirstPoll) {
  Bytes broken = sim::make_binary(256, 5);
  broken[100] ^= 0x40;
  const struct {
    const char* name;
    Bytes image;
    uint8_t reply;
  } cases[] = {
      {"good", sim::make_binary(256, 5), 0xF8},
      {"smallest", sim::make_binary(32, 9), 0xF8},
      {"bad checksum", broken, 0xFF},
  };
  for (const auto& c : cases) {
    Host h;
    h.boot();
    EXPECT_TRUE(h.send(load_stream(1, c.image)).empty()) << c.name;
    // The reference has to see later changes, since the poll counts checked below are updated
    // after this point.
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_TRUE(r.load_complete) << c.name;
    EXPECT_EQ(r.command, 1);
    EXPECT_EQ(r.count, static_cast<int64_t>(c.image.size() / 4));
    EXPECT_EQ(r.image, c.image) << c.name;
    EXPECT_EQ(r.checksum == 0, c.reply == 0xF8) << c.name;

    EXPECT_EQ(h.send(poll_sequence()), Bytes{c.reply}) << c.name;
    EXPECT_TRUE(h.send(poll_sequence()).empty()) << c.name << ": one reply only";
    // The second poll is counted even though it gets no answer.
    EXPECT_EQ(r.poll_sequences, 2) << c.name;
    EXPECT_EQ(h.chip.loader_running(), c.reply == 0xF8) << c.name;
  }
}

// The host's encoder packs pulses differently (a long never shares a byte,
// the last pulse ends early at high speeds); the chip reads the same bits.
TEST(SimRomLoad, DecodesTheHostEncodersBytes) {
  auto rep = [](int n, uint8_t b) { return Bytes(n, b); };
  // 0xC9 holds the bits 1, 0, 0, nine 0x92 bytes add 27 zeros and 0xF2 adds the last two, 32 bits
  // in all. Each row here sums to 32 in the same way; a wrong row would shift every bit after it.
  const Bytes stream = Bytes{0xC9} + rep(9, 0x92) + Bytes{0xF2} +           // command 1
                       Bytes{0x92, 0xC9} + rep(8, 0x92) + Bytes{0xF2} +     // count 8
                       rep(10, 0x92) + Bytes{0xF2} +                        // 0x00000000
                       rep(6, 0x55) + Bytes{0xFD} +                         // 0xFFFFFFFF
                       Bytes{0xC9} + rep(9, 0x92) + Bytes{0xF2} +           // 0x00000001
                       Bytes{0x25} + rep(9, 0x92) + Bytes{0xFE} +           // 0x00000003
                       rep(8, 0x92) + Bytes{0x52, 0x25} +                   // 0x3C000000 at 57600
                       rep(8, 0x92) + Bytes{0x52, 0xE5, 0xFE} +             // 0x3C000000 at 115200
                       rep(8, 0x92) + Bytes{0x52, 0xA5} +                   // 0xBC000000 at 115200
                       rep(8, 0x92) + Bytes{0x52, 0xE5, 0xFF};              // 0xBC000000 at 230400
  Host h;
  h.boot();
  h.send(stream);
  const sim::ChipRecord& r = h.chip.record();
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.count, 8);
  EXPECT_TRUE(r.load_complete);
  EXPECT_EQ(r.image, (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 3, 0, 0, 0,
                            0, 0, 0, 0x3C, 0, 0, 0, 0x3C, 0, 0, 0, 0xBC, 0, 0, 0, 0xBC}));
}

// After a long's last pulse the ROM stores the long and loops, about 100
// clocks, before it looks at the line again. On an 8 MHz clock (and the
// strict chip's loops are those of 8 MHz) two bit-times at 230400 are 69
// clocks: it finds the line already low, measures the next long's first
// pulse short and takes its 0 for a 1. Three bit-times (104 clocks), a
// faster clock or a slower line leave it time.
TEST(SimRomLoad, ALongThatStartsTooSoonAfterTheOneBeforeIsMisread) {
  const struct {
    int baud;
    const char* clock;  // "": the strict chip
    int gap;            // bit-times of high line after the count long's last pulse
    bool misread;
  } cases[] = {
      {230400, "", 2, true},           {230400, "rc-clock=8", 2, true},  {230400, "", 3, false},
      {230400, "rc-clock=12", 2, false}, {230400, "rc-clock=20", 2, false}, {115200, "", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " " << c.clock << ", " << c.gap << " bit-times");
    Host h(*c.clock ? std::vector<std::string>{c.clock} : std::vector<std::string>{});
    h.line(c.baud);
    h.boot();
    h.send(encode_longs({1}) + long_with_gap(1, c.gap) + encode_longs({0x7FFFFFFE}));
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_EQ(r.count, 1);
    ASSERT_TRUE(r.load_complete);
    EXPECT_EQ(r.image, (c.misread ? Bytes{0xFF, 0xFF, 0xFF, 0x7F} : Bytes{0xFE, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(r.misread_pulses, c.misread ? 1 : 0);
  }
}

TEST(SimRomLoad, EepromRepliesWaitForProgrammingAndVerify) {
  const struct {
    std::vector<std::string> faults;
    Bytes image;
    Bytes replies;
    bool loader;
  } cases[] = {
      {{}, sim::make_binary(128), {0xF8, 0xF8, 0xF8}, true},
      {{"checksum-reply=ff"}, sim::make_binary(128), {0xFF, 0xF8, 0xF8}, true},
      {{"program-reply=ff", "verify-reply=silent"}, sim::make_binary(128), {0xF8, 0xFF}, true},
      {{}, [] { Bytes b = sim::make_binary(128); b[40] ^= 1; return b; }(), {0xFF}, false},
      {{"misread-long=9"}, sim::make_binary(128), {0xFF}, false},  // a long read wrong: the ROM stops
  };
  for (const auto& c : cases) {
    Host h(c.faults);
    h.boot();
    h.send(load_stream(3, c.image));
    Bytes replies = h.send(poll_sequence(), 30);                     // checksum
    replies = replies + h.send(poll_sequence(), 30);                 // 30 ms: still programming
    h.now += 100 * kMs;
    replies = replies + h.send(poll_sequence(), 30);                 // programmed
    replies = replies + h.send(poll_sequence(), 30);                 // 30 ms: still verifying
    h.now += 50 * kMs;
    replies = replies + h.send(poll_sequence(), 30);                 // verified
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(h.chip.loader_running(), c.loader);
    const auto& r = h.chip.record().replies;
    if (r.size() >= 2) {
      EXPECT_GE(r[1].t_ns - r[0].t_ns, 100 * kMs);
    }
  }
}

// The ROM's own times, by name: a poll before the time is up is ignored,
// the first one after it is answered. At 8 MHz: 150 ms to add up the RAM,
// 4.7 s to program, 2.0 s to verify.
TEST(SimRomLoad, RomTimesHoldBackEachReply) {
  const struct {
    std::vector<std::string> faults;
    int sum_ms, program_ms, verify_ms;
  } cases[] = {
      {{}, 0, 100, 50},
      {{"sum-ms=40", "program-ms=300", "verify-ms=120"}, 40, 300, 120},
      {{"rc-clock=8"}, 150, 4700, 2000},
      {{"rc-clock=12"}, 100, 4000, 1300},
      {{"rc-clock=8", "eeprom-nak-ms=5"}, 150, 4700 + 512 * 5, 2000},  // a part whose write cycle is 10 ms
      {{"rc-clock=8", "verify-ms=500"}, 150, 4700, 500},  // a later name overrides one time
      // Elsewhere in the RC range, on the line through the measured two in the clock's period.
      {{"rc-clock=20"}, 60, 3440, 740},
      {{"rc-clock=10"}, 120, 4280, 1580},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.empty() ? "good chip" : c.faults[0]);
    Host h(c.faults);
    h.boot();
    h.send(load_stream(3, sim::make_binary(128)), 0);
    const int64_t loaded = h.now;
    int64_t step_ms[] = {c.sum_ms, c.program_ms, c.verify_ms};
    for (int64_t ms : step_ms) {
      if (ms > 0) {
        h.now += (ms - 1) * kMs;
        EXPECT_EQ(h.send(poll_sequence(), 0), Bytes{}) << "a poll 1 ms early is ignored";
        h.now += 1 * kMs;
      }
      EXPECT_EQ(h.send(poll_sequence(), 0), Bytes{0xF8});
    }
    const auto& r = h.chip.record().replies;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].t_ns - loaded, c.sum_ms * kMs);
    EXPECT_EQ(r[1].t_ns - r[0].t_ns, c.program_ms * kMs);
    EXPECT_EQ(r[2].t_ns - r[1].t_ns, c.verify_ms * kMs);
  }
}

TEST(SimRomLoad, CommandTwoProgramsButStartsNoLoader) {
  Host h;
  h.boot();
  h.send(load_stream(2, sim::make_binary(64)));
  h.send(poll_sequence());
  h.now += 200 * kMs;
  h.send(poll_sequence());
  h.now += 200 * kMs;
  EXPECT_EQ(h.send(poll_sequence()), Bytes{0xF8});
  EXPECT_EQ(h.chip.record().replies.size(), 3u);
  EXPECT_FALSE(h.chip.loader_running());
}

// ---- second-stage loader ----------------------------------------------

TEST(SimPageLoader, FrameRoundTripWithStuffing) {
  for (int cpu : {1, 255}) {
    Host h({"loader-running", "cpu=" + std::to_string(cpu)});
    const Bytes page0 = test_page(1), page1 = test_page(2);
    const uint8_t c = static_cast<uint8_t>(cpu);
    // The answer is a sync pair followed by the page's LRC. The next page is sent without a sync
    // of its own, because the selection lasts from frame to frame.
    EXPECT_EQ(h.send(sync_pair(cpu) + page_frame(cpu, 0, page0)), (Bytes{0xFF, c, lrc_of(page0)})) << cpu;
    EXPECT_EQ(h.send(page_frame(cpu, 512, page1)), (Bytes{0xFF, c, lrc_of(page1)})) << cpu;
    EXPECT_TRUE(h.send(eof_frame(cpu)).empty());

    const sim::ChipRecord& r = h.chip.record();
    ASSERT_EQ(r.pages.size(), 2u);
    EXPECT_EQ(r.pages[1].offset, 512u);
    EXPECT_EQ(r.pages[1].cpu, cpu);
    EXPECT_EQ(r.pages[0].data, page0);
    EXPECT_EQ(r.syncs.size(), 1u);
    ASSERT_EQ(r.eof_frames.size(), 1u);
    EXPECT_EQ(r.eof_frames[0].cpu, cpu);
    EXPECT_EQ(r.file(), page0 + page1);
    EXPECT_TRUE(r.garbage.empty());
  }
}

TEST(SimPageLoader, LrcOfFFTravelsStuffed) {
  Host h({"loader-running"});
  // With all other bytes zero, the XOR equals the single 0xFF, which the chip has to stuff just as
  // the host does.
  Bytes page(512, 0);
  page[0] = 0xFF;
  EXPECT_EQ(h.send(sync_pair(1) + page_frame(1, 0, page)), (Bytes{0xFF, 0x01, 0xFF, 0x00}));
}

TEST(SimPageLoader, AnswerFaults) {
  const Bytes page = test_page(9);
  const uint8_t lrc = lrc_of(page);
  const struct {
    const char* fault;
    Bytes first, second;
  } cases[] = {
      {"lrc-wrong=1", {0xFF, 0x01, static_cast<uint8_t>(lrc ^ 1)}, {0xFF, 0x01, lrc}},
      {"lrc-wrong", {0xFF, 0x01, static_cast<uint8_t>(lrc ^ 1)}, {0xFF, 0x01, static_cast<uint8_t>(lrc ^ 1)}},
      {"lrc-ff=1", {0xFF, 0x01, 0xFF, 0x00}, {0xFF, 0x01, lrc}},
      {"sync-for-lrc=1", {0xFF, 0x01, 0xFF, 0x01}, {0xFF, 0x01, lrc}},
      {"stray-before-sync", {0x55, 0xFF, 0x01, lrc}, {0x55, 0xFF, 0x01, lrc}},
      {"loader-silent", {}, {}},
  };
  for (const auto& c : cases) {
    Host h({"loader-running", c.fault});
    EXPECT_EQ(h.send(sync_pair(1) + page_frame(1, 0, page)), c.first) << c.fault;
    EXPECT_EQ(h.send(page_frame(1, 0, page)), c.second) << c.fault;
  }
}

TEST(SimPageLoader, ResentPageReplacesTheStoredOneAndFilesAreKeptApart) {
  Host h({"loader-running"});
  h.send(sync_pair(1) + page_frame(1, 0, test_page(1)) + page_frame(1, 0, test_page(2)) + eof_frame(1));
  h.send(sync_pair(1) + page_frame(1, 0, test_page(3)) + page_frame(1, 512, test_page(4)) + eof_frame(1));
  const sim::ChipRecord& r = h.chip.record();
  // file(0) holds one page because both frames had offset 0. The end-of-file frame closes that
  // file, and the next sync and page open file 1, which file() without an index returns here.
  EXPECT_EQ(r.file(0), test_page(2));
  EXPECT_EQ(r.file(1), test_page(3) + test_page(4));
  EXPECT_EQ(r.file(), test_page(3) + test_page(4));
}

TEST(SimPageLoader, ResyncInsideAFrameAndGarbage) {
  Host h({"loader-running"});
  const Bytes page = test_page(5);
  const Bytes frame = page_frame(1, 0, page);
  // A sync in the middle of a frame starts it over.
  EXPECT_EQ(h.send(sync_pair(1) + Bytes(frame.begin(), frame.begin() + 100) + sync_pair(1) + frame),
            (Bytes{0xFF, 0x01, lrc_of(page)}));
  EXPECT_EQ(h.chip.record().garbage.size(), 100u);
  // FF and a byte that is neither 00 nor the cpu: garbage, then hunt again.
  EXPECT_TRUE(h.send(Bytes{0x00, 0x00, 0xFF, 0x42} + frame).empty());
  EXPECT_EQ(h.chip.record().pages.size(), 1u);
  EXPECT_EQ(h.send(sync_pair(1) + frame), (Bytes{0xFF, 0x01, lrc_of(page)}));
}

TEST(SimPageLoader, ForeignCpuFramesAreKeptButNotAnswered) {
  Host h({"loader-running"});
  EXPECT_TRUE(h.send(sync_pair(1) + page_frame(2, 0, test_page(1))).empty());
  ASSERT_EQ(h.chip.record().pages.size(), 1u);
  EXPECT_EQ(h.chip.record().pages[0].cpu, 2);
  EXPECT_FALSE(h.chip.record().pages[0].answered);
  EXPECT_TRUE(h.chip.record().file().empty());
}

// A board of several processors: a sync pair for any of the loader's cpus
// selects that cpu for the frames that follow, and each file is kept with
// the cpu it came for.
TEST(SimPageLoader, SeveralCpusEachSelectedByItsSyncPair) {
  Host h({"loader-running", "cpu=2", "also-cpu=3", "also-cpu=255"});
  const Bytes a = test_page(1), b = test_page(2), c = test_page(3);
  EXPECT_EQ(h.send(sync_pair(3) + page_frame(3, 0, a)), (Bytes{0xFF, 0x03, lrc_of(a)}));
  EXPECT_EQ(h.send(page_frame(3, 512, b)), (Bytes{0xFF, 0x03, lrc_of(b)}));
  EXPECT_TRUE(h.send(eof_frame(3)).empty());
  EXPECT_EQ(h.send(sync_pair(2) + page_frame(2, 0, c)), (Bytes{0xFF, 0x02, lrc_of(c)}));
  EXPECT_TRUE(h.send(page_frame(3, 0, a)).empty()) << "cpu 3 is not the selected one";
  EXPECT_TRUE(h.send(eof_frame(2)).empty());
  EXPECT_EQ(h.send(sync_pair(255) + page_frame(255, 0, b) + eof_frame(255)), (Bytes{0xFF, 0xFF, lrc_of(b)}));
  // The byte after FF names no cpu of this loader, so the pair is not counted as a sync and its
  // frame is not recorded either.
  EXPECT_TRUE(h.send(sync_pair(4) + page_frame(4, 0, a)).empty()) << "a cpu it does not serve";

  const sim::ChipRecord& r = h.chip.record();
  EXPECT_EQ(r.cpus, (std::vector<int>{2, 3, 255}));
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].cpu, 3);
  EXPECT_EQ(r.files[0].data, a + b);
  EXPECT_EQ(r.files[0].frames, 2);
  EXPECT_EQ(r.files[1].cpu, 2);
  EXPECT_EQ(r.files[1].data, c) << "the foreign frame is not stored";
  EXPECT_EQ(r.files[2].cpu, 255);
  EXPECT_EQ(r.files[2].data, b);
  for (const auto& file : r.files) EXPECT_TRUE(file.ended) << file.cpu;
  // Two pages for cpu 3, one for cpu 2, the unanswered one for cpu 3 and one for cpu 255 make
  // five. Being recorded in `pages` does not mean that a page was stored in a file.
  EXPECT_EQ(r.pages.size(), 5u) << "every complete frame is recorded";
  EXPECT_EQ(r.syncs.size(), 3u);
}

TEST(SimPageLoader, FileGivenUpIsKeptApartFromTheNext) {
  Host h({"loader-running", "also-cpu=2"});
  const Bytes a = test_page(1), b = test_page(2);
  h.send(sync_pair(1) + page_frame(1, 0, a) + page_frame(1, 512, a));  // no end-of-file frame
  // The sync for another cpu ends the unfinished file without marking it ended. Both frames that
  // follow have offset 0, so two frames leave just one page of data.
  h.send(sync_pair(2) + page_frame(2, 0, b) + page_frame(2, 0, b) + eof_frame(2));
  const sim::ChipRecord& r = h.chip.record();
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].cpu, 1);
  EXPECT_FALSE(r.files[0].ended);
  EXPECT_EQ(r.files[0].data, a + a);
  EXPECT_EQ(r.files[1].cpu, 2);
  EXPECT_TRUE(r.files[1].ended);
  EXPECT_EQ(r.files[1].frames, 2) << "a resend counts as a frame";
  EXPECT_EQ(r.files[1].data, b) << "and replaces the page it repeats";
  EXPECT_EQ(r.file(), a + a) << "file() still holds only the own cpu's frames";
}

TEST(SimPageLoader, ResetStopsTheLoader) {
  Host h({"loader-running"});
  h.reset();
  EXPECT_FALSE(h.chip.loader_running());
  EXPECT_TRUE(h.send(sync_pair(1) + page_frame(1, 0, test_page(1))).empty());
  EXPECT_TRUE(h.chip.record().pages.empty());
}

// After a first-stage load the rest of the poll sequence reaches the
// loader: FF runs that must not pass for a sync.
TEST(SimPageLoader, StartsAfterALoadDespitePollLeftovers) {
  const struct {
    int cpu;
    int quiet_ms;  // between the last poll byte and the host's sync
    bool answered;
  } cases[] = {
      {1, 0, true},
      {1, 1000, true},
      {255, 1000, true},
      {255, 10, true},
      {255, 2, false},  // FF FF right after the polls looks like leftovers
  };
  for (const auto& c : cases) {
    Host h({"cpu=" + std::to_string(c.cpu)});
    h.boot();
    h.send(load_stream(1, sim::make_binary(64)));
    EXPECT_EQ(h.send(poll_sequence(), 0), Bytes{0xF8});
    h.send(poll_sequence(), c.quiet_ms);  // the host polled once more before it saw the reply
    const Bytes page = test_page(3);
    const Bytes answer = h.send(sync_pair(c.cpu) + page_frame(c.cpu, 0, page));
    const Bytes expected = {0xFF, static_cast<uint8_t>(c.cpu), lrc_of(page)};
    EXPECT_EQ(answer == expected, c.answered) << c.cpu << " after " << c.quiet_ms << " ms";
    const sim::ChipRecord& r = h.chip.record();
    // These counts are checked only when the sync was recognised. Both polls, 628 bytes, must be
    // booked as poll traffic even though the loader was already running for the second.
    if (c.answered) {
      EXPECT_EQ(r.poll_sequences, 2);
      EXPECT_EQ(r.poll_bytes, 2 * 314);
      EXPECT_TRUE(r.garbage.empty());
    }
  }
}

// A loader that serves cpu 255 among others waits for quiet only before FF FF.
TEST(SimPageLoader, PollLeftoversHideOnlyTheCpu255Sync) {
  for (int cpu : {2, 255}) {
    Host h({"cpu=2", "also-cpu=255"});
    h.boot();
    h.send(load_stream(1, sim::make_binary(64)));
    EXPECT_EQ(h.send(poll_sequence(), 0), Bytes{0xF8});
    h.send(poll_sequence(), 2);
    const Bytes page = test_page(3);
    const Bytes answer = h.send(sync_pair(cpu) + page_frame(cpu, 0, page));
    // FF 02 cannot be part of a run of 0xFF, so cpu 2 is answered 2 ms after the polls, while FF
    // FF at the same distance is still taken for leftovers.
    EXPECT_EQ(answer == (Bytes{0xFF, static_cast<uint8_t>(cpu), lrc_of(page)}), cpu == 2) << cpu;
  }
}

// ---- the board: its EEPROM, its RC clock, a reboot from the cogs ------

Bytes file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Bytes that differ from one address to the next, and from $0000 to $8000.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 0x8000 * 0x55 + 3);
  return bytes;
}

// The EEPROM starts as its file says (erased beyond it), the ROM's
// programming writes its first 32 KB only, and after the run the whole part
// goes into the dump.
TEST(SimEeprom, SeededPartTakesTheRomsProgrammingAndIsDumpedWhole) {
  const struct {
    const char* size;
    uint32_t bytes;
    size_t seeded;  // the seed file's length
  } parts[] = {{"32K", 0x8000, 0x8000}, {"64K", 0x10000, 0x10000}, {"64K", 0x10000, 0x9000}};
  for (const auto& part : parts) {
    SCOPED_TRACE(std::string(part.size) + ", seeded " + std::to_string(part.seeded));
    sim::TempDir dir;
    const Bytes seed(pattern(part.seeded));
    Bytes before = seed;
    before.resize(part.bytes, 0xFF);
    Host h({"eeprom=" + dir.write("seed.bin", seed), std::string("eeprom-size=") + part.size,
            "eeprom-dump=" + dir.file("after.bin")});
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_EQ(r.eeprom_size, part.bytes);
    EXPECT_TRUE(r.eeprom_seeded);
    EXPECT_EQ(r.eeprom, Bytes(before.begin(), before.begin() + 0x8000));
    EXPECT_EQ(r.eeprom_high, Bytes(before.begin() + 0x8000, before.end())) << "empty on a 32 KB part";

    const Bytes image = sim::make_binary(128);
    h.program_eeprom(image);
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.eeprom, sim::make_eeprom(image)) << "the 32 KB of RAM the ROM leaves";
    EXPECT_EQ(r.eeprom_high, Bytes(before.begin() + 0x8000, before.end())) << "the upper half kept";

    h.chip.finish();
    Bytes after = sim::make_eeprom(image);
    after.insert(after.end(), before.begin() + 0x8000, before.end());
    EXPECT_EQ(file_bytes(dir.file("after.bin")), after);
    EXPECT_EQ(r.eeprom_dump, dir.file("after.bin"));
    EXPECT_EQ(r.eeprom_pages_changed.size(), 512u) << "every page of the 32 KB, none above";
    EXPECT_EQ(r.eeprom_pages_changed.back(), 0x7FC0u);
  }
}

// A cog program from source, as a launcher on `clkmode`, with some of its
// longs set by name.
Bytes launcher_of(const std::string& source, const std::map<std::string, uint32_t>& longs, uint8_t clkmode = 0x6F,
                  uint32_t clkfreq = 80000000) {
  const p1asm::Result code = p1asm::assemble(source, "test.p1asm");
  EXPECT_TRUE(code.errors.empty()) << code.errors.front();
  std::vector<uint32_t> program = code.longs;
  for (const auto& [name, value] : longs) program.at(code.symbols.at(name)) = value;
  return sim::make_launcher(program, 0, clkmode, clkfreq);
}

// On RCFAST: measures the host's bit time from its $F8 (the start bit and
// data bits 0 to 2 low), then sends what it measured and "K" at that bit
// time, and "K" again at `assumed` clocks a bit.
const std::string kMeasuringSource = std::string(R"(
        org     0
entry   or      outa, txmask
        or      dira, txmask
        waitpeq zero, rxmask
        mov     t, cnt
        waitpne zero, rxmask
        mov     data, cnt
        sub     data, t
        shr     data, #2
        mov     bittime, data
        call    #txbyte
        mov     data, #"K"
        call    #txbyte
        mov     bittime, assumed
        mov     data, #"K"
        call    #txbyte
:end    jmp     #:end
)") + kTxByte + R"(
txmask  long    1 << 30
rxmask  long    1 << 31
zero    long    0
assumed long    0
bittime long    0
t       res     1
bits    res     1
data    res     1
)";

// A launcher on RCFAST runs at the board's RC frequency: CNT counts at it,
// so a program that measures the host's bit time answers at any of them,
// and one that assumes 12 MHz misreads at 8 and 20.
TEST(SimBoardClock, RcfastRunsAtTheBoardsRcFrequency) {
  const Bytes launcher = launcher_of(kMeasuringSource, {{"assumed", 104}}, 0x00, 12000000);
  for (double mhz : {8.0, 12.0, 13.5, 20.0}) {
    SCOPED_TRACE(mhz);
    std::ostringstream clock;
    clock << "rc-clock=" << mhz;
    Host h({clock.str()});
    h.launch(launcher);
    h.run(60);  // the ROM's 400,000 clocks of start-up: 50 ms at 8 MHz
    h.send({0xF8});
    const Bytes sent = h.run(5);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_NEAR(sent[0], mhz * 1e6 / 115200, 1.0) << "clocks a bit, counted on CNT";
    EXPECT_EQ(sent[1], 'K');
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()) == Bytes{'K'}, mhz == 12.0);
    EXPECT_FALSE(h.chip.record().cog_hung);
  }
}

// Writes `wword` at `waddr` over P28/P29, as the ROM drives them, polls
// the write cycle out, reads a word at `raddr1` and at `raddr2` and sends
// their four bytes at 115200 bit/s (80 MHz); then, when `reboot` is not 0,
// CLKSETs it.
const std::string kEepromSource = std::string(R"(
        org     0
entry   or      outa, txmask
        or      dira, txmask
        or      outa, sclmask
        or      dira, sclmask
        call    #start
        mov     out, #$A0
        call    #send
        mov     out, waddr
        shr     out, #8
        call    #send
        mov     out, waddr
        call    #send
        mov     out, wword
        call    #send
        mov     out, wword
        shr     out, #8
        call    #send
        call    #stop
:poll   call    #start
        mov     out, #$A0
        call    #send
        call    #stop
  if_c  jmp     #:poll
        mov     addr, raddr1
        call    #readword
        mov     addr, raddr2
        call    #readword
:end    tjz     reboot, #:end
        clkset  reboot

readword call   #start
        mov     out, #$A0
        call    #send
        mov     out, addr
        shr     out, #8
        call    #send
        mov     out, addr
        call    #send
        call    #start
        mov     out, #$A1
        call    #send
        mov     ack, #1
        call    #recv
        call    #txbyte
        mov     ack, #0
        call    #recv
        call    #stop
        call    #txbyte
readword_ret ret

start   andn    dira, sdamask         ' SDA released, then SCL high
        call    #delay
        or      outa, sclmask
        call    #delay
        or      dira, sdamask         ' SDA falls while SCL is high
        call    #delay
        andn    outa, sclmask
        call    #delay
start_ret ret

stop    or      dira, sdamask
        call    #delay
        or      outa, sclmask
        call    #delay
        andn    dira, sdamask         ' SDA rises while SCL is high
        call    #delay
stop_ret ret

send    shl     out, #24              ' the byte, high bit first; C: not acknowledged
        mov     bits, #8
:bit    shl     out, #1 wc
        muxnc   dira, sdamask
        call    #delay
        or      outa, sclmask
        call    #delay
        andn    outa, sclmask
        djnz    bits, #:bit
        andn    dira, sdamask
        call    #delay
        or      outa, sclmask
        call    #delay
        test    sdamask, ina wc
        andn    outa, sclmask
send_ret ret

recv    andn    dira, sdamask         ' a byte into data; acknowledged when ack is not 0
        mov     bits, #8
:bit    call    #delay
        or      outa, sclmask
        call    #delay
        test    sdamask, ina wc
        rcl     data, #1
        andn    outa, sclmask
        djnz    bits, #:bit
        and     data, #$FF
        cmp     ack, #0 wz
        muxnz   dira, sdamask
        call    #delay
        or      outa, sclmask
        call    #delay
        andn    outa, sclmask
        andn    dira, sdamask
recv_ret ret

delay   mov     t, cnt
        add     t, quarter
        waitcnt t, #0
delay_ret ret
)") + kTxByte + R"(
txmask  long    1 << 30
sclmask long    1 << 28
sdamask long    1 << 29
quarter long    120
bittime long    694
waddr   long    0
wword   long    0
raddr1  long    0
raddr2  long    0
reboot  long    0
t       res     1
bits    res     1
data    res     1
out     res     1
addr    res     1
ack     res     1
)";

// The cogs reach the same EEPROM as the ROM, as its part has it: on a
// 24LC256 $8006 is $0006, on a 24LC512 its own cell. Their CLKSET with the
// reset bit restarts the chip: the ROM runs again, waits out its window
// with no host pulse, and boots from what the cogs left there.
TEST(SimReboot, TheCogsResetTheChipAndTheRomBootsTheirEeprom) {
  const struct {
    const char* size;
    uint32_t written_at;
    Bytes read;  // the words at $0006 and at $8006
    bool launched;
  } cases[] = {
      {"32K", 0x8006, {0x10, 0x00, 0x10, 0x00}, true},
      {"64K", 0x8006, {0xFF, 0xFF, 0x10, 0x00}, false},
      {"64K", 0x0006, {0x10, 0x00, 0xFF, 0xFF}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " at " + std::to_string(c.written_at));
    Host h({std::string("eeprom-size=") + c.size});
    h.launch(launcher_of(kEepromSource, {{"waddr", c.written_at}, {"wword", 0x0010}, {"raddr1", 0x0006},
                                         {"raddr2", 0x8006}, {"reboot", 0x80}}));
    const int64_t launched_ns = h.now;
    EXPECT_EQ(h.run(100), c.read);
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_EQ(r.eeprom_write_addresses, std::vector<uint32_t>{c.written_at});
    EXPECT_EQ(r.eeprom_bytes_read, 4);
    EXPECT_TRUE(r.eeprom_violations.empty()) << r.eeprom_violations.front();
    EXPECT_TRUE(r.cog_faults.empty()) << r.cog_faults.front();
    ASSERT_EQ(r.cog_reboots.size(), 1u);
    EXPECT_GT(r.cog_reboots[0], launched_ns);
    EXPECT_FALSE(h.chip.cogs_running());
    EXPECT_TRUE(r.eeprom_boots.empty()) << "the ROM listens first";
    EXPECT_TRUE(r.handshake_ok) << "the record still tells the load";

    h.run(200);
    ASSERT_EQ(r.eeprom_boots.size(), 1u);
    EXPECT_EQ(r.eeprom_boots[0].t_ns, r.cog_reboots[0] + 150 * kMs) << "its window at 20 MHz";
    EXPECT_EQ(r.eeprom_boots[0].launched, c.launched);
    EXPECT_EQ(r.resets.size(), 1u) << "no reset pulse on the line";
  }
}

// After the reboot the ROM is the ROM: a host that starts its handshake in
// the window is answered, and the boot's record starts afresh. A clkmode
// with the reset bit resets the chip at the ROM's first CLKSET, before the
// launcher runs; a run that ends inside the window boots the EEPROM too.
TEST(SimReboot, TheRomAfterARebootAnswersAHostInItsWindow) {
  const Bytes rebooter = launcher_of(kEepromSource, {{"waddr", 0x0100}, {"reboot", 0x80}});
  {
    Host h;
    h.launch(rebooter);
    h.run(100);
    ASSERT_EQ(h.chip.record().cog_reboots.size(), 1u);
    EXPECT_EQ(h.send(handshake_bytes()).size(), 125u);
    EXPECT_EQ(h.send(Bytes(4, kClock)), (Bytes{0x8F, 0x8C, 0x8C, 0x8C}));
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_TRUE(r.handshake_ok);
    EXPECT_EQ(r.command, -1) << "no load yet in this boot";
    EXPECT_TRUE(r.replies.empty());
    h.run(200);
    EXPECT_TRUE(r.eeprom_boots.empty());
  }
  {
    Host h;
    Bytes resets_at_once = rebooter;
    resets_at_once[4] |= 0x80;
    resets_at_once[5] = static_cast<uint8_t>(resets_at_once[5] - 0x80);
    h.launch(resets_at_once);
    const sim::ChipRecord& r = h.chip.record();
    const int64_t reply_ns = r.replies.back().t_ns;
    EXPECT_TRUE(h.run(20).empty());
    ASSERT_EQ(r.cog_reboots, std::vector<int64_t>{reply_ns});
    EXPECT_EQ(r.eeprom_write_cycles, 0) << "the program never ran";
    h.chip.finish();
    ASSERT_EQ(r.eeprom_boots.size(), 1u) << "no host pulse will come";
    EXPECT_EQ(r.eeprom_boots[0].t_ns, reply_ns + 150 * kMs);
    EXPECT_FALSE(r.eeprom_boots[0].launched) << "erased";
  }
}

// A board without a crystal: a launcher whose clock mode needs one leaves
// the chip without a clock, so its program (which reads the EEPROM and
// sends what it read) never runs, where a board with the crystal runs it;
// the same program on RCFAST runs on either, and a reset pulse brings the
// ROM back.
TEST(SimBoardClock, NoCrystalLeavesACrystalLauncherWithoutAClock) {
  for (bool crystal : {true, false}) {
    SCOPED_TRACE(crystal ? "crystal" : "no crystal");
    Host h(crystal ? std::vector<std::string>{} : std::vector<std::string>{"no-crystal"});
    h.launch(launcher_of(kEepromSource, {{"raddr1", 0x0006}, {"raddr2", 0x0008}}));
    EXPECT_EQ(h.run(100).size(), crystal ? 4u : 0u);
    const sim::ChipRecord& r = h.chip.record();
    EXPECT_EQ(r.cog_clock_missing, !crystal);
    EXPECT_FALSE(r.cog_clock_stopped) << "no code stopped it";
    EXPECT_EQ(h.boot(), (Bytes{0x8F, 0x8C, 0x8C, 0x8C})) << "the ROM after a reset";
    EXPECT_EQ(r.eeprom_write_cycles, crystal ? 1 : 0);
  }
  Host h({"no-crystal"});
  Bytes on_rcfast = launcher_of(kEepromSource, {{"raddr1", 0x0006}, {"raddr2", 0x0008}, {"quarter", 18},
                                               {"bittime", 104}},
                                0x00, 12000000);
  h.launch(on_rcfast);
  EXPECT_EQ(h.run(100).size(), 4u) << "RCFAST needs no crystal";
  EXPECT_FALSE(h.chip.record().cog_clock_missing);
}

// ---- options ----------------------------------------------------------

TEST(SimChipOptions, ParsesNamesAndRefusesUnknownOnes) {
  const sim::ChipOptions o = sim::chip_options(
      {"version=2", "cpu=255", "checksum-reply=silent", "program-reply=fe", "lrc-wrong", "lrc-ff=3",
       "bad-version-reply=8D", "program-ms=7", "loader-running"});
  EXPECT_EQ(o.version, 2);
  EXPECT_EQ(o.cpu, 255);
  EXPECT_EQ(o.checksum_reply, sim::ChipOptions::kReplySilent);
  EXPECT_EQ(o.program_reply, 0xFE);
  EXPECT_EQ(o.verify_reply, sim::ChipOptions::kReplyDefault);
  EXPECT_EQ(o.lrc_wrong, sim::ChipOptions::kEveryAnswer);
  EXPECT_EQ(o.lrc_ff, 3);
  EXPECT_EQ(o.bad_version_reply, 0x8D);
  EXPECT_EQ(o.program_ms, 7);
  EXPECT_TRUE(o.loader_running);
  EXPECT_EQ(sim::chip_options({}).version, 1);
  EXPECT_TRUE(sim::chip_options({}).also_cpus.empty());
  EXPECT_EQ(sim::chip_options({"also-cpu=2", "also-cpu=7"}).also_cpus, (std::vector<int>{2, 7}));
  const sim::ChipOptions press = sim::chip_options({"hand-reset-after-try=3:45", "rc-clock=20"});
  EXPECT_EQ(press.hand_reset_try, 3);
  EXPECT_EQ(press.hand_reset_after_ms, 45);
  EXPECT_EQ(press.reset_line, sim::ChipOptions::ResetLine::manual);
  EXPECT_EQ(press.rc_mhz, 20);
  EXPECT_TRUE(press.rc_clock_given);
  EXPECT_FALSE(sim::chip_options({}).rc_clock_given) << "the strictest ROM";
  using F = sim::ChipOptions::AnswerFault;
  const std::vector<F> answers =
      sim::chip_options({"answer-flip=4:18", "answer-drop=5", "answer-dup=6", "answer-inject=0:a0A1", "answer-delay=3:300"})
          .answer_faults;
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_TRUE(answers[0].kind == F::flip && answers[0].index == 4 && answers[0].value == 0x18);
  EXPECT_TRUE(answers[1].kind == F::drop && answers[1].index == 5);
  EXPECT_TRUE(answers[2].kind == F::dup && answers[2].index == 6);
  EXPECT_TRUE(answers[3].kind == F::inject && answers[3].index == 0 && answers[3].bytes == (Bytes{0xA0, 0xA1}));
  EXPECT_TRUE(answers[4].kind == F::delay && answers[4].index == 3 && answers[4].value == 300);

  for (const char* bad : {"no-such-fault", "silent=1", "cpu=0", "cpu=256", "version=x", "version",
                          "checksum-reply=f88", "signature-wrong=125", "answer-pieces=0", "lrc-wrong=-1",
                          "also-cpu=0", "also-cpu=256", "also-cpu", "rc-clock", "rc-clock=7", "rc-clock=0",
                          "sum-ms=-1", "hand-reset-after-try=3", "hand-reset-after-try=0:5", "hand-reset-after-try=1:x",
                          "answer-flip=4", "answer-flip=0:01", "answer-flip=4:1ff", "answer-drop=0",
                          "answer-dup", "answer-inject=1:abc", "answer-inject=x:00", "answer-delay=1:", "answer-delay=2:-5",
                          "refuse-launchers=1"})
    EXPECT_THROW(sim::chip_options({bad}), std::invalid_argument) << bad;
}

// The board's RC clock and its EEPROM's part, file and dump by name; a
// seed larger than the part is refused whatever the order of the names.
TEST(SimChipOptions, BoardClockAndEepromPart) {
  for (const auto& [name, mhz] : std::vector<std::pair<std::string, double>>{
           {"rc-clock=8", 8.0}, {"rc-clock=20", 20.0}, {"rc-clock=13.5", 13.5}, {"rc-clock=11.059", 11.059}})
    EXPECT_EQ(sim::chip_options({name}).rc_mhz, mhz) << name;
  EXPECT_EQ(sim::chip_options({}).rc_mhz, 12.0);
  EXPECT_EQ(sim::chip_options({}).eeprom_size, 0x8000u);
  EXPECT_EQ(sim::chip_options({"eeprom-size=64K"}).eeprom_size, 0x10000u);
  EXPECT_EQ(sim::chip_options({"eeprom-dump=after.bin"}).eeprom_dump, "after.bin");

  sim::TempDir dir;
  const std::string half = "eeprom=" + dir.write("half.bin", Bytes(100, 0x11));
  const std::string whole = "eeprom=" + dir.write("whole.bin", Bytes(0x10000, 0x22));
  EXPECT_EQ(sim::chip_options({half}).eeprom_start, Bytes(100, 0x11));
  EXPECT_TRUE(sim::chip_options({half}).eeprom_seeded);
  EXPECT_EQ(sim::chip_options({whole, "eeprom-size=64K"}).eeprom_start.size(), 0x10000u);
  EXPECT_EQ(sim::chip_options({"eeprom-size=64K", whole}).eeprom_start.size(), 0x10000u);
  EXPECT_THROW(sim::chip_options({whole}), std::invalid_argument) << "64 KB into a 24LC256";
  EXPECT_THROW(sim::chip_options({"eeprom-size=64K", whole, "eeprom-size=32K"}), std::invalid_argument);
  EXPECT_THROW(sim::chip_options({"eeprom=" + dir.write("big.bin", Bytes(0x10001, 0))}), std::invalid_argument);

  for (const char* bad : {"rc-clock=7.9", "rc-clock=20.5", "rc-clock=12.", "rc-clock=.5", "rc-clock=1e1",
                          "rc-clock=12.3456", "rc-clock=-12", "eeprom-size=16K", "eeprom-size=64k", "eeprom-size",
                          "eeprom", "eeprom=", "eeprom=/no/such/file", "eeprom-dump", "eeprom-dump="})
    EXPECT_THROW(sim::chip_options({bad}), std::invalid_argument) << bad;
}

}  // namespace
