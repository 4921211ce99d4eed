// Several processors in one run, end to end: --cpu among the file names
// sends each follow-on file to its own cpu, through one port and one loader,
// and the run ends with a summary line per file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

// Nanoseconds in a millisecond: the simulated chip stamps frames in ns (t_ns), so the gap asked
// for with -f 100 is checked as 100 * kMs.
constexpr int64_t kMs = 1000000;

// Two forms of the first-upload line: this one is expected after a first-stage load that found the
// chip, kUsb0First under -x, where nothing is reset.
const std::string kFoundUsb0First = "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n";
const std::string kUsb0First = "Using port /dev/ttyUSB0 for first upload\n";
const std::string kSubsequentUsb0 = "Using port /dev/ttyUSB0 for subsequent uploads\n";
const std::string kSubsequentUsb1 = "Using port /dev/ttyUSB1 for subsequent uploads\n";
const std::string kCpuRange = "Error: cpu must be in the range 1 to 255\n";

// Zero times gives an empty string, so a count worked out as "files minus one" needs no special
// case.
std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Standard error from port selection's report on.
std::string from_selection(const std::string& err) {
  // Whatever comes before the first "Using ", such as the probing lines, is cut off, so the tests
  // compare only what follows. If no port was selected the whole text is kept behind a marker, so
  // the comparison fails and shows what was said instead.
  const size_t at = err.find("Using ");
  return at == std::string::npos ? "(no port selected)\n" + err : err.substr(at);
}

// The summary's times vary from run to run: each ", 0.16 s" at a line's end
// becomes ", T s".
std::string without_times(const std::string& err) {
  // Works line by line and rewrites a line only if its tail has exactly the form of a time. Other
  // lines, the failure lines among them, pass through unchanged, so the result can be compared
  // with the expected text as a whole.
  std::string out;
  size_t line_start = 0;
  while (line_start < err.size()) {
    size_t end = err.find('\n', line_start);
    std::string line = err.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
    const size_t comma = line.rfind(", ");
    // The length check leaves at least three characters between ", " and " s", which keeps the
    // subtraction in the next line from wrapping around. In ", 0.16 s" the number is "0.16".
    if (comma != std::string::npos && line.size() > comma + 6 && line.compare(line.size() - 2, 2, " s") == 0) {
      const std::string number = line.substr(comma + 2, line.size() - 2 - (comma + 2));
      // Digits must stand before the point and exactly two characters after it: "0.16" has its
      // point at 1 and size 4 = 1 + 3. A time printed with other decimals is left as it is and
      // makes the comparison fail.
      const size_t dot = number.find('.');
      if (dot != std::string::npos && dot > 0 && number.size() == dot + 3 &&
          number.find_first_not_of("0123456789.") == std::string::npos)
        line = line.substr(0, comma) + ", T s";
    }
    out += line;
    // A last line without a newline ends the loop here, so that no newline is added that the
    // program did not print.
    if (end == std::string::npos) break;
    out += '\n';
    line_start = end + 1;
  }
  return out;
}

// The summary line as it reads after without_times, hence the fixed "T s"; compare it only with
// text that went through that function. A page sent again counts in resent, not in pages: 600
// bytes with one page repeated is "2 pages, 1 resent".
std::string ok_line(int cpu, const std::string& name, size_t bytes, int pages, int resent = 0) {
  return "cpu " + std::to_string(cpu) + ": " + name + ": ok, " + std::to_string(bytes) + " bytes in " +
         std::to_string(pages) + " pages, " + std::to_string(resent) + " resent, T s\n";
}

// XOR over the bytes of one 512-byte page, counted from 0. A short last page stops at the end of
// the data: with 600 bytes, page 1 covers bytes 512 to 599. A page wholly past the end gives 0.
uint8_t lrc_of(const Bytes& bytes, size_t page) {
  uint8_t lrc = 0;
  for (size_t i = page * 512; i < (page + 1) * 512 && i < bytes.size(); ++i) lrc ^= bytes[i];
  return lrc;
}

std::string incorrect_lrc(unsigned offset, unsigned expected, unsigned received) {
  // With byte-sized LRC values the line is 72 characters long, so it fits the buffer uncut.
  char line[100];
  snprintf(line, sizeof line, "Warning: incorrect LRC for addr %08x - expected 0x%02x, received 0x%02x\n", offset,
           expected, received);
  return line;
}

// Carries no time, so it reads the same before and after without_times. The reason is worded apart
// from the "Error:" line that the same failure prints during the run.
std::string failed_line(int cpu, const std::string& name, const std::string& why) {
  return "cpu " + std::to_string(cpu) + ": " + name + ": failed, " + why + "\n";
}

// What one file brought to the loader: the cpu its sync selected and the data.
struct Delivered {
  // The cpu number expected in the sync, whether it came from --cpu, from -c or from the default
  // of 1.
  int cpu;
  Bytes data;
};

// Checks the files in the order they were sent: cpu, contents and end-of-file frame, then that
// every page frame got an answer. Not for runs with a processor that stays silent, as its pages go
// unanswered.
void expect_delivered(const sim::ChipRecord& chip, const std::vector<Delivered>& files) {
  // Keeps the loop below from indexing past the shorter list. A fatal failure here leaves only
  // this helper; the calling test goes on.
  ASSERT_EQ(chip.files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_EQ(chip.files[i].cpu, files[i].cpu);
    // The loader stores whole pages, so the file's bytes are compared in their padded form: 513
    // bytes arrive as 1024, although the summary reports 513.
    EXPECT_EQ(chip.files[i].data, sim::stored_pages(files[i].data));
    EXPECT_TRUE(chip.files[i].ended);
  }
  for (const sim::ChipRecord::PageFrame& page : chip.pages) EXPECT_TRUE(page.answered) << page.cpu;
}

// Each test gets its own fixture, with the four page files and a first-stage image already written
// to the directory. kestrin runs with that directory as its working directory, so tests pass bare
// file names, and a test can add files of its own through dir.
class MultiCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("loader.binary", sim::make_binary(256));
    dir.write("x.bin", x);
    dir.write("a.bin", a);
    dir.write("b.bin", b);
    dir.write("c.bin", c);
  }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports) {
    sim::Run r;
    r.args = args;
    r.ports = ports;
    r.cwd = dir.path();
    return sim::run_kestrin(r);
  }

  // The sizes sit around the page boundary: 600 bytes and 513 take two pages, 512 fills exactly
  // one and 40 only part of one. The expected summary lines repeat these sizes and page counts, so
  // change both together.
  const Bytes x = sim::make_page_file(600, 1), a = sim::make_page_file(513, 2), b = sim::make_page_file(512, 3), c = sim::make_page_file(40, 4);
  sim::TempDir dir;
};

// ----------------------------------------------------- one run, several cpus

TEST_F(MultiCpu, ThreeCpusInOneRunWithASingleReset) {
  // The first answer of the loader is wrong, so x.bin's first page goes twice.
  sim::Result r = run({"-p", "17", "-f", "100", "loader.binary", "x.bin", "--cpu", "2", "a.bin", "--cpu=3", "b.bin",
                       "c.bin"},
                      {{17, {"also-cpu=2", "also-cpu=3", "lrc-wrong=1"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  // One open and one close for the whole run: changing the cpu must neither reopen the port nor,
  // as the single reset below shows, restart the chip.
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(port.restored);
  const sim::ChipRecord& chip = port.chip;
  EXPECT_EQ(chip.resets.size(), 1u);
  EXPECT_EQ(chip.checksum, 0);
  EXPECT_EQ(chip.loader_starts.size(), 1u) << "one loader serves every cpu";
  // x.bin is expected once even though its first page was sent twice, and c.bin goes to cpu 3
  // because a --cpu holds until the next one.
  expect_delivered(chip, {{1, x}, {2, a}, {3, b}, {3, c}});
  for (const sim::ChipRecord::PageFrame& page : chip.pages)
    EXPECT_EQ(page.cpu, chip.files[page.file_index].cpu) << "every frame carries its file's cpu";
  ASSERT_EQ(chip.syncs.size(), 4u) << "a fresh sync pair for each file";
  // Starts at 1 since no end-of-file frame comes before the first sync. The gap is measured from
  // the end of file i - 1 to the sync of file i.
  for (size_t i = 1; i < chip.syncs.size(); ++i)
    EXPECT_GE(chip.syncs[i] - chip.eof_frames[i - 1].t_ns, 100 * kMs) << "-f between files";

  // The "subsequent uploads" line is printed ahead of every follow-on file. The first stands
  // before x.bin, whose LRC warning comes next, and the other three belong to a.bin, b.bin and
  // c.bin. The wrong answer differs from the right LRC in its lowest bit.
  EXPECT_EQ(without_times(from_selection(r.err)),
            kFoundUsb0First + kSubsequentUsb0 + incorrect_lrc(0, lrc_of(x, 0), lrc_of(x, 0) ^ 1) +
                repeat(kSubsequentUsb0, 3) + ok_line(1, "x.bin", 600, 2, 1) + ok_line(2, "a.bin", 513, 2) +
                ok_line(3, "b.bin", 512, 1) + ok_line(3, "c.bin", 40, 1));
}

TEST_F(MultiCpu, FilesBeforeTheFirstCpuSwitchGoToTheDashCCpu) {
  struct CpuCase {
    const char* name;
    Args args;
    Faults chip;
    // Where x.bin must arrive; a.bin goes to cpu 2 in every case.
    int first_cpu;
  };
  // The third case shows that -c counts wherever it stands, so the cpu of the earlier files cannot
  // be settled until the whole line has been read. In the last case --cpu comes before the ROM
  // image: that image is still loaded by the boot ROM, and the switch takes effect for x.bin and
  // a.bin.
  const CpuCase cases[] = {
      {"default cpu 1", {"loader.binary", "x.bin", "--cpu", "2", "a.bin"}, {"also-cpu=2"}, 1},
      {"-c before", {"-c", "5", "loader.binary", "x.bin", "--cpu", "2", "a.bin"}, {"cpu=5", "also-cpu=2"}, 5},
      {"-c after the files", {"loader.binary", "x.bin", "--cpu", "2", "a.bin", "-c", "5"}, {"cpu=5", "also-cpu=2"},
       5},
      {"--cpu before the ROM image", {"--cpu", "2", "loader.binary", "x.bin", "a.bin"}, {"also-cpu=2"}, 2},
  };
  for (const CpuCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    Args args = {"-p", "17", "-f", "0"};
    args.insert(args.end(), cc.args.begin(), cc.args.end());
    sim::Result r = run(args, {{17, cc.chip}});
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.checksum, 0) << "the first file is still the ROM image";
    expect_delivered(chip, {{cc.first_cpu, x}, {2, a}});
    EXPECT_EQ(without_times(from_selection(r.err)),
              kFoundUsb0First + repeat(kSubsequentUsb0, 2) + ok_line(cc.first_cpu, "x.bin", 600, 2) +
                  ok_line(2, "a.bin", 513, 2));
  }
}

TEST_F(MultiCpu, CpuNumbersAtBothEndsOfTheRange) {
  // -f 100: the loader takes FF FF as a sync only once the ROM's poll bytes
  // have died away.
  sim::Result r = run({"-p", "17", "-f", "100", "-c", "7", "loader.binary", "--cpu=255", "x.bin", "--cpu=1", "a.bin"},
                      {{17, {"cpu=255", "also-cpu=1"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The -c 7 on the line reaches no file, because a --cpu stands before each of the follow-on
  // files.
  expect_delivered(r.ports.at(17).chip, {{255, x}, {1, a}});
  // No stray bytes: the loader must not have taken anything on the line for something other than a
  // frame or a sync.
  EXPECT_TRUE(r.ports.at(17).chip.garbage.empty());
}

// ---------------------------------------------------------- how many files

TEST_F(MultiCpu, SixFollowOnFiles) {
  std::vector<Delivered> files;
  Args args = {"-p", "17", "-f", "0", "loader.binary"};
  std::string summary;
  for (int i = 0; i < 6; ++i) {
    const int cpu = 2 + i / 2;  // two files each for cpus 2, 3 and 4
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Sizes run from 100 to 1600 bytes in steps of 300, which makes 1, 1, 2, 2, 3 and 4 pages.
    const Bytes bytes = sim::make_page_file(100 + 300 * static_cast<size_t>(i), static_cast<uint8_t>(10 + i));
    dir.write(name, bytes);
    // Only the even files bring a switch; the odd ones must inherit the cpu of the file before
    // them.
    if (i % 2 == 0) args.push_back("--cpu=" + std::to_string(cpu));
    args.push_back(name);
    files.push_back({cpu, bytes});
    summary += ok_line(cpu, name, bytes.size(), static_cast<int>(sim::stored_pages(bytes).size() / 512));
  }
  sim::Result r = run(args, {{17, {"also-cpu=2", "also-cpu=3", "also-cpu=4"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_delivered(r.ports.at(17).chip, files);
  EXPECT_EQ(r.ports.at(17).chip.resets.size(), 1u);
  EXPECT_EQ(without_times(from_selection(r.err)), kFoundUsb0First + repeat(kSubsequentUsb0, 6) + summary);
}

// 64 follow-on files, with or without -x; the 65th is refused with the
// line that has always refused a file too many, and the run, which loaded
// less than the line asked for, ends with status 1.
TEST_F(MultiCpu, SixtyFourFollowOnFilesAtMost) {
  for (bool xmm : {false, true}) {
    SCOPED_TRACE(xmm ? "-x" : "first-stage load");
    Args args = {"-p", "17", "-f", "0"};
    if (xmm) args.insert(args.begin(), "-x");
    // Under -x no ROM image is given, so the 65 files below are all follow-on files in both rounds
    // and the limit is tested with the same count.
    if (!xmm) args.push_back("loader.binary");
    args.push_back("--cpu=9");
    // One more than the limit: e0.bin to e63.bin are sent and e64.bin is refused.
    for (int i = 0; i < 65; ++i) {
      const std::string name = "e" + std::to_string(i) + ".bin";
      dir.write(name, Bytes{});  // empty: a sync pair and an end-of-file frame each
      args.push_back(name);
    }
    sim::Result r = run(args, {{17, xmm ? Faults{"loader-running", "cpu=9"} : Faults{"cpu=9"}}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\ntoo many files specified - file e64.bin will be ignored\n"), std::string::npos) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    ASSERT_EQ(chip.files.size(), 64u);
    for (const auto& file : chip.files) EXPECT_TRUE(file.ended && file.cpu == 9 && file.data.empty());
    EXPECT_NE(r.err.find("cpu 9: e63.bin: ok, 0 bytes in 0 pages"), std::string::npos);
    // The colon and space matter: the refusal line also names e64.bin, but goes on with "will be
    // ignored".
    EXPECT_EQ(r.err.find("e64.bin: "), std::string::npos) << "no summary line for the file left out";
  }
}

// Without --cpu the limit stays three files, with its line (and status 1
// after the loads), also when the files are given in the order that --cpu
// takes.
TEST_F(MultiCpu, WithoutCpuTheThreeFileLimitStays) {
  struct LimitCase {
    Args args;
    Faults chip;
    std::string start;  // standard error up to port selection's report
    std::vector<Delivered> files;
  };
  // The limit counts every file on the line. With a ROM image that leaves two follow-on files,
  // under -x all three are follow-on files, and the fourth is refused either way.
  const LimitCase cases[] = {
      {{"-p", "17", "-f", "0", "loader.binary", "x.bin", "a.bin", "b.bin"},
       {},
       "\ntoo many files specified - file b.bin will be ignored\n",
       {{1, x}, {1, a}}},
      {{"-x", "-p", "17", "-f", "0", "x.bin", "a.bin", "b.bin", "c.bin"},
       {"loader-running"},
       "xmm only mode (boot loader already loaded)\n\ntoo many files specified - file c.bin will be ignored\n",
       {{1, x}, {1, a}, {1, b}}},
  };
  for (const LimitCase& lc : cases) {
    SCOPED_TRACE(lc.args[0]);
    sim::Result r = run(lc.args, {{17, lc.chip}});
    EXPECT_EQ(r.status, 1) << r.err;
    // Only the head of standard error is compared, as the refusal must come before the port is
    // selected; what follows is port selection's and the loads' own output.
    EXPECT_EQ(r.err.substr(0, lc.start.size()), lc.start);
    expect_delivered(r.ports.at(17).chip, lc.files);
    EXPECT_EQ(r.err.find("cpu 1:"), std::string::npos) << "no summary without --cpu";
  }

  // After -- "--cpu" is a file name like any other.
  {
    // Since "--cpu" is no switch here, the limit of three holds, and both it and the "2" are
    // refused as the fourth and fifth file.
    sim::Result r = run({"-p", "17", "-f", "0", "loader.binary", "x.bin", "a.bin", "--", "--cpu", "2"}, {{17, {}}});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string ignored = "\ntoo many files specified - file --cpu will be ignored\n"
                                "\ntoo many files specified - file 2 will be ignored\n";
    EXPECT_EQ(r.err.substr(0, ignored.size()), ignored);
    expect_delivered(r.ports.at(17).chip, {{1, x}, {1, a}});
  }

  // --cpu anywhere on the line lifts the limit, for the files before it too.
  sim::Result r = run({"-p", "17", "-f", "0", "loader.binary", "x.bin", "a.bin", "b.bin", "--cpu", "2", "c.bin"},
                      {{17, {"also-cpu=2"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("too many"), std::string::npos) << r.err;
  expect_delivered(r.ports.at(17).chip, {{1, x}, {1, a}, {1, b}, {2, c}});
}

// ------------------------------------------------------------------ failures

TEST_F(MultiCpu, FailureOnOneCpuLeavesTheOthersDelivered) {
  // In each case the middle one of three files fails, so the files on either side show that the
  // run goes on and that the cpu switch after the failure still works.
  struct FailCase {
    const char* name;
    Args files;  // after loader.binary
    Faults chip;
    std::string error;  // kestrin's lines for the failed file
    std::string summary_line;
  };
  const FailCase cases[] = {
      {"file missing",
       {"--cpu", "2", "a.bin", "--cpu", "3", "missing", "--cpu", "4", "c.bin"},
       {"also-cpu=2", "also-cpu=3", "also-cpu=4"},
       "Error: Unable to open file missing.binary\n",
       failed_line(3, "missing", "unable to open file missing.binary")},
      {"processor that never answers",
       {"--cpu", "2", "a.bin", "--cpu", "3", "b.bin", "--cpu", "4", "c.bin"},
       {"also-cpu=2", "also-cpu=4"},
       repeat("Warning: no sync received for addr 00000000\n", 5) + "Error: too many retries for addr 00000000\n" +
           no_loader_hint(),
       failed_line(3, "b.bin", "too many retries for addr 00000000")},
      {"file too large for the page loader",
       {"--cpu", "2", "a.bin", "--cpu", "3", "huge.bin", "--cpu", "4", "c.bin"},
       {"also-cpu=2", "also-cpu=3", "also-cpu=4"},
       "Error: huge.bin is larger than 16777216 bytes - too large for the page loader\n",
       failed_line(3, "huge.bin", "larger than 16777216 bytes")},
      {"file that cannot be read",
       {"--cpu", "2", "a.bin", "--cpu", "3", "folder.bin", "--cpu", "4", "c.bin"},
       {"also-cpu=2", "also-cpu=3", "also-cpu=4"},
       "Error: cannot read folder.bin: Is a directory\n",
       failed_line(3, "folder.bin", "cannot read: Is a directory")},
  };
  dir.write("huge.bin", Bytes{});
  // One byte over the limit: 16 << 20 is 16777216. truncate extends the empty file without writing
  // the data, so this costs next to no time or disk space.
  ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), (16 << 20) + 1), 0);
  ASSERT_EQ(mkdir(dir.file("folder.bin").c_str(), 0700), 0);
  for (const FailCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    Args args = {"-p", "17", "-f", "0", "-t", "100", "-n", "0", "loader.binary"};
    args.insert(args.end(), fc.files.begin(), fc.files.end());
    sim::Result r = run(args, {{17, fc.chip}});
    EXPECT_EQ(r.status, 1) << "a failed file fails the run";
    // The failed file gets its "subsequent uploads" line too, so its error stands between the
    // second and the third of them. The summary at the end keeps the order of the command line,
    // with the failure in the middle.
    EXPECT_EQ(without_times(from_selection(r.err)),
              kFoundUsb0First + repeat(kSubsequentUsb0, 2) + fc.error + kSubsequentUsb0 + ok_line(2, "a.bin", 513, 2) +
                  fc.summary_line + ok_line(4, "c.bin", 40, 1));
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    // Only files closed by an end-of-file frame count as delivered, so anything the failed file
    // may have left in the record does not upset the count. The pointers refer into r, which must
    // outlive them.
    std::vector<const sim::ChipRecord::LoadedFile*> ended;
    for (const auto& file : chip.files)
      if (file.ended) ended.push_back(&file);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0]->cpu, 2);
    EXPECT_EQ(ended[0]->data, sim::stored_pages(a));
    EXPECT_EQ(ended[1]->cpu, 4);
    EXPECT_EQ(ended[1]->data, sim::stored_pages(c));
  }
}

TEST_F(MultiCpu, CpuOutOfRangeStopsTheRunBeforeAnythingIsSent) {
  struct RangeCase {
    Args cpu_args;
    std::string err;
  };
  // A value that is a number but does not fit gets the range message, even one too large for 32
  // bits; text that is not wholly a number is quoted back, the empty value included.
  const RangeCase cases[] = {
      {{"--cpu=0"}, kCpuRange},
      {{"--cpu=256"}, kCpuRange},
      {{"--cpu", "0"}, kCpuRange},
      {{"--cpu", "256"}, kCpuRange},
      {{"--cpu=99999999999"}, kCpuRange},
      {{"--cpu=-2"}, kCpuRange},
      {{"--cpu=2x"}, "Error: --cpu: '2x' is not a number\n"},
      {{"--cpu="}, "Error: --cpu: '' is not a number\n"},
      {{"--cpu", ""}, "Error: --cpu: '' is not a number\n"},
      {{"--cpu", "+2x"}, "Error: --cpu: '+2x' is not a number\n"},
      {{"--cpu"}, "Option --cpu requires a parameter\n"},
  };
  for (const RangeCase& rc : cases) {
    Args args = {"-p", "17", "loader.binary", "x.bin"};
    args.insert(args.end(), rc.cpu_args.begin(), rc.cpu_args.end());
    // A lone --cpu has to stay last on the line, or it would take a.bin as its value and the
    // "requires a parameter" case would not be reached.
    if (rc.cpu_args.size() > 1 || rc.cpu_args[0] != "--cpu") args.push_back("a.bin");
    SCOPED_TRACE(args.back());
    sim::Result r = run(args, {{17, {}}});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so the run must stop at the bad switch without
    // printing anything else.
    EXPECT_EQ(r.err, rc.err);
    EXPECT_EQ(r.ports.at(17).opens, 0) << "no port opened, nothing sent";
  }
}

// -------------------------------------------------------- -x and -s with it

TEST_F(MultiCpu, XmmSendsTheFirstFileToItsCpuToo) {
  struct XmmCase {
    Args files;
    std::vector<Delivered> delivered;
    std::string summary;
  };
  // In the second case x.bin stands before any --cpu and so goes to the default cpu 1, as it would
  // after a ROM image.
  const XmmCase cases[] = {
      {{"--cpu", "2", "x.bin", "a.bin", "--cpu", "3", "b.bin"},
       {{2, x}, {2, a}, {3, b}},
       ok_line(2, "x.bin", 600, 2) + ok_line(2, "a.bin", 513, 2) + ok_line(3, "b.bin", 512, 1)},
      {{"x.bin", "--cpu", "3", "b.bin"}, {{1, x}, {3, b}}, ok_line(1, "x.bin", 600, 2) + ok_line(3, "b.bin", 512, 1)},
  };
  for (const XmmCase& xc : cases) {
    SCOPED_TRACE(xc.files[0]);
    Args args = {"-x", "-p", "17", "-f", "0"};
    args.insert(args.end(), xc.files.begin(), xc.files.end());
    sim::Result r = run(args, {{17, {"loader-running", "also-cpu=2", "also-cpu=3"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_TRUE(chip.resets.empty()) << "-x: no reset";
    expect_delivered(chip, xc.delivered);
    // The first file is covered by the "first upload" line, so three files give two "subsequent
    // uploads" lines and two files give one.
    EXPECT_EQ(without_times(from_selection(r.err)),
              kUsb0First + repeat(kSubsequentUsb0, static_cast<int>(xc.delivered.size()) - 1) + xc.summary);
  }
}

// -s switches the port once, before the second file, as without --cpu.
TEST_F(MultiCpu, SecondPortTakesTheFilesFromTheSecondOn) {
  const Faults cpus = {"loader-running", "also-cpu=2", "also-cpu=3"};
  sim::Result r = run({"-p", "17", "-s", "18", "-f", "0", "loader.binary", "--cpu", "2", "a.bin", "--cpu", "3", "b.bin"},
                      {{17, {}}, {18, cpus}});
  EXPECT_EQ(r.status, 0) << r.err;
  // One "subsequent uploads" line for two files: with a second port it is printed at the switch,
  // not ahead of each file as on a single port.
  EXPECT_EQ(without_times(from_selection(r.err)),
            kFoundUsb0First + kSubsequentUsb1 + ok_line(2, "a.bin", 513, 2) + ok_line(3, "b.bin", 512, 1));
  EXPECT_EQ(r.ports.at(17).chip.checksum, 0);
  // The first port's chip got the ROM image and nothing else; a sync here would mean that a file
  // went out before the switch.
  EXPECT_TRUE(r.ports.at(17).chip.syncs.empty());
  EXPECT_EQ(r.ports.at(18).opens, 1);
  expect_delivered(r.ports.at(18).chip, {{2, a}, {3, b}});

  // With -x the first file goes to the selected port, the rest to the second.
  r = run({"-x", "-p", "17", "-s", "18", "-f", "0", "--cpu=2", "a.bin", "--cpu=3", "b.bin", "c.bin"},
          {{17, cpus}, {18, cpus}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_times(from_selection(r.err)), kUsb0First + kSubsequentUsb1 + ok_line(2, "a.bin", 513, 2) +
                                                      ok_line(3, "b.bin", 512, 1) + ok_line(3, "c.bin", 40, 1));
  // Both chips have the loader running for the same cpus, so a file sent to the wrong port would
  // be accepted there and show up in these two checks.
  expect_delivered(r.ports.at(17).chip, {{2, a}});
  expect_delivered(r.ports.at(18).chip, {{3, b}, {3, c}});
}

TEST_F(MultiCpu, SecondPortThatCannotBeOpenedIsInTheSummary) {
  // Port 19 is not among the simulated ports, so opening it fails after the ROM image has been
  // loaded through port 17.
  sim::Result r = run({"-p", "17", "-s", "19", "-f", "0", "loader.binary", "--cpu", "2", "a.bin", "b.bin"}, {{17, {}}});
  EXPECT_EQ(r.status, 1);
  // The error is printed once, but each file that was not sent has its own summary line. These
  // lines hold no times, so without_times is not needed.
  EXPECT_EQ(from_selection(r.err), kFoundUsb0First + "Error: cannot open second port\n" +
                                       failed_line(2, "a.bin", "not sent, cannot open second port") +
                                       failed_line(2, "b.bin", "not sent, cannot open second port"));
  EXPECT_TRUE(r.ports.at(17).chip.syncs.empty());
}

// -v confirms each --cpu as it is met; -d traces it like any switch.
TEST_F(MultiCpu, VerboseAndDiagnosticLines) {
  sim::Result r = run({"-v", "-x", "-p", "17", "-f", "0", "--cpu", "2", "x.bin"}, {{17, {"loader-running", "cpu=2"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("files that follow go to cpu 2\n"), std::string::npos) << r.err;

  r = run({"-d", "-p", "17", "--cpu=300", "x.bin"}, {{17, {}}});
  EXPECT_EQ(r.status, 1);
  // The trace lines come before the range error, so under -d the refused switch can still be seen
  // in the output.
  EXPECT_NE(r.err.find("arg: --cpu=300\nswitch: --cpu=300\n" + kCpuRange), std::string::npos) << r.err;
}

}  // namespace
