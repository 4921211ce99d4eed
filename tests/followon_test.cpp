// Follow-on uploads end to end: the real kestrin against simulated chips
// whose second-stage loader keeps every page it receives.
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

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

// Each test writes input files into its own temporary directory, runs the program against
// simulated ports, then checks exit status, standard error and what each chip recorded. Expected
// messages are put together from the shared line constants and mostly compared whole once
// from_selection has cut off the start, so an extra, lost or reordered line fails. Expected bytes
// come from the generators that filled the files, passed through sim::stored_pages where a file
// may not fill whole 512-byte pages. Event times are in nanoseconds, and kMs turns milliseconds
// into that unit.
constexpr int64_t kMs = 1000000;
const std::vector<std::string> kLoaderRunning = {"loader-running"};

// XORs the bytes together, so 0x12 and 0x34 give 0x26 and an empty range gives 0. A range that
// runs past the end is cut short there rather than read out of bounds.
uint8_t lrc_of(const Bytes& bytes, size_t from, size_t count) {
  uint8_t lrc = 0;
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) lrc ^= bytes[i];
  return lrc;
}

int count_of(const std::string& text, const std::string& piece) {
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Standard error from port selection's report on: what comes before it
// (the -x notice, the probing line) belongs to other parts of the run.
std::string from_selection(const std::string& err) {
  const size_t at = err.find("Using ");
  // Without the marker the whole text comes back under an extra first line. No expected string
  // holds that line, so the comparison fails and prints all of standard error.
  return at == std::string::npos ? "(no port selected)\n" + err : err.substr(at);
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string incorrect_lrc(unsigned offset, unsigned expected, unsigned received) {
  // With byte-sized LRC values the line is 72 characters plus the terminator, so it fits without
  // being cut.
  char line[100];
  snprintf(line, sizeof line, "Warning: incorrect LRC for addr %08x - expected 0x%02x, received 0x%02x\n", offset,
           expected, received);
  return line;
}

// A run that loads the first stage names the chip version in its selection line, while a -x run
// names just the port. In these tests port 17 appears as /dev/ttyUSB0 and port 18 as /dev/ttyUSB1.
const std::string kFoundUsb0First = "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n";
const std::string kUsb0First = "Using port /dev/ttyUSB0 for first upload\n";
const std::string kSubsequentUsb0 = "Using port /dev/ttyUSB0 for subsequent uploads\n";
const std::string kSubsequentUsb1 = "Using port /dev/ttyUSB1 for subsequent uploads\n";
const std::string kPrompt = "\nWaiting before loading next file - press ENTER to proceed ...\n";

// Time of the first event of a kind on a port.
int64_t event_time(const sim::PortResult& port, int kind) {
  // Returns the earliest recorded match, or -1 if the port has no event of that kind.
  for (const sim::PortEvent& e : port.events)
    if (e.kind == kind) return e.t_ns;
  return -1;
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another. Cases looped over inside a single test do share the directory.
class FollowOn : public ::testing::Test {
 protected:
  // Supplies the first-stage program for runs without -x. Runs with -x do not name it, because
  // their chip starts with the loader already running.
  void SetUp() override { dir.write("loader.binary", sim::make_binary(256)); }

  // Runs kestrin in the fixture directory.
  sim::Result run(const std::vector<std::string>& args, const std::vector<sim::Port>& ports,
                  const std::string& stdin_text = "") {
    sim::Run r;
    r.args = args;
    r.ports = ports;
    // Running inside the temporary directory lets the tests pass bare file names, which then also
    // appear bare in the expected messages.
    r.cwd = dir.path();
    r.stdin_text = stdin_text;
    return sim::run_kestrin(r);
  }

  sim::TempDir dir;
};

// ------------------------------------------------------ one follow-on file

TEST_F(FollowOn, FilesArriveWholeAfterTheFirstStageLoad) {
  struct FileCase {
    const char* name;
    Bytes bytes;
  };
  // The sizes sit on page boundaries: nothing, exactly one page, and one byte beyond a page. The
  // page of FF bytes has an LRC of 0, since an even number of equal bytes cancels out under XOR.
  const FileCase cases[] = {
      {"empty", {}},
      {"512 bytes", sim::make_page_file(512)},
      {"513 bytes", sim::make_page_file(513)},
      {"a page full of FF", Bytes(512, 0xFF)},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("prog.bin", c.bytes);
    // The empty fault list gives a chip without a running loader, so loader.binary has to go
    // through the first stage before prog.bin can be sent. -f 0 removes the pause between the two.
    sim::Result r = run({"-p", "17", "-f", "0", "loader.binary", "prog.bin"}, {{17, {}}});
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.checksum, 0) << "the first stage loaded";
    EXPECT_EQ(chip.file(), sim::stored_pages(c.bytes));
    // The chip records repeated frames as well, so this count catches a needless resend that the
    // comparison of file contents could miss.
    EXPECT_EQ(chip.pages.size(), sim::stored_pages(c.bytes).size() / 512) << "one send per page";
    EXPECT_EQ(chip.syncs.size(), 1u);
    EXPECT_EQ(chip.eof_frames.size(), 1u);
    EXPECT_EQ(from_selection(r.err), kFoundUsb0First + kSubsequentUsb0);
    EXPECT_EQ(r.ports.at(17).closes, 1) << "the port is closed after the last file";
    EXPECT_TRUE(r.ports.at(17).restored);
  }
}

TEST_F(FollowOn, Cpu255) {
  // 700 bytes make one full page and a part of a second, so the CPU number is checked on two page
  // frames as well as on the end frame.
  const Bytes bytes = sim::make_page_file(700);
  dir.write("prog.bin", bytes);
  // A short pause: the loader takes FF FF as a sync only once the ROM's
  // poll bytes have died away.
  sim::Result r = run({"-p", "17", "-f", "100", "-c", "255", "loader.binary", "prog.bin"}, {{17, {"cpu=255"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  EXPECT_EQ(chip.file(), sim::stored_pages(bytes));
  ASSERT_EQ(chip.pages.size(), 2u);
  EXPECT_EQ(chip.pages[0].cpu, 255);
  EXPECT_EQ(chip.pages[1].cpu, 255);
  ASSERT_EQ(chip.eof_frames.size(), 1u);
  EXPECT_EQ(chip.eof_frames[0].cpu, 255);
  EXPECT_TRUE(chip.garbage.empty());
}

TEST_F(FollowOn, VerboseNamesTheFileAsGivenAndLoadsItsPreparedName) {
  // The file on disk has an extension that the command line leaves out, which makes the two names
  // in the messages differ.
  dir.write("prog.binary", sim::make_page_file(1024));
  sim::Result r = run({"-v", "-x", "-p", "17", "-f", "0", "prog"}, {{17, kLoaderRunning}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The adjacent literals join into one string, so these lines must follow each other directly.
  // The two dots match the two 512-byte pages of the file.
  EXPECT_TRUE(has(r.err, "Using port /dev/ttyUSB0 for upload\n"
                         "Uploading Orvane binary file prog\n"
                         "Loading Propeller binary prog.binary\n"
                         "..\n"))
      << r.err;
  EXPECT_FALSE(has(r.err, "subsequent")) << "the first file of a -x run goes where selection said";
  EXPECT_EQ(r.ports.at(17).chip.file(), sim::make_page_file(1024));
}

// ------------------------------------------------------------ loader faults

TEST_F(FollowOn, LoaderThatNeverAnswers) {
  // Two pages are needed here: with just one, the test could not show that giving up on page 0
  // also keeps page 1 from being sent.
  dir.write("prog.bin", sim::make_page_file(1024));
  // -t 100: each read waits a tenth of a second; -n 20 between sync attempts.
  sim::Result r = run({"-x", "-p", "17", "-f", "0", "-t", "100", "-n", "20", "prog.bin"},
                      {{17, {"loader-running", "loader-silent"}}});
  EXPECT_EQ(r.status, 1);
  std::string expected = "Using port /dev/ttyUSB0 for upload\n";
  // A send yields one warning however many reads timed out within it, so five sends give five
  // lines and not thirty.
  for (int send = 0; send < 5; ++send) expected += "Warning: no sync received for addr 00000000\n";
  expected += "Error: too many retries for addr 00000000\n" + no_loader_hint();
  EXPECT_EQ(from_selection(r.err), expected);

  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.pages.size(), 5u) << "page 0 five times, never page 1";
  for (const auto& page : chip.pages) EXPECT_EQ(page.offset, 0u);
  EXPECT_TRUE(chip.eof_frames.empty());

  // Per send: 25 ms, then six reads of 100 ms with five sleeps of 20 ms.
  const int64_t per_send = (25 + 6 * 100 + 5 * 20) * kMs;
  for (size_t i = 1; i < chip.pages.size(); ++i) {
    const int64_t gap = chip.pages[i].t_ns - chip.pages[i - 1].t_ns;
    // per_send comes to 25 + 600 + 100 = 725 ms, so a gap may lie between 675 ms and 2900 ms. The
    // upper limit is wide so that a busy host does not fail the test.
    EXPECT_GE(gap, per_send - 50 * kMs) << "send " << i;
    EXPECT_LE(gap, 4 * per_send) << "send " << i;
  }
  // No sixth frame follows the last send, so its waiting time is measured up to the end of the
  // run.
  EXPECT_GE(r.end_ns - chip.pages.back().t_ns, per_send - 50 * kMs);
}

TEST_F(FollowOn, LoaderAnswerFaults) {
  const Bytes bytes = sim::make_page_file(1024);
  // The counted faults hit the first answers of the run, which belong to page 0, so its LRC is the
  // one that the warnings show as expected.
  const unsigned lrc0 = lrc_of(bytes, 0, 512);
  struct FaultCase {
    const char* fault;
    std::string warnings;
    // Two pages need two frames, and each rejected or missing answer adds one resend: two wrong
    // answers give 2 + 2 = 4. The stray byte before the sync costs neither a warning nor a resend.
    size_t frames;  // page frames sent for the two pages
  };
  // A wrong LRC differs from the right one in its lowest bit, hence lrc0 ^ 1. The lrc-ff case
  // gives a warning because this page's own LRC is not 0xFF; the next test takes a page where it
  // is.
  const FaultCase cases[] = {
      {"lrc-wrong=2", incorrect_lrc(0, lrc0, lrc0 ^ 1) + incorrect_lrc(0, lrc0, lrc0 ^ 1), 4},
      {"lrc-ff=1", incorrect_lrc(0, lrc0, 0xFF), 3},
      {"sync-for-lrc=1", "Warning: no LRC received for addr 00000000\n", 3},
      {"stray-before-sync", "", 2},
  };
  dir.write("prog.bin", bytes);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Result r = run({"-x", "-p", "17", "-f", "0", "-n", "10", "prog.bin"}, {{17, {"loader-running", c.fault}}});
    EXPECT_EQ(r.status, 0) << "every page was confirmed in the end\n" << r.err;
    EXPECT_EQ(from_selection(r.err), "Using port /dev/ttyUSB0 for upload\n" + c.warnings);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.pages.size(), c.frames);
    // 1024 bytes fill two pages exactly, so the raw bytes can be compared without going through
    // stored_pages.
    EXPECT_EQ(chip.file(), bytes);
    EXPECT_EQ(chip.eof_frames.size(), 1u);
  }
}

TEST_F(FollowOn, PageLrcOfFFIsConfirmedByAnFFReply) {
  Bytes bytes = sim::make_page_file(512);
  // Changing one byte by some XOR value changes the page's LRC by the same value. If the LRC was
  // 0x3C, the byte is changed by 0xC3, and 0x3C ^ 0xC3 is 0xFF.
  bytes[0] ^= lrc_of(bytes, 0, 512) ^ 0xFF;  // make the page's LRC 0xFF
  dir.write("prog.bin", bytes);
  sim::Result r = run({"-x", "-p", "17", "-f", "0", "prog.bin"}, {{17, {"loader-running", "lrc-ff"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The reply 0xFF is now the correct LRC, so a single frame is enough. A sender that took 0xFF as
  // a sign of failure would send the page again.
  EXPECT_EQ(r.ports.at(17).chip.pages.size(), 1u);
  EXPECT_EQ(r.ports.at(17).chip.file(), bytes);
}

TEST_F(FollowOn, AFileGivenUpDoesNotStopTheNextOne) {
  const Bytes first = sim::make_page_file(600, 1), second = sim::make_page_file(300, 2);
  dir.write("a.bin", first);
  dir.write("b.bin", second);
  // The first five answers are wrong: the first page of a.bin is given up.
  sim::Result r = run({"-x", "-p", "17", "-f", "0", "a.bin", "b.bin"}, {{17, {"loader-running", "lrc-wrong=5"}}});
  EXPECT_EQ(r.status, 1);
  // Five wrong answers use up the five sends allowed for a page, so the fault has run out by the
  // time b.bin is sent.
  EXPECT_EQ(count_of(r.err, "Warning: incorrect LRC for addr 00000000"), 5);
  EXPECT_TRUE(has(r.err, "Error: too many retries for addr 00000000\n" + kSubsequentUsb0)) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.eof_frames.size(), 1u) << "only the second file ends with its frame";
  // a.bin got its sync before its page failed, and b.bin starts with a sync of its own.
  EXPECT_EQ(chip.syncs.size(), 2u);
  // Five sends of a.bin's first page, then the one page of b.bin. The second page of the 600-byte
  // a.bin is never sent.
  EXPECT_EQ(chip.pages.size(), 5u + 1u);
  // b.bin's page goes to the same offset 0 as the five frames of a.bin before it, and it is
  // b.bin's data that must remain.
  EXPECT_EQ(chip.file(0), sim::stored_pages(second)) << "the frames of both files come before the one end frame";
  EXPECT_EQ(chip.pages.back().data, sim::stored_pages(second));
}

// ----------------------------------------------------------- several files

TEST_F(FollowOn, SeveralFilesGoThroughOnePort) {
  const Bytes a = sim::make_page_file(512, 1), b = sim::make_page_file(1000, 2), c = sim::make_page_file(3, 3);
  dir.write("a.bin", a);
  dir.write("b.bin", b);
  dir.write("c.bin", c);
  struct RunCase {
    const char* name;
    std::vector<std::string> args;
    // Empty where the run loads the first stage itself; with -x the chip must already have its
    // loader running.
    Faults chip;
    std::string upload_line;
    // Holds just the files sent through the second-stage loader, in order. loader.binary is left
    // out, so the size is also the number of syncs and end frames to expect.
    std::vector<Bytes> files;
  };
  // The selection line says "for upload" when a single file is given and "for first upload" when
  // more follow, with or without -x.
  const RunCase cases[] = {
      {"one file, no -x: nothing follows",
       {"-p", "17", "-f", "0", "loader.binary"},
       {},
       "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n",
       {}},
      {"two files",
       {"-p", "17", "-f", "0", "loader.binary", "a.bin"},
       {},
       "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n",
       {a}},
      {"three files",
       {"-p", "17", "-f", "0", "loader.binary", "a.bin", "b.bin"},
       {},
       "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n",
       {a, b}},
      {"-x, one file", {"-x", "-p", "17", "-f", "0", "a.bin"}, kLoaderRunning,
       "Using port /dev/ttyUSB0 for upload\n", {a}},
      {"-x, two files", {"-x", "-p", "17", "-f", "0", "a.bin", "b.bin"}, kLoaderRunning,
       "Using port /dev/ttyUSB0 for first upload\n", {a, b}},
      {"-x, three files", {"-x", "-p", "17", "-f", "0", "a.bin", "b.bin", "c.bin"}, kLoaderRunning,
       "Using port /dev/ttyUSB0 for first upload\n", {a, b, c}},
  };
  for (const RunCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    sim::Result r = run(rc.args, {{17, rc.chip}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The mode is read from the first argument, so a new -x case must put -x at the front of its
    // list.
    const bool xmm = rc.args[0] == "-x";
    const size_t follow_ons = rc.files.size();
    // One subsequent-uploads line per file, but not for the first of a -x run.
    std::string expected = rc.upload_line;
    // Three files with -x give two lines, for b.bin and c.bin. Three files without -x also give
    // two, because loader.binary is no follow-on file and both a.bin and b.bin are.
    for (size_t i = xmm ? 1 : 0; i < follow_ons; ++i) expected += kSubsequentUsb0;
    EXPECT_EQ(from_selection(r.err), expected);

    const sim::PortResult& port = r.ports.at(17);
    // One open for the whole run shows that the port stays open from the first stage through the
    // last file.
    EXPECT_EQ(port.opens, 1);
    EXPECT_EQ(port.closes, 1) << "closed, and its settings put back, at the end of every run";
    EXPECT_TRUE(port.restored);
    // Stops the case here on a wrong count, since the loop below asks the chip for each file by
    // its index.
    ASSERT_EQ(port.chip.eof_frames.size(), follow_ons);
    EXPECT_EQ(port.chip.syncs.size(), follow_ons);
    for (size_t i = 0; i < follow_ons; ++i) EXPECT_EQ(port.chip.file(static_cast<int>(i)), sim::stored_pages(rc.files[i]));
  }
}

TEST_F(FollowOn, BadFollowOnFileBetweenTwoGoodOnes) {
  const Bytes a = sim::make_page_file(512, 1), c = sim::make_page_file(100, 3);
  dir.write("a.bin", a);
  dir.write("c.bin", c);
  dir.write("huge.bin", Bytes{});
  // Extends the empty file to 16777217 bytes, one more than the limit named in the error, without
  // writing any data.
  ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), (16 << 20) + 1), 0);
  // A directory can be opened for reading but not read, which brings out the read error rather
  // than the open error.
  ASSERT_EQ(mkdir(dir.file("folder.bin").c_str(), 0700), 0);
  // The link points to itself, so opening it fails with "Too many levels of symbolic links"
  // although the name exists.
  ASSERT_EQ(symlink("loop.bin", dir.file("loop.bin").c_str()), 0);  // there, and never opens
  struct BadCase {
    const char* name;
    std::string error;
  };
  // "missing" has no extension, so the error names the file with .binary added; the other names
  // are reported as given.
  const BadCase cases[] = {
      {"missing", "Error: Unable to open file missing.binary\n"},
      {"huge.bin", "Error: huge.bin is larger than 16777216 bytes - too large for the page loader\n"},
      {"folder.bin", "Error: cannot read folder.bin: Is a directory\n"},
      {"loop.bin", "Error: Unable to open file loop.bin\nhint: loop.bin: Too many levels of symbolic links\n"},
  };
  for (const BadCase& bad : cases) {
    SCOPED_TRACE(bad.name);
    sim::Result r = run({"-x", "-p", "17", "-f", "0", "a.bin", bad.name, "c.bin"}, {{17, kLoaderRunning}});
    EXPECT_EQ(r.status, 1) << "a follow-on failure fails the run";
    // The port line is printed before the file is opened, so the bad file has its own line ahead
    // of its error. The last line belongs to c.bin, which is still sent.
    EXPECT_EQ(from_selection(r.err), kUsb0First + kSubsequentUsb0 + bad.error + kSubsequentUsb0);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    ASSERT_EQ(chip.eof_frames.size(), 2u) << "the bad file sends no end frame";
    EXPECT_EQ(chip.file(0), a);
    EXPECT_EQ(chip.file(1), sim::stored_pages(c));
  }
}

// ------------------------------------------------------------------ pauses

TEST_F(FollowOn, InterfileDelayComesBeforeEveryFollowOnFile) {
  dir.write("a.bin", sim::make_page_file(100, 1));
  dir.write("b.bin", sim::make_page_file(100, 2));

  // The start value, 1000 ms, after the first-stage load.
  sim::Result r = run({"-p", "17", "loader.binary", "a.bin"}, {{17, {}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // This reference points into r, so it must not be used once r is assigned the next run. The
  // later parts look the port up again.
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  // Guards the back() calls below, which need at least one reply. The last reply marks the end of
  // the first-stage load, and the pause is measured from there.
  ASSERT_FALSE(chip.replies.empty());
  ASSERT_EQ(chip.syncs.size(), 1u);
  EXPECT_GE(chip.syncs[0] - chip.replies.back().t_ns, 1000 * kMs);
  EXPECT_LE(chip.syncs[0] - chip.replies.back().t_ns, 3000 * kMs);

  // With -x: before the first file too, and between the files.
  r = run({"-x", "-p", "17", "-f", "300", "a.bin", "b.bin"}, {{17, kLoaderRunning}});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.chip.syncs.size(), 2u);
  ASSERT_EQ(port.chip.eof_frames.size(), 2u);
  // No first-stage load takes place here, so the opening of the port is the starting point for the
  // first pause.
  EXPECT_GE(port.chip.syncs[0] - event_time(port, sim::kPortOpen), 300 * kMs);
  EXPECT_GE(port.chip.syncs[1] - port.chip.eof_frames[0].t_ns, 300 * kMs);

  // -f 0: no pause at all, not even the start value of 1000 ms.
  r = run({"-x", "-p", "17", "-f", "0", "a.bin", "b.bin"}, {{17, kLoaderRunning}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.ports.at(17).chip.syncs.size(), 2u);
  // 500 ms lies well below the start value of 1000 ms, so a run that treated 0 as "not given"
  // would fail.
  EXPECT_LT(r.ports.at(17).chip.syncs[1] - r.ports.at(17).chip.eof_frames[0].t_ns, 500 * kMs);
}

TEST_F(FollowOn, WaitForEnterReplacesTheDelay) {
  dir.write("a.bin", sim::make_page_file(100, 1));
  dir.write("b.bin", sim::make_page_file(100, 2));
  struct WaitCase {
    const char* name;
    std::string stdin_text;
  };
  // One line answers the first prompt; the end of input answers the rest.
  const WaitCase cases[] = {{"ENTER twice", "\n\n"}, {"a line, then end of input", "go on\n"}, {"end of input", ""}};
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // -w with the default delay of 1000 ms, which it must not apply.
    sim::Result r = run({"-w", "-x", "-p", "17", "a.bin", "b.bin"}, {{17, kLoaderRunning}}, c.stdin_text);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both files are prompted for, but the first file of a -x run has no subsequent-uploads line.
    // For the second file the prompt comes before that line.
    EXPECT_EQ(from_selection(r.err), kUsb0First + kPrompt + kPrompt + kSubsequentUsb0);
    const sim::PortResult& port = r.ports.at(17);
    ASSERT_EQ(port.chip.eof_frames.size(), 2u);
    EXPECT_EQ(port.chip.file(1), sim::stored_pages(sim::make_page_file(100, 2)));
    // The limit is under the default 1000 ms, so a delay applied on top of the prompt would show.
    EXPECT_LT(port.chip.syncs[1] - port.chip.eof_frames[0].t_ns, 900 * kMs) << "no interfile delay with -w";
  }

  // The prompt comes right after the first-stage load as well.
  sim::Run empty_file;
  // The run is set up by hand because the fixture's run() offers no way to choose an empty file as
  // standard input.
  empty_file.args = {"-w", "-p", "17", "loader.binary", "a.bin"};
  empty_file.ports = {{17, {}}};
  empty_file.cwd = dir.path();
  empty_file.stdin_is_empty_file = true;
  sim::Result r = sim::run_kestrin(empty_file);
  EXPECT_EQ(r.status, 0) << r.err;
  // After a first-stage load a.bin is already a follow-on file, so it gets both the prompt and the
  // subsequent-uploads line.
  EXPECT_EQ(from_selection(r.err), kFoundUsb0First + kPrompt + kSubsequentUsb0);
  EXPECT_EQ(r.ports.at(17).chip.file(), sim::stored_pages(sim::make_page_file(100, 1)));
}

// With input held open, the first ENTER lets the first file go at once, and
// the second file waits for the end of input: the wait reads one line only.
TEST_F(FollowOn, WaitForEnterBlocksUntilTheLineEnds) {
  dir.write("a.bin", sim::make_page_file(100, 1));
  dir.write("b.bin", sim::make_page_file(100, 2));
  sim::Run held;
  held.args = {"-w", "-x", "-p", "17", "a.bin", "b.bin"};
  held.ports = {{17, kLoaderRunning}};
  held.cwd = dir.path();
  held.stdin_text = "\n";
  // Input delivers one newline and then stays open without data, so the second prompt can be
  // satisfied only when input closes at 1500 ms.
  held.stdin_open_ms = 1500;
  sim::Result r = sim::run_kestrin(held);
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.chip.syncs.size(), 2u);
  // The bound equals the default interfile delay, so this also fails if that delay is still
  // applied before the first file.
  EXPECT_LT(port.chip.syncs[0] - r.start_ns, 1000 * kMs) << "the first line answers the first prompt";
  EXPECT_GE(port.chip.syncs[1] - r.start_ns, 1500 * kMs) << "the second prompt waits for more input";
}

// ------------------------------------------------------------ second port

TEST_F(FollowOn, SecondPortThatIsTheSelectedOneMeansNoSwitch) {
  dir.write("a.bin", sim::make_page_file(600, 1));
  sim::Result r = run({"-p", "17", "-s", "17", "-f", "0", "loader.binary", "a.bin"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // With -s naming the port already in use, neither a switch line nor a subsequent-uploads line is
  // printed. The same run without -s would print one for a.bin.
  EXPECT_EQ(from_selection(r.err), "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n");
  EXPECT_EQ(r.ports.at(17).opens, 1);
  EXPECT_EQ(r.ports.at(17).chip.file(), sim::stored_pages(sim::make_page_file(600, 1)));
}

TEST_F(FollowOn, SecondPortTakesEveryFollowOnFile) {
  const Bytes a = sim::make_page_file(600, 1), b = sim::make_page_file(40, 2);
  dir.write("a.bin", a);
  dir.write("b.bin", b);
  // The chip on port 18 needs its loader running from the start, because loader.binary goes to
  // port 17 alone.
  sim::Result r = run({"-p", "17", "-s", "18", "-f", "0", "loader.binary", "a.bin", "b.bin"},
                      {{17, {}}, {18, kLoaderRunning}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(from_selection(r.err), kFoundUsb0First + kSubsequentUsb1)
      << "the switch line once, no line for the port it left";

  const sim::PortResult& first = r.ports.at(17);
  const sim::PortResult& second = r.ports.at(18);
  // A checksum of 0 shows that the first chip did receive the first-stage program before the
  // switch.
  EXPECT_EQ(first.chip.checksum, 0);
  EXPECT_TRUE(first.chip.syncs.empty()) << "nothing of the follow-on files on the first port";
  EXPECT_EQ(first.opens, 1);
  EXPECT_EQ(first.closes, 1);
  EXPECT_TRUE(first.restored);
  EXPECT_LE(event_time(first, sim::kPortClose), event_time(second, sim::kPortOpen))
      << "the first port is closed before the second is opened";
  EXPECT_EQ(second.opens, 1);
  EXPECT_EQ(second.closes, 1);
  // Both files must be recorded before they are fetched by index below.
  ASSERT_EQ(second.chip.eof_frames.size(), 2u);
  EXPECT_EQ(second.chip.file(0), sim::stored_pages(a));
  EXPECT_EQ(second.chip.file(1), sim::stored_pages(b));
}

TEST_F(FollowOn, SecondPortThatCannotBeOpenedEndsTheRun) {
  dir.write("a.bin", sim::make_page_file(600, 1));
  // Port 19 is not among the simulated ports, so opening it fails after the first stage has
  // loaded.
  sim::Result r = run({"-p", "17", "-s", "19", "-f", "0", "loader.binary", "a.bin"}, {{17, {}}});
  EXPECT_EQ(r.status, 1);
  // The error takes the place of the switch line, and nothing may follow it: the run does not fall
  // back to the first port.
  EXPECT_EQ(from_selection(r.err), "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n"
                   "Error: cannot open second port\n");
  EXPECT_TRUE(r.ports.at(17).chip.syncs.empty()) << "no follow-on file was sent";
  // The first port is closed once even though the run ends in an error.
  EXPECT_EQ(r.ports.at(17).closes, 1);
}

// Decided for this tool: with -x the first file goes to the selected port,
// and the switch comes before the second.
TEST_F(FollowOn, XmmWithSecondPortSendsTheFirstFileToTheSelectedPort) {
  const Bytes a = sim::make_page_file(600, 1), b = sim::make_page_file(40, 2), c = sim::make_page_file(513, 3);
  dir.write("a.bin", a);
  dir.write("b.bin", b);
  dir.write("c.bin", c);
  sim::Result r = run({"-x", "-p", "17", "-s", "18", "-f", "0", "a.bin", "b.bin", "c.bin"},
                      {{17, kLoaderRunning}, {18, kLoaderRunning}});
  EXPECT_EQ(r.status, 0) << r.err;
  // One switch line covers both b.bin and c.bin, as it is printed for the change of port and not
  // for each file.
  EXPECT_EQ(from_selection(r.err), "Using port /dev/ttyUSB0 for first upload\n" + kSubsequentUsb1);
  const sim::PortResult& first = r.ports.at(17);
  const sim::PortResult& second = r.ports.at(18);
  ASSERT_EQ(first.chip.eof_frames.size(), 1u);
  EXPECT_EQ(first.chip.file(0), sim::stored_pages(a));
  ASSERT_EQ(second.chip.eof_frames.size(), 2u);
  // File indexes count per chip, so b.bin, the second file of the run, is file 0 on the second
  // port.
  EXPECT_EQ(second.chip.file(0), sim::stored_pages(b));
  EXPECT_EQ(second.chip.file(1), sim::stored_pages(c));
  // The old port must be closed before the new one opens here too, where the switch comes between
  // two follow-on files.
  EXPECT_LE(event_time(first, sim::kPortClose), event_time(second, sim::kPortOpen));
}

}  // namespace
