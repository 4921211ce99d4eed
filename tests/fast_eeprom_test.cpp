// The fast loader's EEPROM cog (fast_eeprom.p1asm) alone, in cog 1 of the
// emulated chip with the 24LC256 model, the test playing cog 0 on the hub
// locks (sim::EepromCog): the disarm first, the chunks only once handed
// over, page 0 last, the read-back, and the failures of each stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eeprom_cog.h"
#include "fast.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 32 KB the ROM loader would leave: a program, zeros, stack markers.
const Bytes& ram() {
  static const Bytes bytes = sim::make_eeprom(sim::make_binary(32744, 7));
  return bytes;
}

struct Case {
  const char* name;
  bool early;            // the host found the Spin sum good
  double first_hand_ms;  // when cog 0 hands over chunk 0
  double hand_every_ms;  // and each one after it (0: as soon as the last is taken)
  double cycle_ms;       // the EEPROM's write cycle
  double nak_longer_ms;  // write cycles this much longer than that
  int corrupt_at;        // the EEPROM byte changed before the verify
  bool read_cut_short;   // the EEPROM holds SDA low when cog 1 starts
  std::vector<bool> stages;  // the stages that ended, true for FAILED
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastEepromCog : public ::testing::TestWithParam<Case> {};

TEST_P(FastEepromCog, DisarmsFirstProgramsHandedChunksWithPage0LastAndVerifies) {
  const Case c = GetParam();
  sim::EepromCogOptions options;
  options.first_hand_ms = c.first_hand_ms;
  options.hand_every_ms = c.hand_every_ms;
  options.corrupt_at = c.corrupt_at;
  options.read_cut_short = c.read_cut_short;
  options.eeprom.write_cycle_ms = c.cycle_ms;
  options.eeprom.nak_longer_ms = c.nak_longer_ms;
  sim::EepromCog cog(fast_eeprom_cog(80000000, c.early), ram(), options);
  const Bytes before = cog.eeprom().memory();  // erased

  // Before the first chunk: only the disarm when the image is known good,
  // not a single START otherwise.
  if (c.first_hand_ms > 0) {
    cog.run_until(cog.started() + c.first_hand_ms * 1e-3 - 1e-3);
    ASSERT_TRUE(cog.hand_times().empty());
    if (c.early) {
      ASSERT_EQ(cog.eeprom().writes().size(), 1u);
      EXPECT_EQ(cog.eeprom().memory()[6], 0x00);
      EXPECT_EQ(cog.eeprom().memory()[7], 0x00);
    } else {
      EXPECT_EQ(cog.eeprom().stats().starts, 0) << "the bus untouched";
    }
  }
  cog.run_until(cog.started() + 12.0);

  ASSERT_TRUE(cog.cog_stopped()) << "cog 1 stops itself at the end of its last stage";
  EXPECT_EQ(cog.chip().chip_directions(), 0u) << "its pins released";
  ASSERT_EQ(cog.stages().size(), c.stages.size());
  for (size_t i = 0; i < c.stages.size(); ++i) EXPECT_EQ(cog.stages()[i].failed, c.stages[i]) << "stage " << i;
  EXPECT_FALSE(cog.chip().hung());
  EXPECT_EQ(cog.chip().fault_count(), 0u) << cog.chip().faults().front().what;
  EXPECT_TRUE(cog.eeprom().violations().empty()) << cog.eeprom().violations().front();

  // The disarm, $0000 at pbase, is the first write of all.
  const auto& writes = cog.eeprom().writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].address, 0x0006);
  EXPECT_EQ(writes[0].bytes, 2);
  if (!c.early) {
    ASSERT_FALSE(cog.hand_times().empty());
    EXPECT_GT(writes[0].seconds, cog.hand_times()[0]) << "no disarm before the first chunk";
  }
  if (c.stages[0]) {
    EXPECT_EQ(writes.size(), 1u) << "a page whose polling ran out is not written";
    EXPECT_EQ(cog.progress(), 0);
    return;
  }

  // Then every page once, in order, each after its chunk was handed over,
  // page 0 last, after the last chunk.
  ASSERT_EQ(writes.size(), 513u);
  ASSERT_EQ(cog.hand_times().size(), 32u);
  for (size_t i = 1; i < writes.size(); ++i) {
    const unsigned page = i < 512 ? static_cast<unsigned>(i) : 0;
    EXPECT_EQ(writes[i].address, page * 64) << "write " << i;
    EXPECT_EQ(writes[i].bytes, 64);
    EXPECT_GE(writes[i].seconds, cog.hand_times()[page / 16]) << "page " << page << " before its chunk";
  }
  EXPECT_GE(writes.back().seconds, cog.hand_times().back());
  EXPECT_EQ(cog.progress(), 16) << "every 32 pages, page 0 included";
  // Polled back to back only from 7/8 of a cycle on: some 25 polls refused
  // a page, not the 170 of a whole 5 ms cycle.
  EXPECT_LT(cog.eeprom().stats().busy_naks, 513 * 40);
  EXPECT_FALSE(cog.chip().lock_state(sim::EepromCog::kHand)) << "every chunk taken";

  Bytes expected = ram();
  if (c.corrupt_at >= 0) {
    expected[static_cast<size_t>(c.corrupt_at)] ^= 0x01;
    EXPECT_EQ(cog.eeprom().stats().bytes_read, c.corrupt_at + 1) << "the read ends at the byte that differs";
  } else {
    // (and the byte the cut read had begun, clocked out by the bus clear)
    EXPECT_EQ(cog.eeprom().stats().bytes_read, 0x8000 + (c.read_cut_short ? 1 : 0));
  }
  EXPECT_TRUE(cog.eeprom().memory() == expected) << "the EEPROM holds the hub's 32 KB";
  EXPECT_FALSE(cog.eeprom().memory() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastEepromCog,
    ::testing::Values(Case{"AllChunksAtOnce", true, 0, 0, 5, 0, -1, false, {false, false}},
                      // Slower than 16 pages take: cog 1 waits for each chunk and loses none.
                      Case{"OneChunkEvery120ms", true, 0, 120, 5, 0, -1, false, {false, false}},
                      Case{"EarlyDisarmsBeforeAnyChunk", true, 50, 0, 5, 0, -1, false, {false, false}},
                      Case{"NotEarlyLeavesTheEepromAloneUntilTheFirstChunk", false, 50, 0, 5, 0, -1, false, {false, false}},
                      Case{"AWriteCycleLongerThanThePollingFailsTheProgramming", true, 0, 0, 5, 10, -1, false, {true}},
                      Case{"AByteChangedBeforeTheVerifyFailsIt", true, 0, 0, 5, 0, 0x4321, false, {false, true}},
                      // A reset in the middle of a program's read: the bus is cleared first.
                      Case{"AReadCutShortByAResetIsClearedFirst", true, 0, 0, 5, 0, -1, true, {false, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
