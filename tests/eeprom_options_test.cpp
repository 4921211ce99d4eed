// The EEPROM's options on the command line: each value's form, and the
// lines that ask for what cannot be done together, each refused with its
// error line and status 1 before any file is read or any port is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;

// One command line that must be refused, with the whole of what it must print on the error stream.
struct Case {
  Args args;
  // Compared as a complete text, so it also holds whatever comes before the error itself, such as
  // the notice that -x prints first or the empty line ahead of an ambiguous switch.
  std::string err;
};

// Labels a failing case with its command line: {"-p", "17"} becomes '-p' '17'. The quotes keep an
// empty argument, or one with spaces, visible.
std::string joined(const Args& args) {
  std::string text;
  // The text is empty only before the first argument, since even an empty argument adds its two
  // quotes; so no space leads the line.
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + ("'" + a + "'");
  return text;
}

// Runs each case on its own against a simulated port 17 and checks that the error line is the sole
// effect. The cases share one folder, which works only because a refused run leaves nothing behind
// that a later one could trip over.
void expect_refused_before_any_port(const std::vector<Case>& cases) {
  sim::TempDir dir;
  // Both input files that the cases name do exist, so a refusal cannot come from a missing file.
  dir.write("x.binary", sim::make_binary(64));
  dir.write("t.bin", std::vector<uint8_t>(100, 0x5A));
  for (const Case& c : cases) {
    // The port is named outright, so a run that wrongly got past the option checks would have a
    // port to open.
    Args args = {"-p", "17"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(joined(args));
    sim::Result r = sim::run_kestrin({args, {{17, {}}}, dir.path()});
    // Equality rather than a search: a second error or an extra warning fails the case too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }
}

// Options that a value depends on are given along with it, so that the value alone is at fault:
// --eeprom-data comes with --eeprom-size=64K, and --clock with --read-eeprom. $7FC0 is the last
// 64-byte page below $8000. 4000000 Hz is the lowest frequency in range, so it passes the range
// check and is refused for its rates instead.
TEST(EepromOptions, ValuesOutOfTheirFormAreRefused) {
  expect_refused_before_any_port({
      {{"--read-eeprom="}, "Error: --read-eeprom needs a file name\n"},
      {{"--read-eeprom=a.eeprom", "--read-eeprom=b.eeprom"}, "Error: --read-eeprom is given twice\n"},
      {{"--eeprom-data=t.bin", "--eeprom-size=64K"},
       "Error: --eeprom-data takes FILE@ADDR, such as table.bin@0x8000\n"},
      {{"--eeprom-data=t.bin@8k", "--eeprom-size=64K"},
       "Error: --eeprom-data: '8k' is not an address (such as 0x8000, $8000 or 32768)\n"},
      {{"--eeprom-data=t.bin@0x7FC0", "--eeprom-size=64K"},
       "Error: --eeprom-data writes at $8000 or above, not at $7FC0: the EEPROM's first 32 KB are the boot "
       "image's\n"},
      {{"--eeprom-size=16K"}, "Error: --eeprom-size takes 32K or 64K, not 16K\n"},
      {{"--clock=80000000", "--read-eeprom=b.eeprom"},
       "Error: --clock takes FREQ:MODE, such as 80000000:xtal1+pll16x\n"},
      {{"--clock=80000000:xtal4", "--read-eeprom=b.eeprom"},
       "Error: --clock: 'xtal4' is not a crystal's clock mode: xinput, xtal1, xtal2 or xtal3, alone or with +pll1x, "
       "+pll2x, +pll4x, +pll8x or +pll16x\n"},
      {{"--clock=80000000:rcfast", "--read-eeprom=b.eeprom"},
       "Error: --clock: 'rcfast' is not a crystal's clock mode: xinput, xtal1, xtal2 or xtal3, alone or with +pll1x, "
       "+pll2x, +pll4x, +pll8x or +pll16x\n"},
      {{"--clock=1000000:xtal1", "--read-eeprom=b.eeprom"},
       "Error: --clock: the frequency must be in the range 4000000 to 120000000 Hz\n"},
      {{"--clock=4000000:xtal1", "--read-eeprom=b.eeprom"},
       "Error: at 4000000 Hz kestrin's loader takes none of the --fast rates\n"},
  });
}

// Here each value is well formed and the refusal comes from the combination, or from a companion
// option left out, as with --eeprom-data without its size.
TEST(EepromOptions, WhatCannotGoTogetherIsRefused) {
  expect_refused_before_any_port({
      {{"--read-eeprom=b.eeprom", "x.binary"},
       "Error: --read-eeprom loads nothing and writes nothing; leave out the file names and -e\n"},
      {{"--verify-eeprom=x.binary", "-e"},
       "Error: --verify-eeprom loads nothing and writes nothing; leave out the file names and -e\n"},
      {{"--read-eeprom=b.eeprom", "--eeprom-data=t.bin@0x8000", "--eeprom-size=64K"},
       "Error: --read-eeprom and --eeprom-data go in runs of their own\n"},
      {{"--verify-eeprom=x.binary", "-T"}, "Error: the terminal follows a load, and --verify-eeprom loads nothing\n"},
      {{"--read-eeprom=b.eeprom", "-x"},
       "xmm only mode (boot loader already loaded)\n"
       "Error: --read-eeprom needs the ROM boot loader, which -x leaves out\n"},
      {{"--eeprom-data=t.bin@0x8000"},
       "Error: --eeprom-data needs a 64 KB EEPROM (--eeprom-size=64K): in a 32 KB one, $8000 and up are the boot "
       "image\n"},
      {{"--clock=80000000:xtal1+pll16x", "x.binary"},
       "Error: --clock is the clock of kestrin's own loader: give it with --fast or an EEPROM option\n"},
      {{"--read-eeprom=b.eeprom", "--fast=2000000"},
       "Error: --read-eeprom runs on the RC clock at 230400 bit/s; a --fast rate needs --clock\n"},
      {{"--identify", "--verify-eeprom=x.binary"},
       "Error: --identify loads nothing; leave out the file names and load options\n"},
  });
}

// The EEPROM's own work goes to one board at a time; --clock and
// --eeprom-size, which a load through the fast loader uses too, go with
// --boards.
TEST(EepromOptions, TheOwnWorkGoesToOneBoardAtATime) {
  sim::TempDir dir;
  dir.write("t.bin", std::vector<uint8_t>(100, 0x5A));
  // The size goes with --eeprom-data here as well; without it the missing 64 KB would be a second
  // reason to refuse the line.
  const std::vector<Case> cases = {
      {{"--read-eeprom=b.eeprom"}, "Error: --read-eeprom cannot be used with --boards\n"},
      {{"--verify-eeprom=t.bin"}, "Error: --verify-eeprom cannot be used with --boards\n"},
      {{"--eeprom-data=t.bin@0x8000", "--eeprom-size=64K"}, "Error: --eeprom-data cannot be used with --boards\n"},
  };
  for (const Case& c : cases) {
    // Takes the place of the -p 17 that expect_refused_before_any_port puts first, which is why
    // this test has a loop of its own.
    Args args = {"--boards=17,18"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(joined(args));
    sim::Result r = sim::run_kestrin({args, {{17, {}}, {18, {}}}, dir.path()});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Neither count can be negative, so a sum of 0 means that neither board was opened.
    EXPECT_EQ(r.ports.at(17).opens + r.ports.at(18).opens, 0);
  }
}

// The EEPROM's options answer to no beginning that meant an older option:
// each line below is refused by the option its beginning names.
TEST(EepromOptions, BeginningsOfOlderOptionsKeepTheirMeaning) {
  // The values are chosen so that the message shows which option took them: --c=0 is refused by
  // the cpu's range of 1 to 255, while --cl=1 gets the complaint about FREQ:MODE. The beginning
  // --eeprom- fits two options equally and is refused as ambiguous.
  expect_refused_before_any_port({
      {{"--read=5", "--read-e=b.eeprom", "x.binary"},  // --read-timeout, then --read-eeprom
       "Error: --read-eeprom loads nothing and writes nothing; leave out the file names and -e\n"},
      {{"--ee", "--veri=x.binary"},  // --eeprom, then --verify-eeprom
       "Error: --verify-eeprom loads nothing and writes nothing; leave out the file names and -e\n"},
      {{"--eeprom-s=16K"}, "Error: --eeprom-size takes 32K or 64K, not 16K\n"},
      {{"--eeprom-d=t.bin", "--eeprom-size=64K"}, "Error: --eeprom-data takes FILE@ADDR, such as table.bin@0x8000\n"},
      {{"--cl=1", "--read-eeprom=b.eeprom"}, "Error: --clock takes FREQ:MODE, such as 80000000:xtal1+pll16x\n"},
      {{"--c=0"}, "Error: cpu must be in the range 1 to 255\n"},
      {{"--eeprom-=1"}, "\nError: ambiguous switch: --eeprom-=1 could be --eeprom-data, --eeprom-size\n"},
  });
}

}  // namespace
