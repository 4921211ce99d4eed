// The EEPROM cog (eeprom_cog.p1asm) alone, in cog 1 of the emulated chip
// with the 24LC256 (or 24LC512) model, the test playing cog 0
// (sim::EepromCog): for -e on the hub locks, the pages that differ written
// after the disarm, page 0 last, the pages written read back, nothing
// written when nothing differs; for the EEPROM's own work through the
// mailbox, reads and page writes on a crystal and on the RC clock at its
// slowest and fastest, within the data sheet's bus timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eeprom_cog.h"
#include "eeprom_cog_asm.h"
#include "fast.h"
#include "sim/eeprom_cog.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 32 KB the ROM loader would leave: a program, zeros, stack markers.
Bytes ram_of(size_t size, uint32_t seed) { return sim::make_eeprom(sim::make_binary(size, seed)); }

uint32_t hub_long(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The 64-byte pages in which two images differ, by address.
std::vector<uint32_t> pages_differing(const Bytes& a, const Bytes& b) {
  std::vector<uint32_t> pages;
  for (uint32_t page = 0; page < a.size(); page += 64)
    if (!std::equal(a.begin() + page, a.begin() + page + 64, b.begin() + page)) pages.push_back(page);
  return pages;
}

void expect_clean(sim::EepromCog& cog) {
  EXPECT_FALSE(cog.chip().hung());
  EXPECT_EQ(cog.chip().fault_count(), 0u) << cog.chip().faults().front().what;
  EXPECT_TRUE(cog.eeprom().violations().empty()) << cog.eeprom().violations().front();
}

// ---------------------------------------------------------- the programming

struct Programming {
  const char* name;
  Bytes before;          // the EEPROM's 32 KB before the load
  bool early;            // the host found the Spin sum good
  double first_hand_ms;  // when cog 0 hands over chunk 0
  double hand_every_ms;  // and each one after it (0: as soon as the last is taken)
  double nak_longer_ms;  // write cycles this much longer than 5 ms
  int corrupt_at;        // the EEPROM byte changed between the stages
  bool read_cut_short;   // the EEPROM holds SDA low when cog 1 starts
  std::vector<bool> stages;  // the stages that ended, true for FAILED
};

void PrintTo(const Programming& c, std::ostream* os) { *os << c.name; }

class EepromCogProgramming : public ::testing::TestWithParam<Programming> {};

const Bytes& image() {
  static const Bytes bytes = ram_of(5004, 7);
  return bytes;
}

TEST_P(EepromCogProgramming, WritesOnlyThePagesThatDifferDisarmedFirstPage0LastAndReadsThemBack) {
  const Programming c = GetParam();
  sim::EepromCogOptions options;
  options.first_hand_ms = c.first_hand_ms;
  options.hand_every_ms = c.hand_every_ms;
  options.corrupt_at = c.corrupt_at;
  options.read_cut_short = c.read_cut_short;
  options.eeprom.nak_longer_ms = c.nak_longer_ms;
  sim::EepromCog cog(eeprom_cog_code(80000000, c.early, false), image(), options);
  if (!c.read_cut_short) cog.eeprom().memory() = c.before;
  const Bytes before = cog.eeprom().memory();
  const std::vector<uint32_t> differ = pages_differing(before, image());

  // Before the first chunk, not a single START: whether anything is to be
  // written is known only once a chunk is read.
  if (c.first_hand_ms > 0) {
    cog.run_until(cog.started() + c.first_hand_ms * 1e-3 - 1e-3);
    ASSERT_TRUE(cog.hand_times().empty());
    EXPECT_EQ(cog.eeprom().stats().starts, 0) << "the bus untouched";
  }
  cog.run_until(cog.started() + 12.0);

  ASSERT_TRUE(cog.cog_stopped()) << "cog 1 stops itself at the end of its last stage";
  EXPECT_EQ(cog.chip().chip_directions(), 0u) << "its pins released";
  ASSERT_EQ(cog.stages().size(), c.stages.size());
  for (size_t i = 0; i < c.stages.size(); ++i) EXPECT_EQ(cog.stages()[i].failed, c.stages[i]) << "stage " << i;
  expect_clean(cog);
  const auto& writes = cog.eeprom().writes();
  if (differ.empty()) {
    EXPECT_TRUE(writes.empty()) << "nothing differs: nothing written, not even the disarm";
    EXPECT_EQ(cog.eeprom().stats().bytes_read, 0x8000) << "each chunk compared in one read";
    EXPECT_EQ(hub_long(cog.chip().hub(), 0x7FFC), 0u) << "no page written";
    EXPECT_EQ(cog.progress(), 16);
    return;
  }

  // The disarm, $0000 at pbase, is the first write of all, once a chunk
  // showed a page that differs.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].address, 0x0006);
  EXPECT_EQ(writes[0].bytes, 2);
  ASSERT_FALSE(cog.hand_times().empty());
  EXPECT_GT(writes[0].seconds, cog.hand_times()[0]);
  if (c.stages[0]) {
    EXPECT_EQ(writes.size(), 1u) << "a page whose polling ran out is not written";
    return;
  }

  // Then each page that differs, other than page 0, once, in order, after
  // its chunk was handed over; page 0 last, after the last chunk.
  std::vector<uint32_t> expected;
  for (uint32_t page : differ)
    if (page != 0) expected.push_back(page);
  expected.push_back(0);
  ASSERT_EQ(writes.size(), 1 + expected.size());
  ASSERT_EQ(cog.hand_times().size(), 32u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(writes[i + 1].address, expected[i]) << "write " << i + 1;
    EXPECT_EQ(writes[i + 1].bytes, 64);
    EXPECT_GE(writes[i + 1].seconds, cog.hand_times()[expected[i] / 1024]) << "page " << expected[i];
  }
  EXPECT_GE(writes.back().seconds, cog.hand_times().back());
  EXPECT_EQ(cog.progress(), 16) << "every 32 pages compared";
  // Polled back to back only from 7/8 of a cycle on, once one was seen:
  // some 25 polls refused a page, not the 170 of a whole 5 ms cycle.
  EXPECT_LT(cog.eeprom().stats().busy_naks, 200 + static_cast<int>(writes.size()) * 40);
  EXPECT_FALSE(cog.chip().lock_state(sim::EepromCog::kHand)) << "every chunk taken";
  EXPECT_EQ(hub_long(cog.chip().hub(), 0x7FFC), expected.size()) << "the pages written, for cog 0";

  Bytes after = image();
  if (c.corrupt_at >= 0) after[static_cast<size_t>(c.corrupt_at)] ^= 0x01;
  EXPECT_TRUE(cog.eeprom().memory() == after) << "the EEPROM holds the hub's 32 KB";
  // The first read stopped at each page that differs (a byte more, not
  // acknowledged); the verify read the pages written, and ends at the byte
  // that differs when one does.
  const int read = cog.eeprom().stats().bytes_read;
  if (before == Bytes(0x8000, 0xFF)) {
    const int first_read_most = 512 * 3 + (c.read_cut_short ? 1 : 0);
    const int verify = c.corrupt_at >= 0 ? c.corrupt_at + 2 : 0x8000;
    EXPECT_GE(read, verify + 512 * 2) << "every page differs at its first byte or so";
    EXPECT_LE(read, verify + first_read_most);
  }
}

std::vector<Programming> programmings() {
  const Bytes erased(0x8000, 0xFF);
  Bytes other = ram_of(5004, 9);  // another program of the same size
  Bytes same_but_two = image();   // the program, two pages changed
  same_but_two[0x0900] ^= 0x40;
  same_but_two[0x7FC0] ^= 0x01;
  return {
      {"ErasedAllChunksAtOnce", erased, true, 0, 0, 0, -1, false, {false, false}},
      // Slower than 16 pages take: cog 1 waits for each chunk and loses none.
      {"ErasedOneChunkEvery120ms", erased, true, 0, 120, 0, -1, false, {false, false}},
      {"TheSameImageWritesNothing", image(), true, 0, 0, 0, -1, false, {false, false}},
      {"AnotherImageOfTheSameSize", other, true, 0, 0, 0, -1, false, {false, false}},
      {"TwoPagesThatDiffer", same_but_two, true, 0, 0, 0, -1, false, {false, false}},
      {"EarlyWaitsForTheFirstChunkToo", erased, true, 50, 0, 0, -1, false, {false, false}},
      {"NotEarlyLeavesTheEepromAloneUntilTheFirstChunk", other, false, 50, 0, 0, -1, false, {false, false}},
      {"AWriteCycleLongerThanThePollingFailsTheProgramming", erased, true, 0, 0, 10, -1, false, {true}},
      // A page written that reads back otherwise (changed between the stages).
      {"AWrittenByteChangedBeforeTheVerifyFailsIt", erased, true, 0, 0, 0, 0x1321, false, {false, true}},
      // A reset in the middle of a program's read: the bus is cleared first.
      {"AReadCutShortByAResetIsClearedFirst", erased, true, 0, 0, 0, -1, true, {false, false}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, EepromCogProgramming, ::testing::ValuesIn(programmings()),
                         [](const ::testing::TestParamInfo<Programming>& info) { return info.param.name; });

// ------------------------------------------------------- the EEPROM's own work

constexpr uint32_t kRead = eeprom_cog_asm::kSym_JOB_READ;
constexpr uint32_t kWrite = eeprom_cog_asm::kSym_JOB_WRITE;

struct Clock {
  const char* name;
  double rc_mhz;  // 0: the crystal at 80 MHz
};

void PrintTo(const Clock& c, std::ostream* os) { *os << c.name; }

class EepromCogSession : public ::testing::TestWithParam<Clock> {
 protected:
  sim::EepromCog make(uint32_t size = 0x8000) {
    sim::EepromCogOptions options;
    options.rc_mhz = GetParam().rc_mhz;
    options.eeprom.size = size;
    const uint32_t clock = GetParam().rc_mhz > 0 ? kEepromCogRcClock : 80000000;
    return sim::EepromCog(eeprom_cog_code(clock, false, true), Bytes(0x8000, 0), options);
  }
};

// Reads land in hub as the EEPROM holds them, at the bus's pace: 27 steps
// a byte and a little more on the RC clock (18 clocks a step), and on the
// crystal (400 kHz), plus a few instructions between bytes.
TEST_P(EepromCogSession, ReadsIntoHubWithinTheBusTiming) {
  sim::EepromCog cog = make();
  const Bytes content = ram_of(32744, 3);
  cog.eeprom().memory() = content;
  const sim::EepromCog::Job done = cog.job(kRead, 0x1234, 0x2000, 1024);
  ASSERT_EQ(done.result, 0);
  EXPECT_TRUE(Bytes(cog.chip().hub().begin() + 0x2000, cog.chip().hub().begin() + 0x2400) ==
              Bytes(content.begin() + 0x1234, content.begin() + 0x1634));
  EXPECT_EQ(cog.eeprom().stats().bytes_read, 1024);
  const double rc = GetParam().rc_mhz;
  const double clock_hz = rc > 0 ? rc * 1e6 : 80e6;
  const double byte_s = 27 * eeprom_cog_step(rc > 0 ? kEepromCogRcClock : 80000000) / clock_hz;
  EXPECT_GT(done.seconds, 1024 * byte_s);
  EXPECT_LT(done.seconds, 1024 * (byte_s + (rc > 0 ? 70 : 80) / clock_hz) + 0.001);
  expect_clean(cog);
}

// A page write takes its bytes from hub and its cycle is polled out by the
// read after it, which finds them.
TEST_P(EepromCogSession, WritesAPageFromHubAndReadsItBack) {
  sim::EepromCog cog = make();
  for (int i = 0; i < 64; ++i) cog.chip().hub()[0x3000 + i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(cog.job(kWrite, 0x4040, 0x3000, 64).result, 0);
  ASSERT_EQ(cog.eeprom().writes().size(), 1u);
  EXPECT_EQ(cog.eeprom().writes()[0].address, 0x4040);
  EXPECT_EQ(cog.eeprom().writes()[0].bytes, 64);
  ASSERT_EQ(cog.job(kRead, 0x4040, 0x5000, 64).result, 0);
  EXPECT_TRUE(Bytes(cog.chip().hub().begin() + 0x5000, cog.chip().hub().begin() + 0x5040) ==
              Bytes(cog.chip().hub().begin() + 0x3000, cog.chip().hub().begin() + 0x3040));
  EXPECT_GT(cog.eeprom().stats().busy_naks, 0) << "the read waited out the write cycle";
  expect_clean(cog);
}

// The reads in order from $0000 are summed as fast_check_sums sums; a read
// again of one before (a packet the host asks for once more) adds nothing.
TEST_P(EepromCogSession, ReadsInOrderAreSummedOnce) {
  sim::EepromCog cog = make();
  const Bytes content = ram_of(20000, 5);
  cog.eeprom().memory() = content;
  for (uint32_t at = 0; at < 0x8000; at += 0x1000) {
    ASSERT_EQ(cog.job(kRead, at, 0x1000, 0x1000, 5.0).result, 0);
    if (at == 0x3000) {
      ASSERT_EQ(cog.job(kRead, 0x2000, 0x1000, 0x1000, 5.0).result, 0);
    }
  }
  uint32_t sum_a = 0, sum_b = 0;
  fast_check_sums(content, &sum_a, &sum_b);
  EXPECT_EQ(cog.mailbox(20), sum_a);
  EXPECT_EQ(cog.mailbox(24), sum_b);
  EXPECT_EQ(cog.mailbox(28), 0x8000u);
  expect_clean(cog);
}

INSTANTIATE_TEST_SUITE_P(Clocks, EepromCogSession,
                         ::testing::Values(Clock{"Crystal80MHz", 0}, Clock{"Rc8MHz", 8}, Clock{"Rc12MHz", 12},
                                           Clock{"Rc20MHz", 20}),
                         [](const ::testing::TestParamInfo<Clock>& info) { return info.param.name; });

// A 24LC512's upper half is its own; a 24LC256 answers $8000 and up with
// its first half again. An EEPROM that never acknowledges fails the job.
TEST(EepromCogSessionParts, UpperHalfAndAMissingAcknowledge) {
  for (uint32_t size : {0x8000u, 0x10000u}) {
    sim::EepromCogOptions options;
    options.eeprom.size = size;
    sim::EepromCog cog(eeprom_cog_code(80000000, false, true), Bytes(0x8000, 0), options);
    Bytes content(size, 0);
    for (uint32_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 13 + (i >> 15) * 101);
    cog.eeprom().memory() = content;
    ASSERT_EQ(cog.job(kRead, 0x8100, 0x0000, 256).result, 0);
    const uint32_t from = size == 0x8000 ? 0x0100 : 0x8100;
    EXPECT_TRUE(Bytes(cog.chip().hub().begin(), cog.chip().hub().begin() + 256) ==
                Bytes(content.begin() + from, content.begin() + from + 256))
        << size;
  }
  sim::EepromCogOptions options;
  options.eeprom.nak_longer_ms = 100;  // busy far beyond the polling after a write
  sim::EepromCog cog(eeprom_cog_code(80000000, false, true), Bytes(0x8000, 0), options);
  ASSERT_EQ(cog.job(kWrite, 0x8000, 0x3000, 64).result, 0);
  EXPECT_EQ(cog.job(kRead, 0x8000, 0x4000, 64).result, 1) << "not acknowledged within 10 ms";
  expect_clean(cog);
}

}  // namespace
