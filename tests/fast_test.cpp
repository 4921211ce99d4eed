// --fast end to end: kestrin sends its fast loader through the ROM boot
// loader, and the simulated chip runs the assembled loader on the cog
// emulator, bit by bit on P31/P30, with a 24LC256 on P28/P29, through the
// FTDI adapter model on a paced line. What the program finds in RAM and in
// the EEPROM is compared byte for byte with what the ROM path leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fast.h"
#include "fast_loader.h"
#include "harness.h"
#include "p1chip.h"
#include "propeller.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

constexpr int64_t kMs = 1000000;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The 28-byte program a compiler writes for an empty program, on the
// board's usual clock (a 5 MHz crystal with the PLL at 16x).
Bytes empty_program_on_crystal() { return sim::with_clock(sim::make_empty_program(), 80000000, 0x6F); }

// The image files of the loads: a program of 28 bytes, one of 5004, and a
// 32 KB .eeprom file (a 32,744-byte program, its zeros and stack markers).
Bytes image_of_size(size_t size) {
  if (size == 28) return empty_program_on_crystal();
  if (size == 32768) return sim::make_eeprom(sim::make_binary(32744, 7));
  return sim::make_binary(size, 5);
}

// What the ROM path leaves in RAM (and, with -e, in the EEPROM): the
// image, zeros, the two stack markers below dbase.
Bytes rom_ram(const Bytes& file) {
  if (file.size() == sim::kChipRam) return sim::make_eeprom(Bytes(file.begin(), file.begin() + sim::word_at(file, 8)));
  return sim::make_eeprom(file);
}

// The 5004-byte image with its stack above the 32 KB (dbase $8008): the
// host's check of the file counts the stack markers, which the chip cannot
// write there (hub writes above $7FFF are lost), so the RAM the ROM would
// leave fails the Spin checksum.
Bytes bad_spin_sum_file() {
  Bytes file = image_of_size(5004);
  const int before = file[10] + file[11];
  file[10] = 0x08;
  file[11] = 0x80;
  file[5] = static_cast<uint8_t>(file[5] + before - (file[10] + file[11]));
  return file;
}

// A run through an FTDI adapter with low latency, on a paced line.
sim::Run fast_run(std::vector<std::string> args, Faults chip = {}, const std::string& adapter = sim::kAdapterFtdi) {
  sim::Run r;
  r.args = std::move(args);
  r.ports = {{17, chip}};
  r.ports[0].adapter = adapter;
  r.paced = true;
  r.tx_buffer = sim::kUsbDriverBuffer;
  return r;
}

std::string loaded_fast(int rate) { return "Loaded through the fast loader at " + std::to_string(rate) + " bit/s\n"; }
const char kLoadedRom[] = "Loaded through the ROM boot loader\n";

// Everything a good fast load leaves: the program started once, as the ROM
// loader starts it, on the RAM the ROM path leaves, with the other cogs off
// and the hub locks clear, as after the ROM; no byte from the host after
// the loader's last answer; nothing the emulator or the EEPROM model had to
// complain about.
void expect_started_on(const sim::PortResult& port, const Bytes& file) {
  const sim::ChipRecord& chip = port.chip;
  EXPECT_EQ(chip.cog_program_starts, 1);
  EXPECT_EQ(chip.cog_start_other_cogs, 0u) << "the EEPROM cog stopped";
  EXPECT_EQ(chip.cog_start_locks, 0u);
  EXPECT_EQ(chip.loader_starts.size(), 1u) << "the image runs (here: the page loader)";
  EXPECT_TRUE(chip.ram == rom_ram(file)) << "RAM at the program's start";
  EXPECT_FALSE(chip.cog_hung);
  EXPECT_TRUE(chip.cog_faults.empty()) << chip.cog_faults.front();
  EXPECT_TRUE(chip.eeprom_violations.empty()) << chip.eeprom_violations.front();
  ASSERT_GE(chip.last_cog_byte_ns, 0);
  for (const sim::ChipRecord::RxByte& b : chip.received)
    EXPECT_LE(b.t_ns, chip.last_cog_byte_ns) << "a byte reached the started program";
  ASSERT_EQ(chip.cog_starts.size(), 1u);
  EXPECT_EQ(chip.host_bytes_after(chip.cog_starts[0].t_ns), 0u) << "bytes reached the started program";
  EXPECT_TRUE(port.restored);
}

// ------------------------------------------------------------ the loads

struct Load {
  size_t size;
  int rate;
  bool eeprom;
};

void PrintTo(const Load& l, std::ostream* os) { *os << l.size << " bytes at " << l.rate << (l.eeprom ? " with -e" : ""); }

class FastLoad : public ::testing::TestWithParam<Load> {};

TEST_P(FastLoad, LeavesRamAndEepromAsTheRomPathDoes) {
  const Load load = GetParam();
  sim::TempDir dir;
  const Bytes file = image_of_size(load.size);
  dir.write("prog.binary", file);
  std::vector<std::string> args = {"-p", "17", "--fast=" + std::to_string(load.rate), "prog.binary"};
  if (load.eeprom) args.insert(args.begin(), "-e");
  sim::Run r = fast_run(args);
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, loaded_fast(load.rate))) << result.err;
  const sim::PortResult& port = result.ports.at(17);
  expect_started_on(port, file);
  EXPECT_EQ(port.chip.cog_runs, 1);
  if (load.eeprom) {
    EXPECT_TRUE(port.chip.eeprom == rom_ram(file)) << "the 32 KB the ROM loader would program";
    EXPECT_EQ(port.chip.eeprom_write_cycles, 1 + 512) << "the disarm (pbase $0000) first, then 512 pages";
  } else {
    EXPECT_EQ(port.chip.eeprom_write_cycles, 0);
  }
}

std::vector<Load> every_load() {
  std::vector<Load> loads;
  for (size_t size : {28, 5004, 32768})
    for (int rate : {921600, 2000000})
      for (bool eeprom : {false, true}) loads.push_back({size, rate, eeprom});
  return loads;
}

std::string load_name(const ::testing::TestParamInfo<Load>& info) {
  return (info.param.eeprom ? "Eeprom" : "Ram") + std::to_string(info.param.size) + "BytesAt" +
         std::to_string(info.param.rate);
}

INSTANTIATE_TEST_SUITE_P(Images, FastLoad, ::testing::ValuesIn(every_load()), load_name);

// The reference above, checked: the ROM path itself leaves the same RAM
// and EEPROM.
TEST(FastReference, TheRomPathLeavesTheImageZerosAndMarkers) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  for (bool eeprom : {false, true}) {
    std::vector<std::string> args = {"-p", "17", "prog.binary"};
    if (eeprom) args.insert(args.begin(), "-e");
    sim::Run r = fast_run(args);
    r.cwd = dir.path();
    sim::Result result = sim::run_kestrin(r);
    ASSERT_EQ(result.status, 0) << result.err;
    const sim::ChipRecord& chip = result.ports.at(17).chip;
    EXPECT_TRUE(chip.ram == rom_ram(file));
    if (eeprom) {
      EXPECT_TRUE(chip.eeprom == rom_ram(file));
    }
    EXPECT_EQ(chip.cog_runs, 0);
    EXPECT_FALSE(has(result.err, "fast loader")) << "no word of it without --fast";
  }
}

// Every rate of the list, measured on the emulated cogs at 80 MHz: the
// image goes in without a single resend (two stop bits from 1500000 on).
class FastRate : public ::testing::TestWithParam<int> {};

TEST_P(FastRate, TakesTheImageWithoutResends) {
  const int rate = GetParam();
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-v", "-p", "17", "--fast=" + std::to_string(rate), "prog.binary"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string stops = rate >= 1500000 ? "2 stop bits" : "1 stop bit";
  EXPECT_TRUE(has(result.err, "Fast loader: " + std::to_string(rate) + " bit/s, " + stops + ", 3 packets sent, 0 resent\n"))
      << result.err;
  // At 80 MHz only 3000000 is too fast for the core's receive loop.
  EXPECT_EQ(has(result.err, "Fast loader: its hello and packet 0 at 2000000 bit/s\n"), rate == 3000000) << result.err;
  expect_started_on(result.ports.at(17), file);
}

INSTANTIATE_TEST_SUITE_P(List, FastRate, ::testing::Values(460800, 921600, 1000000, 1500000, 2000000, 3000000));

// Clocks that put the receive loops at their floors: the core's loop at 36
// clocks a bit (two stop bits), the extension's at 27, and 64 clocks a bit,
// the first with one stop bit, where a long's end must fit into it; also
// with the crystal 1% off either way.
struct FloorClock {
  const char* name;
  uint32_t clkfreq;
  int rate;
  Faults faults;
};

void PrintTo(const FloorClock& c, std::ostream* os) { *os << c.clkfreq << " Hz at " << c.rate; }

class FastFloor : public ::testing::TestWithParam<FloorClock> {};

TEST_P(FastFloor, TakesTheImageWithoutResends) {
  const FloorClock& c = GetParam();
  sim::TempDir dir;
  const Bytes file = sim::with_clock(image_of_size(5004), c.clkfreq, 0x6F);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-v", "-p", "17", "--fast=" + std::to_string(c.rate), "prog.binary"}, c.faults);
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, ", 3 packets sent, 0 resent\n")) << result.err;
  EXPECT_TRUE(has(result.err, loaded_fast(c.rate))) << result.err;
  expect_started_on(result.ports.at(17), file);
}

INSTANTIATE_TEST_SUITE_P(Clocks, FastFloor,
                         ::testing::Values(FloorClock{"Core36At2000000", 72000000, 2000000, {}},
                                           FloorClock{"Core36CrystalFast", 72000000, 2000000, {"crystal-off=1"}},
                                           FloorClock{"Core36CrystalSlow", 72000000, 2000000, {"crystal-slow=1"}},
                                           FloorClock{"Core36At1500000", 54000000, 1500000, {}},
                                           FloorClock{"Image27At3000000", 81000000, 3000000, {}},
                                           FloorClock{"OneStopBitAt64", 58982400, 921600, {}},
                                           FloorClock{"OneStopBitAt64CrystalFast", 58982400, 921600, {"crystal-off=1"}}),
                         [](const ::testing::TestParamInfo<FloorClock>& info) { return info.param.name; });

// The crystal 2% fast, so the host's bits are 2% longer than the loader's,
// at the default rate and at 1000000 on a 6 MHz crystal's 96 MHz: where a
// long's last data bit is low, the loader must not take it for the next
// start bit; no packet goes twice and the rate does not step down.
INSTANTIATE_TEST_SUITE_P(CrystalFast, FastFloor,
                         ::testing::Values(FloorClock{"At921600", 80000000, 921600, {"crystal-off=2"}},
                                           FloorClock{"At1000000On96MHz", 96000000, 1000000, {"crystal-off=2"}}),
                         [](const ::testing::TestParamInfo<FloorClock>& info) { return info.param.name; });

// The follow-on files go on at the load's speed, to the program the fast
// loader started (here the page loader), and -v names every phase.
TEST(FastLoad, FollowOnFilesGoOnAtTheLoadsSpeed) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  const Bytes pages = sim::make_page_file(3000);
  dir.write("prog.binary", file);
  dir.write("pages.bin", pages);
  sim::Run r = fast_run({"-v", "-f", "0", "-p", "17", "--fast=2000000", "prog.binary", "pages.bin"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_TRUE(chip.file() == sim::stored_pages(pages));
  // The last speeds: the fast rate, the load's speed for the pages, and the
  // port's own at the close.
  ASSERT_GE(chip.speeds.size(), 3u);
  EXPECT_EQ(chip.speeds[chip.speeds.size() - 3], 2000000);
  EXPECT_EQ(chip.speeds[chip.speeds.size() - 2], 115200);
  EXPECT_TRUE(has(result.err, "Fast loader times: through the ROM ")) << result.err;
  EXPECT_TRUE(has(result.err, " ms, start ")) << result.err;
  EXPECT_TRUE(has(result.err, " ms, stream and check ")) << result.err;
}

// On a terminal the stream and the EEPROM programming each end as a final
// progress line that says what succeeded; the EEPROM's line stays through
// the verify.
TEST(FastLoad, OnATerminalTheStreamAndTheProgrammingShowTheirProgress) {
  sim::TempDir dir;
  dir.write("prog.binary", image_of_size(5004));
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=2000000", "prog.binary"});
  r.cwd = dir.path();
  r.stderr_is_terminal = true;
  sim::Result result = sim::run_kestrin(r);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string& shown = result.err;
  const size_t stream = shown.rfind("prog.binary: 5004/5004 bytes 100% loaded in ");
  const size_t programming = shown.rfind("EEPROM: 32768/32768 bytes 100% programmed and verified in ");
  ASSERT_NE(stream, std::string::npos) << shown;
  ASSERT_NE(programming, std::string::npos) << shown;
  EXPECT_LT(stream, programming);
  const size_t verifying = shown.rfind("EEPROM: 32768/32768 bytes 100%, verifying\033[K");
  ASSERT_NE(verifying, std::string::npos) << shown;
  EXPECT_LT(verifying, programming);
  EXPECT_TRUE(has(shown.substr(programming), "\r\nLoaded through the fast loader at 2000000 bit/s\r\n")) << shown;
}

// -q keeps the fast path as silent as the ROM path: no progress line on a
// terminal, for the stream or the EEPROM programming, and no line naming
// the path when the load succeeded.
TEST(FastLoad, QuietShowsNothingOnATerminal) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-q", "-e", "-p", "17", "--fast=2000000", "prog.binary"});
  r.cwd = dir.path();
  r.stderr_is_terminal = true;
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.ports.at(17).chip.eeprom == rom_ram(file));
}

// ------------------------------------------------------- the line's faults

struct LineFault {
  const char* name;
  std::string fault;
  bool resent;  // the host has to send a packet again (a copy on the line may only be answered again)
};

void PrintTo(const LineFault& f, std::ostream* os) { *os << f.fault; }

class FastLineFault : public ::testing::TestWithParam<LineFault> {};

// Packet 0 is the loader's extension (944 bytes into RAM); a 5004-byte
// image follows in two packets of 4 KB and 908 bytes with their CRCs:
// byte 3000 lies in the first, byte 5500 in the last (bytes 5044 to 5955).
TEST_P(FastLineFault, IsRecoveredAndTheProgramStartsOnTheRightRam) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-v", "-p", "17", "--fast=2000000", "prog.binary"}, {GetParam().fault});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, loaded_fast(2000000))) << result.err;
  if (GetParam().resent) {
    EXPECT_FALSE(has(result.err, ", 0 resent")) << result.err;
  }
  expect_started_on(result.ports.at(17), file);
}

INSTANTIATE_TEST_SUITE_P(Faults, FastLineFault,
                         ::testing::Values(LineFault{"CorruptedByte", "corrupt-byte=3000", true},
                                           LineFault{"DroppedByte", "drop-byte=3000", true},
                                           LineFault{"DoubledPacket", "double-packet=1", false},
                                           LineFault{"CorruptedByteInTheLastPacket", "corrupt-byte=5500", true},
                                           LineFault{"DroppedByteInTheLastPacket", "drop-byte=5500", true},
                                           // Its copy arrives while the loader checks the RAM.
                                           LineFault{"DoubledLastPacket", "double-packet=2", false}),
                         [](const ::testing::TestParamInfo<LineFault>& info) { return info.param.name; });

// --------------------------------------------- the answers on their way

// A result of the loader as propsim's answer-inject takes it: its byte,
// then the complement.
std::string result_hex(int code) {
  char text[8];
  snprintf(text, sizeof text, "%02X%02X", code & 0xFF, (code ^ 0xFF) & 0xFF);
  return text;
}

// What an outside check reads of a run (propsim's summary).
std::vector<std::string> outcome(const sim::Result& result, const Bytes& file, bool eeprom) {
  return sim::outcome_lines(result.ports.at(17).chip, file, eeprom);
}

const std::vector<std::string> kStartedRight = {"program started: RAM as the ROM path leaves it",
                                                "after start: 0 bytes from host"};

struct AnswerFaults {
  const char* name;
  Faults faults;
};

void PrintTo(const AnswerFaults& f, std::ostream* os) { *os << f.name; }

// The 5004-byte image at 2000000 bit/s: the cogs' bytes are the hello (1),
// the acceptance of packet 0 (2) and of packet 1 (3), then the check's
// result (4 and 5), sent while the last packet of 908 bytes goes out.
sim::Result fast_load_of_5004_bytes(const sim::TempDir& dir, const Bytes& file, const Faults& faults) {
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-p", "17", "--fast=2000000", "prog.binary"}, faults);
  r.cwd = dir.path();
  return sim::run_kestrin(r);
}

class FastEarlyAnswer : public ::testing::TestWithParam<AnswerFaults> {};

// Answers that reach the host before the packet they seem to answer can be
// whole at the loader belong to no attempt: the load goes on as if they
// were not there, and the program starts on the right RAM.
TEST_P(FastEarlyAnswer, BelongsToNoAttempt) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  const sim::Result result = fast_load_of_5004_bytes(dir, file, GetParam().faults);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, loaded_fast(2000000))) << result.err;
  expect_started_on(result.ports.at(17), file);
  EXPECT_EQ(outcome(result, file, false), kStartedRight);
}

INSTANTIATE_TEST_SUITE_P(
    Injected, FastEarlyAnswer,
    ::testing::Values(AnswerFaults{"ACheckResultWhileTheLastPacketGoesOut",
                                   {"answer-inject=3:" + result_hex(fast_loader::kSym_GOOD)}},
                      AnswerFaults{"EveryAnswerAtOnceAfterTheHello",
                                   {"answer-inject=1:A0A1A0A1A0A1" + result_hex(fast_loader::kSym_GOOD)}},
                      AnswerFaults{"EveryAnswerAtOnceBeforeTheHello",
                                   {"answer-inject=0:A0A1A0A1A0A1" + result_hex(fast_loader::kSym_GOOD)}}),
    [](const ::testing::TestParamInfo<AnswerFaults>& info) { return info.param.name; });

class FastFailedCheck : public ::testing::TestWithParam<AnswerFaults> {};

// The check fails (a file whose RAM fails the Spin sum): whatever one or
// two flipped bits, a lost or a doubled byte do to its result, the run
// fails, and no program started (the protocol tests try every such fault).
TEST_P(FastFailedCheck, NeverReadsAsLoaded) {
  sim::TempDir dir;
  const Bytes file = bad_spin_sum_file();
  const sim::Result result = fast_load_of_5004_bytes(dir, file, GetParam().faults);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_FALSE(has(result.err, "Loaded through")) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_TRUE(chip.cog_starts.empty());
  EXPECT_TRUE(chip.cog_clock_stopped) << "stopped as the ROM loader stops";
  EXPECT_EQ(chip.cog_runs, 1) << "no step down, no ROM path";
}

INSTANTIATE_TEST_SUITE_P(ResultFaults, FastFailedCheck,
                         ::testing::Values(AnswerFaults{"TwoBitsThatMadeTheOldSAK", {"answer-flip=4:18"}},
                                           AnswerFaults{"ABitInEachByte", {"answer-flip=4:01", "answer-flip=5:80"}},
                                           AnswerFaults{"ItsFirstByteLost", {"answer-drop=4"}},
                                           AnswerFaults{"ItsSecondByteDoubled", {"answer-dup=5"}}),
                         [](const ::testing::TestParamInfo<AnswerFaults>& info) { return info.param.name; });

// The check's result comes late (a busy host, an adapter), or never: the
// host waits for it well beyond the check, and sends nothing after the
// last packet either way; without a result it says that it cannot know.
TEST(FastLateCheck, NothingReachesTheStartedProgram) {
  struct Case {
    const char* name;
    Faults faults;
    int status;
  } cases[] = {
      {"300 ms late", {"answer-delay=4:300"}, 0},
      {"1200 ms late", {"answer-delay=4:1200"}, 0},
      {"lost", {"answer-drop=4", "answer-drop=5"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TempDir dir;
    const Bytes file = image_of_size(5004);
    const sim::Result result = fast_load_of_5004_bytes(dir, file, c.faults);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(outcome(result, file, false), kStartedRight) << "the loader started it, on the right RAM";
    EXPECT_EQ(has(result.err,
                  "Error: no clear answer from the fast loader to the end of prog.binary: it may or may not have "
                  "started the program\n"),
              c.status != 0)
        << result.err;
  }
}

// With -e, bytes that are no answer of the stage the host waits for are
// skipped while the EEPROM cog goes on and finishes right: the check's
// result with a byte doubled (one for the programming's wait), a progress
// byte changed on the line, a 00 before the verify's result. The 28-byte
// image: the hello (1), packet 0 taken (2), the check's result (3, 4), 16
// progress bytes (5 to 20), the programming's result (21, 22), the verify's
// (23, 24), the count of pages written (25 to 28: 512, every page of the
// erased EEPROM; the disarm before them is no page of its own).
TEST(FastEeprom, StrayBytesInTheStagesAreSkipped) {
  sim::TempDir dir;
  const Bytes file = image_of_size(28);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=2000000", "prog.binary"},
                        {"answer-dup=4", "answer-flip=5:01", "answer-inject=22:00"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  ASSERT_EQ(chip.cog_sent.size(), 28u);
  EXPECT_EQ(chip.cog_sent[4], fast_loader::kSym_PROGRESS_2KB);
  EXPECT_EQ(chip.cog_sent[20], fast_loader::kSym_PROGRAMMED);
  EXPECT_EQ(chip.cog_sent[22], fast_loader::kSym_VERIFIED);
  EXPECT_EQ(std::vector<uint8_t>(chip.cog_sent.begin() + 24, chip.cog_sent.end()),
            (std::vector<uint8_t>{0x00, 0xFF, 0x02, 0xFD}));
  expect_started_on(result.ports.at(17), file);
  std::vector<std::string> lines = kStartedRight;
  lines.push_back("EEPROM: as the ROM path writes it");
  EXPECT_EQ(outcome(result, file, true), lines);

  // Progress beyond the most that can come is no loader's, as before.
  r.ports[0].chip = {"answer-inject=5:" + std::string(32, 'A')};
  result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Propeller did not succeed in programming the eprom\n")) << result.err;
}

// The programming fails (a write cycle longer than the polling) and its
// result has the bit flipped that made the old "p" a "P": still a failure.
TEST(FastEeprom, AFailedProgrammingNeverReadsAsProgrammed) {
  sim::TempDir dir;
  const Bytes file = image_of_size(28);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=2000000", "prog.binary"}, {"eeprom-nak-ms=10", "answer-flip=5:20"});
  r.cwd = dir.path();
  const sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 1) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  ASSERT_EQ(chip.cog_sent.size(), 6u) << "hello, packet 0 taken, the check's result, the programming's";
  EXPECT_EQ(chip.cog_sent[4], fast_loader::kSym_NOT_PROGRAMMED);
  EXPECT_TRUE(chip.cog_starts.empty());
  EXPECT_FALSE(has(result.err, "Loaded through")) << result.err;
}

// ----------------------------------------------------- step-down, fallback

TEST(FastStepDown, AnAdapterCappedAt921600AskedFor2000000StepsDown) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-p", "17", "--fast=2000000", "prog.binary"}, {}, sim::kAdapterCp2102);
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err, "Warning: the fast loader did not answer at 2000000 bit/s; trying 921600\n")) << result.err;
  EXPECT_TRUE(has(result.err, loaded_fast(921600))) << result.err;
  EXPECT_EQ(result.ports.at(17).chip.cog_runs, 2);
  EXPECT_EQ(result.ports.at(17).chip.resets.size(), 2u) << "a fresh start for the lower rate";
  expect_started_on(result.ports.at(17), file);
}

// --json: each step down a warning event, and the result names the path
// and the rate that loaded the image.
TEST(FastStepDown, JsonEventsNameTheStepsAndTheRateThatLoaded) {
  sim::TempDir dir;
  dir.write("prog.binary", image_of_size(5004));
  sim::Run r = fast_run({"--json", "-p", "17", "--fast=2000000", "prog.binary"}, {}, sim::kAdapterCp2102);
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<nlohmann::json> warnings;
  nlohmann::json last;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    last = nlohmann::json::parse(line);
    if (last["event"] == "warning") warnings.push_back(last);
  }
  ASSERT_EQ(warnings.size(), 1u) << result.out;
  EXPECT_EQ(warnings[0]["text"], "the fast loader did not answer at 2000000 bit/s; trying 921600");
  EXPECT_EQ(last["event"], "result");
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["path"], "fast");
  EXPECT_EQ(last["rate"], 921600);
}

// Several boards at once through the fast loader: each program starts on
// the RAM the ROM path leaves, and each board's path is its own.
TEST(FastBoards, EachBoardLoadsAsAlone) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"--json", "--boards=17,18,19", "--fast=2000000", "prog.binary"});
  r.ports = {{17, {}}, {18, {"crystal-off=20"}}, {19, {}}};
  for (sim::Port& port : r.ports) port.adapter = sim::kAdapterFtdi;
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  expect_started_on(result.ports.at(17), file);
  expect_started_on(result.ports.at(19), file);
  EXPECT_TRUE(result.ports.at(18).chip.ram == rom_ram(file));
  std::map<std::string, nlohmann::json> results;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "result") results[event["device"]] = event;
  }
  EXPECT_EQ(results["/dev/ttyUSB0"]["rate"], 2000000);
  EXPECT_EQ(results["/dev/ttyUSB1"]["path"], "rom");
  EXPECT_EQ(results["/dev/ttyUSB2"]["path"], "fast");
  EXPECT_TRUE(has(result.err, "/dev/ttyUSB0: loaded in ")) << result.err;
  EXPECT_TRUE(has(result.err, " through the fast loader at 2000000 bit/s\n")) << result.err;
  EXPECT_TRUE(has(result.err, "/dev/ttyUSB1: Warning: the fast loader did not answer at 2000000 bit/s")) << result.err;
  EXPECT_TRUE(has(result.err, "Loaded 3 of 3 boards\n")) << result.err;
}

TEST(FastStepDown, ACrystal20PercentOffStepsDownThenLoadsThroughTheRom) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-p", "17", "--fast", "prog.binary"}, {"crystal-off=20"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err,
                  "Warning: the fast loader did not answer at 921600 bit/s; trying 460800\n"
                  "Resetting DTR and probing for a Propeller Version1\n"
                  "Warning"))
      << result.err;
  EXPECT_TRUE(has(result.err,
                  "Warning: the fast loader did not answer at 460800 bit/s; loading through the ROM boot loader\n"))
      << result.err;
  EXPECT_TRUE(has(result.err, kLoadedRom)) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_EQ(chip.cog_runs, 2);
  EXPECT_EQ(chip.cog_program_starts, 0);
  EXPECT_TRUE(chip.image == file) << "the last load is the image itself, through the ROM";
  EXPECT_TRUE(chip.ram == rom_ram(file));
  EXPECT_TRUE(result.ports.at(17).restored);
}

// The ROM refuses the launcher itself (bytes lost at the load speed): no
// fast rate was tried, so there is one warning that says so, and the ROM
// path after one reset, not a warning and a reset for every rate.
TEST(FastStepDown, TheRomRefusingTheLauncherGoesStraightToTheRomPath) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-p", "17", "--fast=3000000", "prog.binary"}, {"refuse-launchers"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(result.err,
                  "Warning: the ROM boot loader did not take the fast loader at 115200 bit/s; loading through the "
                  "ROM boot loader\n"))
      << result.err;
  EXPECT_FALSE(has(result.err, "did not answer")) << result.err;
  EXPECT_TRUE(has(result.err, kLoadedRom)) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_EQ(chip.resets.size(), 2u);
  EXPECT_EQ(chip.cog_runs, 0);
  EXPECT_TRUE(chip.ram == rom_ram(file));
}

// Said without -v, and so also with -q: the user asked for --fast.
TEST(FastStepDown, AnImageOnTheRcClockGoesThroughTheRomAndSaysWhy) {
  sim::TempDir dir;
  const Bytes file = sim::make_empty_program();
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-q", "-p", "17", "--fast=2000000", "prog.binary"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "Warning: prog.binary runs on the RC clock, which is not exact enough for the fast loader; loading "
            "through the ROM protocol\n");
  r.args.erase(r.args.begin());  // without -q, the path that loaded it
  result = sim::run_kestrin(r);
  EXPECT_TRUE(has(result.err, kLoadedRom)) << result.err;
  EXPECT_EQ(result.ports.at(17).chip.cog_runs, 0);
  EXPECT_TRUE(result.ports.at(17).chip.image == file);
}

// ------------------------------------------------------------- the EEPROM

TEST(FastEeprom, AWriteCycleLongerThanThePollingGivesTheRomPathsMessage) {
  sim::TempDir dir;
  const Bytes file = image_of_size(5004);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=2000000", "prog.binary"}, {"eeprom-nak-ms=10"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Propeller did not succeed in programming the eprom\n")) << result.err;
  EXPECT_FALSE(has(result.err, "Loaded through")) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_EQ(chip.cog_program_starts, 0);
  EXPECT_TRUE(chip.cog_clock_stopped) << "stopped as the ROM loader stops";
  EXPECT_GE(chip.eeprom_write_cycles, 1);
  EXPECT_LE(chip.eeprom_write_cycles, 2) << "the disarm, a page or none, then a polling ran out";
  EXPECT_FALSE(sim::eeprom_boot_launches(chip.eeprom)) << "pbase $0000: the chip stops at power-up";
  EXPECT_TRUE(has(result.err,
                  "Propeller did not succeed in programming the eprom\n"
                  "The EEPROM may hold no program now: if a page had to be written, the chip stops at power-up until a load succeeds\n"))
      << "the EEPROM cog had cleared pbase: " << result.err;
  EXPECT_TRUE(result.ports.at(17).restored);
}

const char kNoProgram[] = "The EEPROM may hold no program now: if a page had to be written, the chip stops at power-up until a load succeeds\n";

// A stream cut for good after the EEPROM cog began (in the third image
// packet: two chunks handed over, which differ from the erased EEPROM):
// its first write made the EEPROM's image one that the ROM does not boot,
// and it stays so until a load succeeds, here through the ROM path after
// the step-down.
TEST(FastEeprom, AStreamCutForGoodLeavesAnEepromThatDoesNotBootUntilALoadSucceeds) {
  const Bytes file = image_of_size(5004);
  const size_t packet0 = fast_extension(file.data(), static_cast<uint32_t>(file.size()), 460800, true).size() + 4;
  const std::string cut = "cut-line=" + std::to_string(1 + packet0 + 2 * (fast_packet_bytes(true) + 4) + 100);
  struct Case {
    Faults faults;
    int status;
    const char* last_line;
  } cases[] = {
      {{cut}, 0, kLoadedRom},
      {{cut, "program-reply=ff"}, 1, "Propeller did not succeed in programming the eprom\n"},
  };
  for (const Case& c : cases) {
    sim::TempDir dir;
    dir.write("prog.binary", file);
    sim::Run r = fast_run({"-e", "-p", "17", "--fast=460800", "prog.binary"}, c.faults);
    r.cwd = dir.path();
    sim::Result result = sim::run_kestrin(r);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(has(result.err, "Warning: the fast loader did not answer at 460800 bit/s; loading through the ROM boot loader\n"))
        << result.err;
    const sim::ChipRecord& chip = result.ports.at(17).chip;
    EXPECT_GE(chip.eeprom_write_cycles, 1) << "the EEPROM cog ran";
    if (c.status == 0) {
      EXPECT_TRUE(chip.eeprom == rom_ram(file)) << "the ROM path programmed it";
      EXPECT_FALSE(has(result.err, "holds no program")) << result.err;
    } else {
      EXPECT_EQ(sim::word_at(chip.eeprom, 6), 0x0000) << "pbase";
      EXPECT_FALSE(sim::eeprom_boot_launches(chip.eeprom));
      EXPECT_TRUE(has(result.err, std::string(c.last_line) + kNoProgram)) << result.err;
    }
    EXPECT_TRUE(has(result.err, c.last_line)) << result.err;
    EXPECT_TRUE(result.ports.at(17).restored);
  }
}

// The host finds the Spin sum of the RAM the ROM would leave bad: the
// EEPROM cog is told to wait for the check, which fails, so the EEPROM is
// never touched, as on the ROM path.
TEST(FastEeprom, ABadChecksumFileLeavesTheEepromUntouched) {
  sim::TempDir dir;
  const Bytes file = bad_spin_sum_file();
  ASSERT_NE(sim::chip_checksum(file), 0);
  dir.write("prog.binary", file);
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=2000000", "prog.binary"});
  r.cwd = dir.path();
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Checksum failed after uploading eeprom program\n")) << result.err;
  EXPECT_FALSE(has(result.err, "holds no program")) << result.err;
  const sim::ChipRecord& chip = result.ports.at(17).chip;
  EXPECT_EQ(chip.cog_runs, 1) << "it went through the fast loader";
  EXPECT_EQ(chip.eeprom_write_cycles, 0);
  EXPECT_TRUE(chip.eeprom == Bytes(sim::kChipRam, 0xFF)) << "still erased";
  EXPECT_TRUE(chip.cog_clock_stopped);
}

// ---------------------------------------------------------------- signals

struct FastPhase {
  const char* name;
  bool eeprom;
  sim::When when;
  std::string line;
  bool disarmed = false;  // the EEPROM cog had begun before the check
};

void PrintTo(const FastPhase& p, std::ostream* os) { *os << p.name; }

class FastInterrupted : public ::testing::TestWithParam<FastPhase> {};

TEST_P(FastInterrupted, PutsThePortBackAndSaysWhatWasUnderWay) {
  const FastPhase phase = GetParam();
  sim::TempDir dir;
  dir.write("prog.binary", image_of_size(32768));
  std::vector<std::string> args = {"-p", "17", "--fast=921600", "prog.binary"};
  if (phase.eeprom) args.insert(args.begin(), "-e");
  sim::Run r = fast_run(args);
  r.cwd = dir.path();
  r.interrupt = {SIGINT, phase.when};
  sim::Result result = sim::run_kestrin(r);
  ASSERT_GE(result.interrupt_ns, 0) << "the phase never came\n" << result.err;
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  EXPECT_TRUE(has(result.err, phase.line)) << result.err;
  const sim::PortResult& port = result.ports.at(17);
  EXPECT_EQ(has(result.err, kNoProgram), phase.disarmed) << result.err;
  if (phase.disarmed) {
    EXPECT_EQ(sim::word_at(port.chip.eeprom, 6), 0x0000) << "pbase";
    EXPECT_FALSE(sim::eeprom_boot_launches(port.chip.eeprom));
  }
  EXPECT_TRUE(port.restored) << "speed and stop bits as before";
  EXPECT_EQ(port.closes, port.opens);
  EXPECT_LT(result.end_ns - result.interrupt_ns, 2000 * kMs) << "ends at once";
}

// A signal while the ROM path loads after a fast try of -e had begun the
// EEPROM (it wrote $0000 into pbase): the EEPROM still boots nothing, and
// the note says so until the ROM has the image.
TEST(FastInterrupted, TheRomPathAfterAFastTryKeepsTheNote) {
  sim::TempDir dir;
  dir.write("prog.binary", image_of_size(5004));
  sim::Run r = fast_run({"-e", "-p", "17", "--fast=460800", "prog.binary"}, {"cut-line=3000"});
  r.cwd = dir.path();
  r.interrupt = {SIGINT, [](const sim::Progress& p) {
                   const sim::ChipRecord& chip = p.chip.record();
                   return chip.resets.size() == 2 && chip.command == 3;  // the ROM path's stream
                 }};
  sim::Result result = sim::run_kestrin(r);
  ASSERT_GE(result.interrupt_ns, 0) << "the phase never came\n" << result.err;
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  EXPECT_TRUE(has(result.err, std::string("Interrupted during the load of prog.binary\n") + kNoProgram)) << result.err;
  const sim::PortResult& port = result.ports.at(17);
  EXPECT_FALSE(sim::eeprom_boot_launches(port.chip.eeprom));
  EXPECT_TRUE(port.restored);
}

bool cog_sent_at_least(const sim::Progress& p, size_t n) { return p.chip.record().cog_sent.size() >= n; }

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, FastInterrupted,
    ::testing::Values(
        FastPhase{"LoaderThroughTheRom", false,
                  [](const sim::Progress& p) { return p.chip.record().received.size() > 800 && p.chip.record().cog_runs == 0; },
                  "Interrupted during the load of the fast loader\n"},
        FastPhase{"Stream", false, [](const sim::Progress& p) { return cog_sent_at_least(p, 8); },
                  "Interrupted during the load of prog.binary\n"},
        FastPhase{"EepromStream", true, [](const sim::Progress& p) { return cog_sent_at_least(p, 8); },
                  std::string("Interrupted during the load of prog.binary\n") + kNoProgram, true},
        // The second progress byte, once the host has had it: the first may
        // come with the check's result, and an emulator that fell behind
        // sends both at once.
        FastPhase{"EepromProgramming", true,
                  [](const sim::Progress& p) {
                    const sim::ChipRecord& chip = p.chip.record();
                    const Bytes& sent = chip.cog_sent;
                    const uint8_t step = fast_loader::kSym_PROGRESS_2KB;
                    return std::count(sent.begin(), sent.end(), step) >= 2 && sent.back() == step &&
                           sim::now_ns() - chip.last_cog_byte_ns > 100 * kMs;
                  },
                  "Interrupted during the EEPROM programming by the fast loader\n"},
        // The programming's result (its byte, then the complement) has come.
        FastPhase{"EepromVerify", true,
                  [](const sim::Progress& p) {
                    const sim::ChipRecord& chip = p.chip.record();
                    const Bytes& sent = chip.cog_sent;
                    return sent.size() >= 2 && sent[sent.size() - 2] == fast_loader::kSym_PROGRAMMED &&
                           sent.back() == (fast_loader::kSym_PROGRAMMED ^ 0xFF) &&
                           sim::now_ns() - chip.last_cog_byte_ns > 100 * kMs;
                  },
                  "Interrupted during the EEPROM verify by the fast loader\n"}),
    [](const ::testing::TestParamInfo<FastPhase>& info) { return info.param.name; });

// ------------------------------------------------ the pieces of the protocol

TEST(FastProtocol, TheLauncherIsASpinImageTheRomTakesInAtMost1536Bytes) {
  const Bytes launcher = fast_launcher(80000000, 0x6F, 2000000, 32768);
  EXPECT_TRUE(sim::is_launcher(launcher));
  EXPECT_EQ(sim::chip_checksum(launcher), 0) << "the ROM's checksum rule";
  EXPECT_EQ(launcher[4], 0x6F) << "the image's own clock mode";
  EXPECT_EQ(sim::word_at(launcher, 8), launcher.size());
  // Its load stream, as the ROM path encodes longs.
  std::vector<unsigned char> stream(launcher.size() * 3 + 32);
  unsigned char* cursor = stream.data();
  unsigned char punch = 1;
  int length = Pack32Bits(&cursor, &punch, 1);
  length += Pack32Bits(&cursor, &punch, static_cast<uint32_t>(launcher.size() / 4));
  for (size_t i = 0; i < launcher.size(); i += 4) {
    uint32_t value = launcher[i] | launcher[i + 1] << 8 | launcher[i + 2] << 16 | static_cast<uint32_t>(launcher[i + 3]) << 24;
    length += Pack32Bits(&cursor, &punch, value);
  }
  EXPECT_LE(length, 1536);
}

TEST(FastProtocol, PacketsEndTheLoadersCrcAtZeroOrAtTheOtherParitysResidue) {
  Bytes data(fast_packet_bytes(false));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  const Bytes image = image_of_size(2048);
  const Bytes rest = fast_extension(image.data(), static_cast<uint32_t>(image.size()), 921600, false);
  auto param = [&](uint32_t reg) {
    const size_t at = 4 * (reg - fast_loader::kSym_ext_start);
    return static_cast<uint32_t>(sim::word_at(rest, at) | sim::word_at(rest, at + 2) << 16);
  };
  const uint32_t odd_start = ~static_cast<uint32_t>(param(fast_loader::kSym_odd_start));
  const uint32_t residue = param(fast_loader::kSym_other_residue);
  for (int index : {0, 1}) {
    const Bytes packet = fast_packet(data, index);
    ASSERT_EQ(packet.size(), data.size() + 4);
    const uint32_t own = index ? odd_start : 0xFFFFFFFFu;
    const uint32_t other = index ? 0xFFFFFFFFu : odd_start;
    EXPECT_EQ(fast_crc(own, packet.data(), packet.size()), 0u);
    EXPECT_EQ(fast_crc(other, packet.data(), packet.size()), residue) << "a packet sent again";
    Bytes hit = packet;
    hit[700] ^= 0x10;
    const uint32_t seen = fast_crc(own, hit.data(), hit.size());
    EXPECT_NE(seen, 0u);
    EXPECT_NE(seen, residue);
  }
  // The standard CRC-32 of "123456789" is CBF43926 after the final inversion.
  const unsigned char check[] = "123456789";
  EXPECT_EQ(~fast_crc(0xFFFFFFFFu, check, 9), 0xCBF43926u);
}

TEST(FastProtocol, StepsDownThroughTheRatesAdaptersMakeThenToTheRom) {
  EXPECT_EQ(fast_step_down(3000000), 2000000);
  EXPECT_EQ(fast_step_down(2000000), 921600);
  EXPECT_EQ(fast_step_down(1500000), 921600);
  EXPECT_EQ(fast_step_down(1000000), 921600);
  EXPECT_EQ(fast_step_down(921600), 460800);
  EXPECT_EQ(fast_step_down(460800), 0);
}

// The core receives the hello's packet 0 in a loop of 29 clocks a bit and
// needs 36; the image's rate takes 27 (the extension's unrolled loop).
TEST(FastProtocol, TheHelloAndPacket0GoWhereTheCoresLoopKeepsUp) {
  struct Case {
    uint32_t clkfreq;
    int rate;
    int loader_rate;
  } cases[] = {
      {80000000, 3000000, 2000000},  // 27 clocks a bit, then 40
      {80000000, 2000000, 2000000},  // 40
      {100000000, 3000000, 2000000}, // 33, then 50
      {64000000, 2000000, 921600},   // 32, then 69
      {64000000, 1500000, 1500000},  // 43
      {16000000, 460800, 0},         // 35: none is left
  };
  for (const Case& c : cases)
    EXPECT_EQ(fast_loader_rate(c.clkfreq, c.rate), c.loader_rate) << c.clkfreq << " Hz at " << c.rate;
}

// The check's second sum weighs each long by its place: two longs that
// trade places, or a long one place off, change it though the plain sum
// stays.
TEST(FastProtocol, TheChecksSumsSeeALongInTheWrongPlace) {
  Bytes ram(32768);
  for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i * 29 + i / 512);
  uint32_t a = 0, b = 0;
  fast_check_sums(ram, &a, &b);
  Bytes swapped = ram;
  std::swap_ranges(swapped.begin() + 1024, swapped.begin() + 1028, swapped.begin() + 5000);
  uint32_t a2 = 0, b2 = 0;
  fast_check_sums(swapped, &a2, &b2);
  EXPECT_EQ(a2, a);
  EXPECT_NE(b2, b);
  Bytes zeros(32768, 0);
  fast_check_sums(zeros, &a2, &b2);
  EXPECT_EQ(a2, 0u);
  EXPECT_EQ(b2, 0u);
}

TEST(FastOptions, OnlyTheListedRatesAreTaken) {
  for (const char* bad : {"--fast=115200", "--fast=2500000", "--fast=", "--fast=9x"}) {
    sim::TempDir dir;
    dir.write("prog.binary", image_of_size(5004));
    sim::Run r = fast_run({"-p", "17", bad, "prog.binary"});
    r.cwd = dir.path();
    sim::Result result = sim::run_kestrin(r);
    EXPECT_EQ(result.status, 1) << bad;
    EXPECT_TRUE(has(result.err, "Error: --fast takes 460800, 921600, 1000000, 1500000, 2000000 or 3000000 bit/s, not "))
        << result.err;
    EXPECT_TRUE(result.ports.at(17).chip.received.empty()) << "nothing on the line";
  }
}

}  // namespace
