// The EEPROM's own work end to end: kestrin sends its loader for it through
// the ROM boot loader, and the simulated chip runs the assembled loader and
// EEPROM cog on the cog emulator, with the 24LC256 or 24LC512 on P28/P29,
// through the FTDI adapter model on a paced line. A read is compared byte
// for byte with the EEPROM it came from, and loads back; a verify writes
// nothing; data goes above the boot image of a 64 KB part only; -e writes
// only the pages that differ.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "json_lines.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

constexpr int64_t kMs = 1000000;
const char kCrystal[] = "--clock=80000000:xtal1+pll16x";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The names in a folder, the dot entries aside.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dir) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (dir) closedir(dir);
  return names;
}

// A board's EEPROM as the ROM path programs it with a 5004-byte program,
// and on a 24LC512 that with `upper` above it.
Bytes programmed(uint32_t seed = 5) { return sim::make_eeprom(sim::make_binary(5004, seed)); }
Bytes with_upper(Bytes lower, uint8_t start) {
  for (uint32_t i = 0; i < 0x8000; ++i) lower.push_back(static_cast<uint8_t>(start + i * 13 + (i >> 9)));
  return lower;
}

struct Board {
  sim::TempDir dir;
  sim::Run run;

  // A board whose EEPROM starts as `eeprom` (erased when empty), on an FTDI
  // adapter with low latency, paced; the EEPROM is dumped after the run.
  explicit Board(const Bytes& eeprom, Faults faults = {}) {
    if (!eeprom.empty()) faults.push_back("eeprom=" + dir.write("seed.bin", eeprom));
    if (eeprom.size() > 0x8000) faults.push_back("eeprom-size=64K");
    faults.push_back("eeprom-dump=" + dir.file("dump.bin"));
    run.ports = {{17, faults}};
    run.ports[0].adapter = sim::kAdapterFtdi;
    run.paced = true;
    run.tx_buffer = sim::kUsbDriverBuffer;
    run.cwd = dir.path();
  }

  sim::Result kestrin(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", "17"});
    run.args = args;
    return sim::run_kestrin(run);
  }

  Bytes dump() const { return file_bytes(dir.file("dump.bin")); }
};

// After the work the board restarts from its EEPROM, as after a power-up:
// the loader resets the chip once, the line stays idle for the ROM's window
// and the ROM boots the EEPROM after it.
void expect_restarted(const sim::PortResult& port) {
  const sim::ChipRecord& chip = port.chip;
  ASSERT_EQ(chip.cog_reboots.size(), 1u);
  const int64_t reboot = chip.cog_reboots[0];
  for (const sim::ChipRecord::RxByte& b : chip.received)
    EXPECT_FALSE(b.t_ns > reboot && b.t_ns < reboot + 375 * kMs) << "a byte in the ROM's window";
  ASSERT_EQ(chip.eeprom_boots.size(), 1u) << "the ROM boots the EEPROM";
  EXPECT_FALSE(chip.cog_hung);
  EXPECT_TRUE(chip.cog_faults.empty()) << chip.cog_faults.front();
  EXPECT_TRUE(chip.eeprom_violations.empty()) << chip.eeprom_violations.front();
  EXPECT_TRUE(port.restored);
}

// ------------------------------------------------------------ the reads

struct Clock {
  const char* name;
  std::vector<std::string> args;  // the clock's options
  Faults board;                   // the board's RC clock
};

void PrintTo(const Clock& c, std::ostream* os) { *os << c.name; }

class EepromRead : public ::testing::TestWithParam<Clock> {};

// A read of a seeded EEPROM: the file holds it byte for byte, nothing in
// the EEPROM changed, no temporary file stays beside it, and `-e FILE`
// puts the same bytes on an erased board.
TEST_P(EepromRead, ASeededPartByteForByteThatLoadsBack) {
  const Clock c = GetParam();
  const Bytes seed = programmed();
  Board board(seed, c.board);
  std::vector<std::string> args = {"--read-eeprom=backup.eeprom"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const sim::Result r = board.kestrin(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Read 32768 bytes of EEPROM from /dev/ttyUSB0 into backup.eeprom\n")) << r.err;
  EXPECT_TRUE(file_bytes(board.dir.file("backup.eeprom")) == seed);
  EXPECT_EQ(names_in(board.dir.path()).size(), 3u) << "seed.bin, dump.bin, backup.eeprom: nothing else";
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_EQ(port.chip.eeprom_write_cycles, 0);
  EXPECT_TRUE(board.dump() == seed);
  expect_restarted(port);

  Board erased({});
  erased.dir.write("backup.eeprom", file_bytes(board.dir.file("backup.eeprom")));
  const sim::Result load = erased.kestrin({"-e", "backup.eeprom"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(erased.dump() == seed) << "restored byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Clocks, EepromRead,
                         ::testing::Values(Clock{"Rc8MHz", {}, {"rc-clock=8"}}, Clock{"Rc12MHz", {}, {}},
                                           Clock{"Rc20MHz", {}, {"rc-clock=20"}},
                                           Clock{"Crystal80MHz", {kCrystal, "--fast=2000000"}, {}}),
                         [](const ::testing::TestParamInfo<Clock>& info) { return info.param.name; });

// A 24LC512 read whole, 64 KB, and back onto an erased one with -e: its
// first half as the image, its second as the data above it.
TEST(EepromRead64K, TheWholePartAndBack) {
  const Bytes seed = with_upper(programmed(), 0x21);
  Board board(seed);
  const sim::Result r = board.kestrin({"--read-eeprom=whole.eeprom", "--eeprom-size=64K", kCrystal});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Read 65536 bytes of EEPROM from /dev/ttyUSB0 into whole.eeprom\n")) << r.err;
  EXPECT_TRUE(file_bytes(board.dir.file("whole.eeprom")) == seed);

  Board erased(Bytes(0x10000, 0xFF));
  erased.dir.write("whole.eeprom", seed);
  const sim::Result load = erased.kestrin({"-e", "--fast", "whole.eeprom"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(erased.dump() == seed) << "restored byte for byte, both halves";
}

// --------------------------------------------------------- the verifies

TEST(EepromVerify, MatchesOrTellsHowItDiffersAndWritesNothing) {
  const Bytes seed = programmed();
  struct Case {
    const char* file;
    Bytes bytes;
    int status;
    const char* line;
  };
  Bytes one_off = seed;
  one_off[0x1234] ^= 0x10;
  Bytes three_off = seed;
  three_off[0x0008] ^= 0x01;  // vbase: no image -e would load, but an image of the EEPROM
  three_off[0x7FC0] ^= 0x80;
  three_off[0x7FFF] ^= 0x01;
  const Case cases[] = {
      {"prog.binary", sim::make_binary(5004, 5), 0, "EEPROM on /dev/ttyUSB0 matches prog.binary\n"},
      {"same.eeprom", seed, 0, "EEPROM on /dev/ttyUSB0 matches same.eeprom\n"},
      {"one.eeprom", one_off, 1, "EEPROM on /dev/ttyUSB0 differs from one.eeprom: 1 bytes in 1 pages, the first at $1234\n"},
      {"three.eeprom", three_off, 1,
       "EEPROM on /dev/ttyUSB0 differs from three.eeprom: 3 bytes in 2 pages, the first at $0008\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Board board(seed);
    board.dir.write(c.file, c.bytes);
    const sim::Result r = board.kestrin({"--verify-eeprom", c.file});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.line)) << r.err;
    EXPECT_EQ(r.ports.at(17).chip.eeprom_write_cycles, 0);
    EXPECT_TRUE(board.dump() == seed);
    expect_restarted(r.ports.at(17));
  }
}

// ------------------------------------------------------------- the data

const Bytes& table() {
  static const Bytes bytes = sim::make_page_file(300, 9);
  return bytes;
}

// What a part holds after the table went in at $8040.
Bytes with_table(Bytes eeprom) {
  std::copy(table().begin(), table().end(), eeprom.begin() + 0x8040);
  return eeprom;
}

// On a 24LC512 the data goes above the boot image, only into the pages
// that differ; where both halves hold the same, the check of the upper half
// writes its test page and puts it back. A load with -e goes first, so that
// an erased part's halves differ by then.
TEST(EepromData, GoesAboveTheBootImageOfA64KPartIntoThePagesThatDiffer) {
  Bytes half_there = with_upper(programmed(), 0x40);
  std::copy(table().begin(), table().begin() + 100, half_there.begin() + 0x8040);  // its first page, and some
  Bytes mirrored = programmed();
  mirrored.insert(mirrored.end(), mirrored.begin(), mirrored.end());
  Bytes loaded = programmed();
  loaded.resize(0x10000, 0xFF);
  struct Case {
    const char* name;
    Bytes before;
    std::vector<std::string> more;
    Bytes after;
    std::vector<uint32_t> writes;  // the write cycles, by address
  };
  const Case cases[] = {
      {"AnotherTable", with_upper(programmed(), 0x40), {}, with_table(with_upper(programmed(), 0x40)),
       {0x8040, 0x8080, 0x80C0, 0x8100, 0x8140}},
      {"PartOfItThereAlready", half_there, {}, with_table(half_there), {0x8080, 0x80C0, 0x8100, 0x8140}},
      {"MirroredHalves", mirrored, {}, with_table(mirrored), {0x8040, 0x8000, 0x8040, 0x8080, 0x80C0, 0x8100, 0x8140}},
      {"ErasedWithALoad", Bytes(0x10000, 0xFF), {"-e", "--fast", "prog.binary"}, with_table(loaded), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.before);
    board.dir.write("table.bin", table());
    board.dir.write("prog.binary", sim::make_binary(5004, 5));
    std::vector<std::string> args = {"--eeprom-data=table.bin@0x8040", "--eeprom-size=64K"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const sim::Result r = board.kestrin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Wrote table.bin into the EEPROM on /dev/ttyUSB0 at $8040: ")) << r.err;
    EXPECT_TRUE(board.dump() == c.after);
    const std::vector<uint32_t>& writes = r.ports.at(17).chip.eeprom_write_addresses;
    if (c.more.empty()) {
      EXPECT_EQ(writes, c.writes);
      for (uint32_t at : writes) EXPECT_GE(at, 0x8000u) << "a write into the boot image";
    }
    expect_restarted(r.ports.at(17));
  }
}

// A 24LC256 given as 64K answers $8000 and up with its first half: the
// check finds it so and nothing is written; its one write cycle put into
// a page the bytes it held. The boot image is as it was.
TEST(EepromData, ARefused32KPartKeepsItsBootImage) {
  const Bytes seed = programmed();
  Board board(seed);
  board.dir.write("table.bin", table());
  const sim::Result r = board.kestrin({"--eeprom-data=table.bin@0x8040", "--eeprom-size=64K"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "Error: the EEPROM on /dev/ttyUSB0 has 32 KB; --eeprom-data needs a 64 KB part\n")) << r.err;
  EXPECT_TRUE(board.dump() == seed) << "the boot image unchanged";
  EXPECT_LE(r.ports.at(17).chip.eeprom_write_cycles, 1);
  expect_restarted(r.ports.at(17));
}

// -------------------------------------------------- -e, only what differs

// Through the fast loader at 2000000 bit/s: onto the same image nothing is
// written; onto another program the pages that differ (the disarm first,
// page 0 last); onto an erased EEPROM every page. -v says how many.
TEST(EepromLoad, WritesOnlyThePagesThatDiffer) {
  const Bytes image = sim::make_binary(5004, 5);
  const Bytes other = programmed(6);
  int differ = 0;
  for (uint32_t page = 64; page < 0x8000; page += 64)
    differ += !std::equal(other.begin() + page, other.begin() + page + 64, programmed().begin() + page);
  struct Case {
    const char* name;
    Bytes before;
    int cycles;  // the disarm, the pages, page 0
    int pages;
  };
  const Case cases[] = {
      {"TheSameImage", programmed(), 0, 0},
      {"AnotherProgram", other, 1 + differ + 1, differ + 1},
      {"Erased", Bytes(0x8000, 0xFF), 513, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.before);
    board.dir.write("prog.binary", image);
    const sim::Result r = board.kestrin({"-v", "-e", "--fast=2000000", "prog.binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Loaded through the fast loader at 2000000 bit/s\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Fast loader: " + std::to_string(c.pages) +
                               " of the EEPROM's 512 pages written, the others held their bytes already\n"))
        << r.err;
    EXPECT_EQ(r.ports.at(17).chip.eeprom_write_cycles, c.cycles);
    EXPECT_TRUE(board.dump() == programmed());
  }
}

// ------------------------------------------------------ the JSON events

// With --json: no start event (no image is loaded), the reads' progress
// under the phase "eeprom" up to the part's size, and the result with each
// failure's class and text.
TEST(EepromEvents, ResultsWithTheClassesOfTheirFailures) {
  const Bytes seed = programmed();
  Bytes one_off = seed;
  one_off[0x1234] ^= 0x10;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Faults board;
    const char* error_class;  // nullptr: it succeeds
    const char* text;
  };
  const Case cases[] = {
      {"Read", {"--read-eeprom=backup.eeprom"}, {}, nullptr, ""},
      {"Differs", {"--verify-eeprom=one.eeprom"}, {}, "eeprom-verify",
       "EEPROM on /dev/ttyUSB0 differs from one.eeprom: 1 bytes in 1 pages, the first at $1234"},
      {"A32KPart", {"--eeprom-data=one.eeprom@0x8000", "--eeprom-size=64K"}, {}, "eeprom-program",
       "the EEPROM on /dev/ttyUSB0 has 32 KB; --eeprom-data needs a 64 KB part"},
      {"NoCrystal", {"--read-eeprom=backup.eeprom", kCrystal}, {"no-crystal"}, "not-found",
       "kestrin's loader did not answer on /dev/ttyUSB0 at 80000000 Hz: does the board have the crystal of "
       "--clock? The board is reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(seed, c.board);
    board.dir.write("one.eeprom", Bytes(one_off.begin(), one_off.begin() + 0x8000));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const sim::Result r = board.kestrin(args);
    EXPECT_EQ(r.status, c.error_class ? 1 : 0) << r.err;
    const std::vector<nlohmann::json> events = json_lines(r.out);
    ASSERT_FALSE(events.empty()) << r.err;
    const nlohmann::json& result = events.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["device"], "/dev/ttyUSB0");
    EXPECT_EQ(result["ok"], c.error_class == nullptr);
    EXPECT_FALSE(result.contains("path"));
    if (c.error_class) {
      EXPECT_EQ(result["error"]["class"], c.error_class);
      EXPECT_EQ(result["error"]["text"], c.text);
    }
    uint64_t read = 0;
    for (const nlohmann::json& e : events) {
      EXPECT_NE(e["event"], "start");
      if (e["event"] != "progress") continue;
      EXPECT_EQ(e["phase"], "eeprom");
      read = std::max(read, e["done"].get<uint64_t>());
    }
    if (!c.error_class) {
      EXPECT_EQ(read, 0x8000u);
    }
  }
}

// ------------------------------------------------- the clock, the faults

// --clock names a crystal the board does not have: the loader never
// answers; kestrin says so, resets the board, and writes no file.
TEST(EepromClock, AWrongClockIsToldAndTheBoardReset) {
  Board board(programmed(), {"no-crystal"});
  const sim::Result r = board.kestrin({"--read-eeprom=backup.eeprom", kCrystal});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err,
                  "Error: kestrin's loader did not answer on /dev/ttyUSB0 at 80000000 Hz: does the board have the "
                  "crystal of --clock? The board is reset\n"))
      << r.err;
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_TRUE(port.chip.cog_clock_missing);
  EXPECT_EQ(port.chip.resets.size(), 2u) << "the reset after the launcher";
  EXPECT_FALSE(exists(board.dir.file("backup.eeprom")));
  EXPECT_EQ(names_in(board.dir.path()).size(), 2u) << "no temporary file left";
  EXPECT_TRUE(port.restored);
}

// -e of an image on the RC clock: without --clock through the ROM path, as
// ever; with --clock's crystal through the fast loader, whose program then
// starts on the image's own clock, set as the ROM sets it. On a board
// without that crystal the fast loader never answers, and the ROM path
// loads it after the step-down. The terminal keeps the run (and so the
// simulated board) going until the program has started.
TEST(EepromClock, AnRcImageGoesThroughTheFastLoaderOnTheCrystalOfClock) {
  const Bytes rc_image = sim::with_clock(sim::make_binary(5004, 5), 12000000, 0x00);
  const Bytes left = sim::make_eeprom(rc_image);
  struct Case {
    const char* name;
    Faults board;
    std::vector<std::string> args;
    const char* last_line;
    int cog_runs;
  };
  const Case cases[] = {
      {"NoClock", {}, {}, "Loaded through the ROM boot loader\n", 0},
      {"Crystal", {}, {kCrystal}, "Loaded through the fast loader at 2000000 bit/s\n", 1},
      {"NoSuchCrystal", {"no-crystal"}, {kCrystal}, "Loaded through the ROM boot loader\n", 3},  // 2000000 to 460800
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({}, c.board);
    board.dir.write("rc.binary", rc_image);
    std::vector<std::string> args = {"-e", "--fast=2000000", "--exit-after=300", "rc.binary"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const sim::Result r = board.kestrin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, c.last_line)) << r.err;
    EXPECT_EQ(has(r.err, "hint: does the board have the crystal of --clock=80000000 (clock mode $6F)?\n"),
              c.cog_runs == 3)
        << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.cog_runs, c.cog_runs);
    EXPECT_TRUE(board.dump() == left);
    EXPECT_TRUE(chip.ram == left) << "the RAM the ROM path leaves";
    if (c.cog_runs == 1) {
      EXPECT_EQ(chip.cog_start_clock_mode, 0x00) << "the program on its own RC clock";
    }
    EXPECT_TRUE(chip.cog_faults.empty()) << chip.cog_faults.front();
  }
}

// A signal in the middle of a read, or an adapter that fails there: no
// file, an old one as it was, no temporary file, the port as before.
TEST(EepromFaults, AReadCutShortLeavesNoFileAndTheOldOneAsItWas) {
  const Bytes old_backup(0x8000, 0x77);
  // The adapter fails once kestrin has written all but the last 12
  // commands of a whole read (of 16 blocks, the sums, the end): in the
  // middle of the read.
  size_t written = 0;
  {
    Board probe(programmed());
    const sim::Result r = probe.kestrin({"--read-eeprom=backup.eeprom"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int bytes : r.ports.at(17).writes) written += static_cast<size_t>(bytes);
  }
  struct Case {
    const char* name;
    bool signal;
    std::vector<std::string> line_faults;
  };
  const Case cases[] = {
      {"Signal", true, {}},
      {"FailingAdapter", false, {"read-error=EIO@" + std::to_string(written - 12 * 12)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(programmed());
    board.dir.write("backup.eeprom", old_backup);
    board.run.ports[0].line = c.line_faults;
    if (c.signal)
      board.run.interrupt = {SIGINT, [](const sim::Progress& p) { return p.chip.record().cog_sent.size() > 8000; }};
    const sim::Result r = board.kestrin({"--read-eeprom=backup.eeprom"});
    if (c.signal) {
      ASSERT_GE(r.interrupt_ns, 0) << "the read never came\n" << r.err;
      EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
      EXPECT_TRUE(has(r.err, "Interrupted during the read of the EEPROM on /dev/ttyUSB0\n")) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(has(r.err, "Error: /dev/ttyUSB0 failed: Input/output error\n")) << r.err;
    }
    EXPECT_TRUE(file_bytes(board.dir.file("backup.eeprom")) == old_backup) << "the old file as it was";
    EXPECT_EQ(names_in(board.dir.path()).size(), 3u) << "seed.bin, dump.bin, backup.eeprom: no temporary file";
    EXPECT_TRUE(r.ports.at(17).restored);
    EXPECT_EQ(r.ports.at(17).chip.eeprom_write_cycles, 0);
  }
}

// Answers spoilt on the line (a bit flipped in a block's data, in a head,
// a byte lost, one doubled, a stray one before an answer): none is taken,
// each command is sent again, and the read is byte for byte all the same.
TEST(EepromFaults, AnswersSpoiltOnTheLineAreAskedAgain) {
  const Bytes seed = programmed();
  // The loader's bytes: its hello (1), packet 0's $A0 (2), then the answers
  // of 12 + 2048 bytes; the third's head begins at 3 + 2 * 2060.
  Board board(seed, {"answer-flip=1000:04", "answer-flip=4125:01", "answer-drop=7000", "answer-dup=11000",
                     "answer-inject=16482:3C"});
  const sim::Result r = board.kestrin({"--read-eeprom=backup.eeprom"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_bytes(board.dir.file("backup.eeprom")) == seed);
  EXPECT_GT(r.ports.at(17).chip.cog_sent.size(), 16u * 2060 + 4 * 2060) << "blocks sent again";
  expect_restarted(r.ports.at(17));
}

// A signal while the data goes in: each page holds its old bytes or its
// new ones, and the line after the Interrupted one says which pages.
TEST(EepromFaults, ADataWriteCutShortSaysWhatThePagesMayHold) {
  const Bytes before = with_upper(programmed(), 0x40);
  Board board(before);
  board.dir.write("table.bin", table());
  // The loader's bytes before the writes: its hello and packet 0's $A0,
  // the check's two reads of 2 KB and the data's read of five pages, each
  // answer with 12 bytes of its own; then each write's $A0 and answer. The
  // signal comes in the second.
  const size_t before_writes = 2 + 2 * (12 + 2048) + (12 + 320);
  board.run.interrupt = {SIGINT, [=](const sim::Progress& p) {
                           return p.chip.record().cog_sent.size() >= before_writes + 13 + 1;
                         }};
  const sim::Result r = board.kestrin({"--eeprom-data=table.bin@0x8040", "--eeprom-size=64K"});
  ASSERT_GE(r.interrupt_ns, 0) << r.err;
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_TRUE(has(r.err,
                  "Interrupted during the writing of the EEPROM on /dev/ttyUSB0\n"
                  "The EEPROM's pages from $8040 to $817F hold either their old bytes or the new ones: kestrin "
                  "cannot know which; the first 32 KB are as they were\n"))
      << r.err;
  const Bytes after = board.dump();
  const Bytes wanted = with_table(before);
  for (uint32_t page = 0; page < 0x10000; page += 64) {
    const bool old_bytes = std::equal(after.begin() + page, after.begin() + page + 64, before.begin() + page);
    const bool new_bytes = std::equal(after.begin() + page, after.begin() + page + 64, wanted.begin() + page);
    EXPECT_TRUE(old_bytes || new_bytes) << "page " << page;
  }
  EXPECT_TRUE(r.ports.at(17).restored);
}

}  // namespace
