// The progress line: its text, and end to end with standard error on a
// pseudo-terminal and on a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "progress.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kSecond = 1000000000;

// An upload's record as the line reads it; size -1 is unknown.
FileUpload record(int64_t size, uint64_t bytes, uint32_t resent, int64_t started_ns, int64_t ended_ns) {
  FileUpload upload;
  upload_prepare(&upload, "prog.bin", 1);
  upload.started = true;
  upload.size = size;
  upload.bytes = bytes;
  upload.pages = static_cast<uint32_t>((bytes + 511) / 512);
  upload.resent = resent;
  upload.started_ns = started_ns;
  upload.ended_ns = ended_ns;
  return upload;
}

std::string formatted(const char* name, const FileUpload& counts, int64_t now_ns, size_t width = 200) {
  char line[512];
  size_t length = format_progress(line, sizeof line, name, counts, now_ns, width);
  EXPECT_EQ(length, std::string(line).size());
  return line;
}

// The first-stage image with -e, its bytes all sent: the line says what
// the chip does now, and at the end what a success achieved.
FileUpload eeprom_image(int64_t ended_ns, bool ok, const char* stage) {
  FileUpload upload = record(2048, 2048, 0, 0, ended_ns);
  upload.paged = false;
  upload.ok = ok;
  upload.stage = stage;
  upload.success = "programmed and verified";
  return upload;
}

TEST(ProgressLine, Text) {
  FileUpload loaded = record(65536, 65536, 1, 0, 5 * kSecond + 840000000);
  loaded.ok = true;
  struct Case {
    const char* name;
    FileUpload counts;
    int64_t now_ns;
    std::string line;
    size_t width = 200;
  };
  const Case cases[] = {
      {"at the start", record(65536, 0, 0, 0, 0), 0, "prog.bin: 0/65536 bytes 0%, 0 B/s, --:-- left, 0 resent"},
      {"under way", record(65536, 16384, 2, 0, 0), 2 * kSecond,
       "prog.bin: 16384/65536 bytes 25%, 8192 B/s, 0:06 left, 2 resent"},
      {"a minute and more left", record(1 << 20, 11520, 0, 0, 0), kSecond,
       "prog.bin: 11520/1048576 bytes 1%, 11520 B/s, 1:31 left, 0 resent"},
      {"finished", record(65536, 65536, 1, 0, 5 * kSecond + 840000000), 9 * kSecond,
       "prog.bin: 65536/65536 bytes 100% in 5.8 s, 11221 B/s, 1 resent"},
      {"finished short of the end", record(65536, 4096, 4, kSecond, 3 * kSecond), 9 * kSecond,
       "prog.bin: 4096/65536 bytes 6% in 2.0 s, 2048 B/s, 4 resent"},
      {"size unknown (a pipe)", record(-1, 1024, 0, 0, 0), kSecond, "prog.bin: 1024 bytes, 1024 B/s, --:-- left, 0 resent"},
      {"empty file, finished", record(0, 0, 0, 0, 1), kSecond, "prog.bin: 0 bytes in 0.0 s, 0 B/s, 0 resent"},
      // Only a success is named; a stage after the bytes takes the place of
      // the time left, and the rate, which the stage's time would falsify, goes.
      {"loaded", loaded, 9 * kSecond, "prog.bin: 65536/65536 bytes 100% loaded in 5.8 s, 11221 B/s, 1 resent"},
      {"loaded, narrow: the name goes first", loaded, 9 * kSecond, ": 65536/65536 bytes 100% loaded in 5.8 s", 40},
      {"programming", eeprom_image(0, false, "programming the EEPROM"), 9 * kSecond,
       "prog.bin: 2048/2048 bytes 100%, programming the EEPROM"},
      {"programmed and verified", eeprom_image(5 * kSecond, true, "verifying the EEPROM"), 9 * kSecond,
       "prog.bin: 2048/2048 bytes 100% programmed and verified in 5.0 s"},
      {"not verified", eeprom_image(5 * kSecond, false, "verifying the EEPROM"), 9 * kSecond,
       "prog.bin: 2048/2048 bytes 100% in 5.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatted("prog.bin", c.counts, c.now_ns, c.width), c.line);
  }
}

TEST(ProgressLine, NeverWiderThanItsWidth) {
  // The rate goes first, then the resend count, then the name gives way
  // from the left, then the time left; what is still too wide is cut.
  const FileUpload counts = record(65536, 16384, 0, 0, 0);
  const std::string name = "/home/user/projects/robot/build/firmware/prog.bin";
  const std::string counted = ": 16384/65536 bytes 25%", rate = ", 8192 B/s", left = ", 0:06 left",
                    resent = ", 0 resent";
  struct Case {
    size_t width;
    std::string line;
  };
  const Case cases[] = {
      {200, name + counted + rate + left + resent},
      {103, name + counted + rate + left + resent},
      {102, name + counted + left + resent},
      {93, name + counted + left + resent},
      {92, name + counted + left},
      {83, name + counted + left},
      {79, "..." + name.substr(name.size() - (79 - 3 - counted.size() - left.size())) + counted + left},
      {37, "..." + counted + left},
      {34, counted + left},
      {33, "...rog.bin" + counted},
      {23, counted},
      {10, counted.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::string line = formatted(name.c_str(), counts, 2 * kSecond, c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(line.size(), c.width);
  }
}

TEST(ProgressLine, TheFirstStageHasNoResendCount) {
  FileUpload counts = record(2048, 1024, 0, 0, 0);
  counts.paged = false;
  EXPECT_EQ(formatted("prog.binary", counts, kSecond), "prog.binary: 1024/2048 bytes 50%, 1024 B/s, 0:01 left");
}

TEST(ProgressLine, SmallBuffersStayTerminated) {
  const FileUpload counts = record(65536, 16384, 0, 0, 0);
  char line[16];
  size_t length = format_progress(line, sizeof line, "prog.bin", counts, kSecond, 200);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(std::string(line), "prog.bin: 16384");
}

// ------------------------------------------------------------- end to end

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("loader.binary", sim::make_binary(2048));
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    dir.write("prog.bin", data);
  }

  sim::Result run(std::vector<std::string> args, bool on_terminal, std::vector<std::string> chip = {}) {
    sim::Run r;
    r.args = std::move(args);
    r.ports = {{17, std::move(chip)}};
    r.cwd = dir.path();
    r.stderr_is_terminal = on_terminal;
    return sim::run_kestrin(r);
  }

  // A paced 32 KiB upload to a running page loader, seen on a terminal:
  // about three seconds at 115200.
  sim::Run paced_big_upload() {
    dir.write("big.bin", Bytes(32768, 0x11));
    sim::Run r;
    r.args = {"-p", "17", "-f", "0", "-x", "big.bin"};
    r.ports = {{17, {"loader-running"}}};
    r.cwd = dir.path();
    r.stderr_is_terminal = true;
    r.paced = true;
    return r;
  }

  sim::TempDir dir;
};

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The screen's lines: each "\r" returns to the start of the line, "ESC [K"
// erases the rest; what is left of each line is what the user sees.
std::vector<std::string> screen_lines(const std::string& shown) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    std::string& line = lines.back();
    char c = shown[i];
    if (shown.compare(i, 3, "\033[K") == 0) {
      line.erase(column);
      i += 2;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  return lines;
}

TEST_F(Progress, OnATerminalEachTransferEndsAsItsFinalLine) {
  sim::Result r = run({"-p", "17", "-f", "0", "loader.binary", "prog.bin"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = screen_lines(r.err);
  const std::vector<std::string> expected_start = {
      "Resetting DTR and probing for a Propeller Version1",
      "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload",
  };
  ASSERT_GE(lines.size(), 5u) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_start);
  EXPECT_EQ(lines[2].rfind("loader.binary: 2048/2048 bytes 100% loaded in ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Using port /dev/ttyUSB0 for subsequent uploads");
  EXPECT_EQ(lines[4].rfind("prog.bin: 5000/5000 bytes 100% loaded in ", 0), 0u) << lines[4];
  EXPECT_TRUE(has(lines[4], ", 0 resent")) << lines[4];
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(r.ports.at(17).chip.file().size(), 5120u);
}

TEST_F(Progress, ResentPagesAreCountedAndWarningsKeepTheirLines) {
  sim::Result r = run({"-p", "17", "-f", "0", "-v", "loader.binary", "prog.bin"}, true, {"lrc-wrong=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = screen_lines(r.err);
  auto line_of = [&](const std::string& start) {
    for (const std::string& line : lines)
      if (line.rfind(start, 0) == 0) return line;
    return std::string("(missing) " + start);
  };
  // Each warning has a line of its own, without a piece of the progress line.
  const std::string warning = line_of("Warning: incorrect LRC for addr 00000000");
  EXPECT_EQ(warning.size(), std::string("Warning: incorrect LRC for addr 00000000 - expected 0x00, received 0x00").size())
      << warning;
  EXPECT_EQ(line_of("Retry 1"), "Retry 1");
  EXPECT_EQ(line_of("Retry 2"), "Retry 2");
  EXPECT_TRUE(has(line_of("prog.bin: 5000/5000 bytes 100% loaded in "), ", 2 resent"));
  // -v on a terminal: the progress line takes the place of the dots.
  EXPECT_FALSE(has(r.err, "\r\n.")) << "no dots";
  EXPECT_FALSE(has(r.err, ".Warning")) << "no dots";
}

TEST_F(Progress, OnAPipeTheOutputIsAsBefore) {
  // The same runs as above with standard error on a pipe: not one byte of
  // the progress line, and the dots of -v as always.
  sim::Result plain = run({"-p", "17", "-f", "0", "loader.binary", "prog.bin"}, false);
  EXPECT_EQ(plain.err,
            "Resetting DTR and probing for a Propeller Version1\n"
            "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n"
            "Using port /dev/ttyUSB0 for subsequent uploads\n");
  sim::Result eeprom = run({"-p", "17", "-e", "loader.binary"}, false);
  EXPECT_EQ(eeprom.err,
            "Resetting DTR and probing for a Propeller Version1\n"
            "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n");
  sim::Result verbose = run({"-p", "17", "-f", "0", "-v", "loader.binary", "prog.bin"}, false, {"lrc-wrong=1"});
  EXPECT_TRUE(has(verbose.err, "Uploading Orvane binary file prog.bin\nLoading Propeller binary prog.bin\n."
                               "Warning: incorrect LRC for addr 00000000"))
      << verbose.err;
  EXPECT_TRUE(has(verbose.err, "Retry 1\n..........\n")) << verbose.err;
  for (const sim::Result* r : {&plain, &eeprom, &verbose}) {
    EXPECT_FALSE(has(r->err, "\r"));
    EXPECT_FALSE(has(r->err, "\033"));
    EXPECT_FALSE(has(r->err, "bytes"));
  }
}

TEST_F(Progress, UnderDiagnosticsThereIsNoLine) {
  sim::Result r = run({"-d", "-p", "17", "-f", "0", "loader.binary", "prog.bin"}, true);
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.err, "\033[K"));
  EXPECT_FALSE(has(r.err, "B/s"));
}

// What a terminal of `columns` columns showed: each drawing of the progress
// line (the text between "\r" and the erase) and each other line.
std::vector<std::string> drawn_lines(const std::string& shown) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, 3, "\033[K") == 0) {
      i += 2;
    } else if (shown[i] == '\r' || shown[i] == '\n') {
      if (!pieces.back().empty()) pieces.emplace_back();
    } else {
      pieces.back() += shown[i];
    }
  }
  return pieces;
}

// A success says so in the last state of each line; -e keeps the first
// stage's line through the programming and the verify, with their time.
TEST_F(Progress, ASuccessSaysSoOnATerminal) {
  sim::Result r = run({"-p", "17", "-f", "0", "loader.binary", "prog.bin"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = screen_lines(r.err);
  ASSERT_GE(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[2].rfind("loader.binary: 2048/2048 bytes 100% loaded in ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4].rfind("prog.bin: 5000/5000 bytes 100% loaded in ", 0), 0u) << lines[4];

  r = run({"-p", "17", "-e", "loader.binary"}, true, {"program-ms=800"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = screen_lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  const std::string done = "loader.binary: 2048/2048 bytes 100% programmed and verified in ";
  ASSERT_EQ(lines[2].rfind(done, 0), 0u) << lines[2];
  EXPECT_GE(std::stod(lines[2].substr(done.size())), 0.8) << "the programming's time counts";
  EXPECT_FALSE(has(lines[2], "B/s")) << lines[2];
  const std::vector<std::string> drawn = drawn_lines(r.err);
  for (const char* stage : {"programming the EEPROM", "verifying the EEPROM"})
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "loader.binary: 2048/2048 bytes 100%, " + std::string(stage)),
              drawn.end())
        << r.err;
}

// A failure never gets the word: its line ends as it stood, and the error
// follows on a line of its own.
TEST_F(Progress, AFailureEndsTheLineWithoutTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::string fault, error;
  };
  const Case cases[] = {
      {{"-p", "17", "loader.binary"}, "checksum-reply=ff", "Checksum failed after uploading ram memory program"},
      {{"-p", "17", "-e", "loader.binary"}, "program-reply=ff", "Propeller did not succeed in programming the eprom"},
      {{"-p", "17", "-e", "loader.binary"}, "verify-reply=ff", "EEprom programming did not verify correctly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Result r = run(c.args, true, {c.fault});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = screen_lines(r.err);
    ASSERT_EQ(lines.size(), 5u) << r.err;
    EXPECT_EQ(lines[2].rfind("loader.binary: 2048/2048 bytes 100% in ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], c.error);
    EXPECT_FALSE(has(r.err, "loaded")) << r.err;
    EXPECT_FALSE(has(r.err, "programmed and verified")) << r.err;
  }
}

TEST_F(Progress, NeverWiderThanTheTerminal) {
  // A paced load, so that the line is drawn many times over.
  for (int columns : {40, 80}) {
    SCOPED_TRACE(columns);
    sim::Run r;
    r.args = {"-p", "17", "-f", "0", "loader.binary", "prog.bin"};
    r.ports = {{17, {}}};
    r.cwd = dir.path();
    r.stderr_is_terminal = true;
    r.stderr_columns = columns;
    r.paced = true;
    sim::Result res = sim::run_kestrin(r);
    ASSERT_EQ(res.status, 0) << res.err;
    int drawn = 0;
    for (const std::string& piece : drawn_lines(res.err)) {
      if (!has(piece, " bytes")) continue;  // the program's other lines
      ++drawn;
      EXPECT_LT(piece.size(), static_cast<size_t>(columns)) << piece;
    }
    EXPECT_GE(drawn, 4) << res.err;
    std::vector<std::string> lines = screen_lines(res.err);
    auto final_line = [&](const std::string& tail) {
      for (const std::string& line : lines)
        if (has(line, tail)) return line;
      return "(missing) " + tail;
    };
    EXPECT_FALSE(has(final_line(": 2048/2048 bytes 100% loaded in "), "(missing)")) << res.err;
    EXPECT_FALSE(has(final_line(": 5000/5000 bytes 100% loaded in "), "(missing)")) << res.err;
  }
}

TEST_F(Progress, WithoutEscapesOnADumbTerminalOrOneOfUnknownWidth) {
  // Only the final line of each transfer, and not one control sequence.
  struct Case {
    const char* name;
    std::string term;
    int columns;
  };
  for (const Case& c : {Case{"TERM=dumb", "dumb", 80}, Case{"no width", "xterm", 0}}) {
    SCOPED_TRACE(c.name);
    sim::Run r;
    r.args = {"-p", "17", "-f", "0", "loader.binary", "prog.bin"};
    r.ports = {{17, {}}};
    r.cwd = dir.path();
    r.stderr_is_terminal = true;
    r.stderr_columns = c.columns;
    r.term = c.term;
    sim::Result res = sim::run_kestrin(r);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_FALSE(has(res.err, "\033")) << res.err;
    std::vector<std::string> lines = screen_lines(res.err);
    ASSERT_EQ(lines.size(), 6u) << res.err;
    EXPECT_EQ(lines[2].rfind("loader.binary: 2048/2048 bytes 100% loaded in ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Using port /dev/ttyUSB0 for subsequent uploads");
    EXPECT_EQ(lines[4].rfind("prog.bin: 5000/5000 bytes 100% loaded in ", 0), 0u) << lines[4];
    EXPECT_EQ(count_of(res.err, " bytes"), 2) << "drawn once each";
  }
}

TEST_F(Progress, InterruptedStartsALineOfItsOwn) {
  sim::Run r = paced_big_upload();
  r.interrupt = {SIGINT, [](const sim::Progress& p) { return p.chip.record().pages.size() >= 8; }};
  sim::Result res = sim::run_kestrin(r);
  ASSERT_EQ(res.status, 128 + SIGINT) << res.err;
  std::vector<std::string> lines = screen_lines(res.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Interrupted during the upload of big.bin, page at ", 0), 0u) << res.err;
  EXPECT_EQ(lines.back(), "");
}

TEST_F(Progress, FirstStageCountsWhatLeftThePortUntilTheChipReplies) {
  // A USB adapter's driver takes the whole load stream at once; the bytes
  // then take their line time. The line ends at the checksum reply, and a
  // stream has nothing to resend.
  dir.write("small.binary", sim::make_binary(1024));
  sim::Run r;
  r.args = {"-p", "17", "-b", "19200", "small.binary"};
  r.ports = {{17, {}}};
  r.cwd = dir.path();
  r.stderr_is_terminal = true;
  r.paced = true;
  r.tx_buffer = sim::kUsbDriverBuffer;
  sim::Result res = sim::run_kestrin(r);
  ASSERT_EQ(res.status, 0) << res.err;
  const sim::ChipRecord& chip = res.ports.at(17).chip;
  ASSERT_FALSE(chip.replies.empty());
  const size_t kHandshakeBytes = 251 + 4;  // the handshake, and a clock byte for each version pair
  ASSERT_GT(chip.received.size(), kHandshakeBytes);
  const double at_chip_s = static_cast<double>(chip.replies[0].t_ns - chip.received[kHandshakeBytes].t_ns) / kSecond;
  ASSERT_GT(at_chip_s, 1.0) << "the stream's line time at 19200";

  std::string final_line;
  for (const std::string& line : screen_lines(res.err))
    if (line.rfind("small.binary: 1024/1024 bytes 100% loaded in ", 0) == 0) final_line = line;
  ASSERT_FALSE(final_line.empty()) << res.err;
  double shown_s = std::stod(final_line.substr(std::string("small.binary: 1024/1024 bytes 100% loaded in ").size()));
  EXPECT_GE(shown_s, at_chip_s - 0.15) << final_line;
  EXPECT_FALSE(has(final_line, "resent")) << final_line;
  // The line moved with the bytes on the line: it was drawn at less than
  // 100% more than once.
  int partial = 0;
  for (const std::string& piece : drawn_lines(res.err))
    if (has(piece, "small.binary: ") && !has(piece, "100%")) ++partial;
  EXPECT_GE(partial, 3) << res.err;
}

TEST_F(Progress, AtMostTenUpdatesASecond) {
  sim::Result res = sim::run_kestrin(paced_big_upload());
  ASSERT_EQ(res.status, 0) << res.err;
  const double seconds = static_cast<double>(res.end_ns - res.start_ns) / kSecond;
  const int draws = count_of(res.err, "\033[K");
  EXPECT_GE(draws, 10) << "the line moves during the upload";
  EXPECT_LE(draws, 2 + static_cast<int>(seconds * 10) + 1) << seconds << " s";
  EXPECT_TRUE(has(res.err, "big.bin: 32768/32768 bytes 100% loaded in ")) << res.err;
}

}  // namespace
