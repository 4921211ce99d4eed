// The first-stage load end to end: the real kestrin against a simulated chip,
// from the file check to the ROM boot loader's last reply.
//
// Unpaced, kestrin's writes return at once, so the poll sequences of a wait
// go out in one burst; EEPROM runs there use a chip that programs and
// verifies at once ("program-ms=0", "verify-ms=0") and so sends all its
// replies to the first poll sequence. The paced runs keep the chip's own
// times and need poll cycles that really take line time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMs = 1000000;
const std::vector<std::string> kQuickEeprom = {"program-ms=0", "verify-ms=0"};
const std::string kUsingUsb0 = "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n";
const std::string kCompleted = "Completed upload\n";

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What follows the first occurrence of `marker` in `text` (all of it when absent,
// so the comparison that follows shows the whole text).
std::string after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? text : text.substr(at + marker.size());
}

// A program image of `size` bytes as a compiler writes it. A 32 KiB image is
// the full EEPROM form: a .binary of 32768 bytes would leave no room for the
// stack markers, and the chip would refuse its checksum.
Bytes real_image(size_t size, uint32_t seed) {
  if (size < sim::kChipRam) return sim::make_binary(size, seed);
  return sim::make_eeprom(sim::make_binary(4096, seed));
}

// The chip holds the file, sent with this command: a .binary whole, a full
// EEPROM image as far as its last long that the ROM would not leave anyway;
// either way its RAM is the file, zeros and the stack markers.
void expect_loaded(const sim::ChipRecord& chip, const Bytes& file, int command) {
  EXPECT_EQ(chip.command, command);
  EXPECT_TRUE(chip.load_complete);
  EXPECT_EQ(chip.checksum, 0);
  if (file.size() < sim::kChipRam) {
    EXPECT_EQ(chip.count, static_cast<int64_t>(file.size() / 4));
    EXPECT_TRUE(chip.image == file) << "image of " << chip.image.size() << " bytes differs from the file of "
                                    << file.size();
  }
  EXPECT_TRUE(std::equal(chip.image.begin(), chip.image.end(), file.begin())) << "the file's first longs";
  EXPECT_TRUE(chip.ram == sim::rom_ram(file)) << "the RAM the file leaves";
}

std::vector<uint8_t> reply_bytes(const sim::ChipRecord& chip) {
  std::vector<uint8_t> bytes;
  for (const sim::ChipRecord::Reply& r : chip.replies) bytes.push_back(r.value);
  return bytes;
}

class Load : public testing::Test {
 protected:
  // kestrin with these arguments against one chip on port 17 (/dev/ttyUSB0).
  sim::Result run(const std::vector<std::string>& args, const std::vector<std::string>& chip = {},
                  bool paced = false) {
    sim::Run r{args, {{17, chip}}, dir.path()};
    r.paced = paced;
    return sim::run_kestrin(r);
  }

  sim::TempDir dir;
};

TEST_F(Load, RamLoadsOfRealSizes) {
  for (const char* baud : {"115200", "230400"}) {
    for (size_t size : {32u, 1024u, 20000u, 32768u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes at " << baud);
      Bytes file = real_image(size, static_cast<uint32_t>(size));
      dir.write("prog.binary", file);
      sim::Result r = run({"-p", "17", "-b", baud, "prog"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, kProbing + kUsingUsb0);
      const sim::ChipRecord& chip = r.ports.at(17).chip;
      expect_loaded(chip, file, 1);
      EXPECT_EQ(reply_bytes(chip), Bytes{0xF8});
      ASSERT_GE(chip.speeds.size(), 2u);
      EXPECT_EQ(chip.speeds[chip.speeds.size() - 2], std::stoi(baud));
      EXPECT_EQ(chip.speeds.back(), 9600) << "the port's own speed, put back at the end";
      EXPECT_TRUE(r.ports.at(17).restored);
    }
  }
}

TEST_F(Load, EepromLoadsOfRealSizes) {
  for (const char* baud : {"115200", "230400"}) {
    for (size_t size : {64u, 32768u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes at " << baud);
      Bytes file = real_image(size, 5);
      dir.write("prog.binary", file);
      sim::Result r = run({"-e", "-p", "17", "-b", baud, "prog.binary"}, kQuickEeprom);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, kProbing + kUsingUsb0);
      const sim::ChipRecord& chip = r.ports.at(17).chip;
      expect_loaded(chip, file, 3);
      EXPECT_EQ(reply_bytes(chip), (Bytes{0xF8, 0xF8, 0xF8}));
    }
  }
}

TEST_F(Load, VerboseRunReportsItsSteps) {
  Bytes file = sim::make_binary(256);
  dir.write("prog.binary", file);
  sim::Result r = run({"-v", "-p", "17", "prog"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after(r.err, "verbose mode\n"),
            "using port /dev/ttyUSB0\nLoading Propeller binary prog.binary\n" + kProbing + kUsingUsb0 + kCompleted);
  expect_loaded(r.ports.at(17).chip, file, 1);
}

// The full 32 KiB image a compiler writes goes only as far as the last long
// that the ROM would not leave anyway (its zeros up to $7FFC, its two stack
// markers): the chip's RAM and, with -e, its EEPROM are those that sending
// every long leaves, and those of the program's .binary. A .eeprom with
// data near its end is sent as far as that.
TEST_F(Load, FullEepromFileSendsWhatTheRomWouldNotLeave) {
  const Bytes program = sim::make_binary(2048, 9);
  ASSERT_NE(sim::word_at(program, 2046), 0) << "a program whose last long is not 0";
  dir.write("prog.binary", program);
  const struct {
    const char* what;
    Bytes file;
    bool eeprom;  // -e: the EEPROM as well as the RAM
    int64_t count;
  } cases[] = {
      {"with markers", sim::make_eeprom(program), true, 512},
      {"with markers, into RAM", sim::make_eeprom(program), false, 512},
      {"without markers", sim::make_eeprom(program, false), true, 512},
      {"data at $7FF0", sim::with_long(sim::make_eeprom(program), 0x7FF0, 0x00C0FFEE), true, 0x7FF0 / 4 + 1},
  };
  sim::Result binary = run({"-e", "-p", "17", "prog.binary"}, kQuickEeprom);
  ASSERT_EQ(binary.status, 0);
  const sim::ChipRecord& from_binary = binary.ports.at(17).chip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("prog.eeprom", c.file);
    std::vector<std::string> args = {"-p", "17", "prog.eeprom"};
    if (c.eeprom) args.insert(args.begin(), "-e");
    sim::Result r = run(args, kQuickEeprom);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kProbing + kUsingUsb0);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    expect_loaded(chip, c.file, c.eeprom ? 3 : 1);
    EXPECT_EQ(chip.count, c.count);
    EXPECT_EQ(reply_bytes(chip), c.eeprom ? (Bytes{0xF8, 0xF8, 0xF8}) : Bytes{0xF8});
    if (c.eeprom) {
      EXPECT_TRUE(chip.eeprom == sim::rom_ram(c.file)) << "the EEPROM that every long gives";
    }
    if (c.count == 512) {
      EXPECT_TRUE(chip.ram == from_binary.ram) << "the RAM of the .binary";
      EXPECT_TRUE(!c.eeprom || chip.eeprom == from_binary.eeprom) << "the EEPROM of the .binary";
    }
  }
}

// ---- reply failures, one test per case, each at every level: the run ends
// there, without "Completed upload" even under -v

struct ReplyFailure {
  const char* name;
  bool eeprom;
  bool paced;  // with the chip's own programming and verify times
  std::vector<std::string> chip;
  // Standard error after the "Using Propeller" line, at each level.
  std::string plain, verbose, diagnose;
  std::vector<uint8_t> replies;  // what the chip sent
};

void PrintTo(const ReplyFailure& c, std::ostream* os) { *os << c.name; }

class LoadReplyFailure : public testing::TestWithParam<ReplyFailure> {
 protected:
  sim::TempDir dir;
};

TEST_P(LoadReplyFailure, IsReportedAtEachLevelAndEndsWithStatus1) {
  const ReplyFailure& c = GetParam();
  Bytes file = sim::make_binary(64);
  dir.write("prog.binary", file);
  struct Level {
    std::vector<std::string> args;
    const std::string& err;
  };
  const Level levels[] = {{{}, c.plain}, {{"-v"}, c.verbose}, {{"-d"}, c.diagnose}};
  for (const Level& level : levels) {
    SCOPED_TRACE(level.args.empty() ? "plain" : level.args[0]);
    std::vector<std::string> args = level.args;
    if (c.eeprom) args.push_back("-e");
    args = joined(args, {"-p", "17", "prog.binary"});
    sim::Run run{args, {{17, c.chip}}, dir.path()};
    run.paced = c.paced;
    sim::Result r = sim::run_kestrin(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after(r.err, kUsingUsb0), level.err);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    expect_loaded(chip, file, c.eeprom ? 3 : 1);
    EXPECT_EQ(reply_bytes(chip), c.replies);
  }
}

std::string invalid(const char* byte) { return std::string("Invalid response: ") + byte + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Replies, LoadReplyFailure,
    testing::Values(
        ReplyFailure{"ChecksumFF", false, false, {"checksum-reply=ff"}, kRamChecksum, kRamChecksum,
                     kRamChecksum, {0xFF}},
        ReplyFailure{"ChecksumFE", false, false, {"checksum-reply=fe"}, kRamChecksum, kRamChecksum,
                     invalid("FE") + kRamChecksum, {0xFE}},
        ReplyFailure{"ChecksumSilent", false, false, {"checksum-reply=silent"}, kRamChecksum,
                     kNoReply + kRamChecksum, kNoReply + kRamChecksum, {}},
        // The run ends at a failed checksum: the ROM has stopped, and no
        // poll asks for a programming reply.
        ReplyFailure{"EepromChecksumFF", true, true, {"checksum-reply=ff"}, kEepromChecksum,
                     kEepromChecksum, kEepromChecksum, {0xFF}},
        // No verify wait follows: the chip, whose verify reply would be ready
        // 50 ms later, gets no poll to send it.
        ReplyFailure{"ProgramFF", true, true, {"program-reply=ff"}, kProgramming, kProgramming,
                     kProgramming, {0xF8, 0xFF}},
        ReplyFailure{"VerifyFF", true, true, {"verify-reply=ff"}, kVerify, kVerify,
                     kVerify, {0xF8, 0xF8, 0xFF}}),
    [](const testing::TestParamInfo<ReplyFailure>& info) { return info.param.name; });

// A first stage that failed ends the run: no "Completed upload", and the
// follow-on file is never sent to a chip that runs no loader. After the
// load stream the line carries the ROM's polls and nothing else.
TEST_F(Load, FailedFirstStageEndsTheRun) {
  Bytes first = sim::make_binary(128);
  Bytes second(1024);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
  dir.write("first.binary", first);
  dir.write("second.binary", second);
  struct Case {
    std::vector<std::string> mode;
    std::string fault;
    std::string error;
  };
  const Case cases[] = {
      {{}, "checksum-reply=ff", kRamChecksum},
      {{}, "checksum-reply=silent", kNoReply + kRamChecksum},
      {{"-e"}, "checksum-reply=ff", kEepromChecksum},
      {{"-e"}, "program-reply=ff", kProgramming},
      {{"-e"}, "verify-reply=ff", kVerify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + (c.mode.empty() ? "" : " -e"));
    std::vector<std::string> args = {"-v", "-f", "0", "-p", "17"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    args.insert(args.end(), {"first", "second"});
    sim::Result r = run(args, {c.fault});
    EXPECT_EQ(r.status, 1);
    std::string tail = after(r.err, "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n");
    EXPECT_EQ(tail, c.error);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_TRUE(chip.load_complete);
    EXPECT_GT(chip.poll_sequences, 0);
    EXPECT_EQ(chip.poll_bytes, chip.poll_sequences * 314) << "polls only, whole ones";
    EXPECT_TRUE(chip.syncs.empty());
    EXPECT_TRUE(chip.pages.empty());
    EXPECT_TRUE(chip.eof_frames.empty());
  }
}

TEST_F(Load, Version2ChipIsRefused) {
  dir.write("prog.binary", sim::make_binary(64));
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string found;
  };
  const Case cases[] = {
      {{"-p", "17", "prog"}, 17, "Using Propeller (version 2) on port /dev/ttyUSB0 for upload\n"},
      {{"prog"}, 1, "Found Propeller (version 2) on port /dev/ttyS0 for upload\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    sim::Result r = sim::run_kestrin({c.args, {{c.port, {"version=2"}}}, dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kProbing + c.found + "Error: Unknown Propeller version\n" +
                         "hint: a Propeller version 2 answered; kestrin loads version 1\n");
    const sim::ChipRecord& chip = r.ports.at(c.port).chip;
    EXPECT_TRUE(chip.handshake_ok);
    EXPECT_EQ(chip.received.size(), 251u + 4u) << "nothing after the handshake and the version read";
    EXPECT_EQ(chip.command, -1);
  }
}

// The image is read and checked before any port is opened: a bad first file
// leaves the port untouched, without even a reset.
TEST_F(Load, BadFirstFileNeverOpensAPort) {
  Bytes sum = sim::make_binary(64, 1);
  sum[40] ^= 1;
  dir.write("sum.binary", sum);
  struct Case {
    const char* name;
    std::string err;
  };
  Bytes corrupt = sim::make_binary(64, 1);
  corrupt[8] = 60;
  dir.write("corrupt.binary", corrupt);
  const Case cases[] = {
      {"missing", "Error: Unable to open file missing.binary\n"},
      {"corrupt", "Corrupt binary file detected, Aborting the load.\n"},
      {"sum", "Binary file's checksum was wrong. Aborting load.\n"},
  };
  for (const Case& c : cases) {
    for (bool fixed_port : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (fixed_port ? " with -p 1" : " in the search"));
      std::vector<std::string> args = {c.name};
      if (fixed_port) args = {"-p", "1", c.name};
      sim::Result r = sim::run_kestrin({args, {{1, {}}}, dir.path()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      const sim::PortResult& port = r.ports.at(1);
      EXPECT_EQ(port.opens, 0);
      EXPECT_TRUE(port.events.empty());
      EXPECT_TRUE(port.chip.dtr_edges.empty());
      EXPECT_TRUE(port.chip.received.empty());
    }
  }
}

// With -d the settings are dumped once the image is encoded and before the
// port search begins.
TEST_F(Load, DiagnosticDumpComesBetweenTheImageAndTheSearch) {
  Bytes file = sim::make_binary(32);
  dir.write("prog.binary", file);
  sim::Result r = sim::run_kestrin({{"-d", "prog"}, {{1, {}}}, dir.path()});
  EXPECT_EQ(r.status, 0);
  const std::string dump =
      "Polling sequence for 30ms will be 314 bytes long\n"
      "baudrate = 115200\ntimeout = 250\nsync timeout = 100\nreset delay = 0\ninterfile delay = 1000\n"
      "Trying /dev/ttyS0 ... opened port\n";
  size_t at = r.err.find(dump);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_LT(r.err.find("Encoded file length is "), at);
  EXPECT_EQ(r.err.find("baudrate = "), r.err.rfind("baudrate = ")) << "dumped once";
  EXPECT_EQ(after(r.err, dump), kProbing + "Found Propeller (version 1) on port /dev/ttyS0 for upload\n" + kCompleted);
  expect_loaded(r.ports.at(1).chip, file, 1);
}

// Paced, every write takes its line time: a program that fills the RAM (its
// stack markers in the last two longs) is a few seconds of line, and each
// poll cycle about 30 ms.
TEST_F(Load, PacedFullRamLoad) {
  Bytes file = sim::make_binary(32760, 11);
  dir.write("prog.binary", file);
  sim::Result r = run({"-p", "17", "prog"}, {}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kProbing + kUsingUsb0);
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  expect_loaded(chip, file, 1);
  EXPECT_EQ(reply_bytes(chip), Bytes{0xF8});
  // 8192 longs of at least 7 bytes, 10 bit-times each: the writes took line time.
  EXPECT_GE(r.end_ns - r.start_ns, 8192 * 7 * 10 * 1000000000LL / 115200);
}

// The programming and verify replies are ready only some time after the
// checksum reply; they come because the poll cycles go on for that long.
TEST_F(Load, PacedEepromLoadPollsThroughProgramming) {
  Bytes file = sim::make_binary(64);
  dir.write("prog.binary", file);
  sim::Result r = run({"-e", "-p", "17", "prog"}, {"program-ms=300", "verify-ms=150"}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kProbing + kUsingUsb0);
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  expect_loaded(chip, file, 3);
  ASSERT_EQ(reply_bytes(chip), (Bytes{0xF8, 0xF8, 0xF8}));
  EXPECT_GE(chip.replies[1].t_ns - chip.replies[0].t_ns, 300 * kMs);
  EXPECT_GE(chip.replies[2].t_ns - chip.replies[1].t_ns, 150 * kMs);
}

}  // namespace
