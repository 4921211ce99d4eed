// The command line, end to end: the real kestrin with its arguments, and the
// exact standard error, standard output and exit status that come of them.
//
// Runs that stop in the scan touch no port. Runs that go on have no port to
// find unless a case maps one, so they end quickly with "No Propeller found
// on any port" (or, for a fixed port, the failed open), which also shows
// that the scan let them go on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;

// The usage text, as the user reads it; %s is the program name.
const char kUsage[] =
    "usage: %s [options] propeller_file [orvane_file ...]\n"
    "\n"
    "options:  -? or -h  print this helpful message and exit (-v for more help)\n"
    "          -a port   find propeller port automatically, starting at port\n"
    "          -b baud   use specified baudrate (default is 115200)\n"
    "          -c cpu    cpu destination for orvane upload (default is 1)\n"
    "          -d        diagnostic mode (-d again for more diagnostics)\n"
    "          -e        program the EEPROM with the program loaded\n"
    "          -f msec   set interfile delay in milliseconds (default is 1000)\n"
    "          -l        list the serial devices present (opens none, resets no board)\n"
    "          -n msec   set sync timeout in milliseconds (default is 100)\n"
    "          -p port   use port for uploads (just first upload if -s used)\n"
    "          -q        quiet: print only errors and warnings\n"
    "          -r msec   set reset delay in milliseconds (default is 0)\n"
    "          -s port   switch to port for second and subsequent uploads\n"
    "          -t msec   set read timeout in milliseconds (default is 250)\n"
    "          -T        terminal after the load (same as --terminal)\n"
    "          -v        verbose mode (or include port numbers in help message)\n"
    "          -w        wait for ENTER before each follow-on file\n"
    "          -x        do orvane upload only (boot loader already loaded)\n"
    "          -z        double reset\n"
    "          --help               same as -h, on the standard output\n"
    "          --search-from=PORT   same as -a\n"
    "          --baud=BAUD          same as -b\n"
    "          --default-cpu=CPU    same as -c\n"
    "          --debug              same as -d\n"
    "          --eeprom             same as -e\n"
    "          --file-delay=MSEC    same as -f\n"
    "          --list               same as -l\n"
    "          --sync-timeout=MSEC  same as -n\n"
    "          --port=PORT          same as -p\n"
    "          --quiet              same as -q\n"
    "          --reset-delay=MSEC   same as -r\n"
    "          --second-port=PORT   same as -s\n"
    "          --read-timeout=MSEC  same as -t\n"
    "          --verbose            same as -v\n"
    "          --wait               same as -w\n"
    "          --pages-only         same as -x\n"
    "          --double-reset       same as -z\n"
    "          --version            print the version and exit\n"
    "          --identify           reset the chip, do the handshake and print its version\n"
    "                               and port; loads nothing (no file needed)\n"
    "          --reset=LINE         reset the board through LINE: dtr (default),\n"
    "                               rts, or none for a board without a reset\n"
    "                               circuit: kestrin then waits up to 10 s for you\n"
    "                               to press the board's reset button;\n"
    "                               or gpio:[CHIP:]LINE[:inverted], a GPIO line of\n"
    "                               CHIP (gpiochip0 if not given), low for the\n"
    "                               reset, high with :inverted\n"
    "          --cpu=N              send the follow-on files after it to cpu N (1 to 255);\n"
    "                               with --cpu, up to 64 follow-on files\n"
    "          --terminal[=BAUD]    after the load, show what the chip sends and send it\n"
    "                               stdin (Ctrl-] ends it); BAUD switches the speed first\n"
    "          --exit-code          in the terminal, the chip's bytes FF 00 S end the run\n"
    "                               with exit status S\n"
    "          --exit-after=MS      end the terminal with status 0 after MS milliseconds\n"
    "                               in which no byte went either way\n"
    "          --fast[=BAUD]        load the first file through kestrin's own fast loader\n"
    "                               at BAUD (921600; also 460800, 1000000, 1500000,\n"
    "                               2000000, 3000000); steps down when it does not answer.\n"
    "                               921600 suits any FTDI adapter and most others; 2000000\n"
    "                               an FTDI FT232R or FT231X one (the Prop Plug); with -e\n"
    "                               the EEPROM's write time dominates, whatever the rate\n"
    "          --boards=LIST        load the same files onto every board of LIST at once,\n"
    "                               each in a process of its own: ports as -p takes\n"
    "                               them, comma-separated, or all (every board adapter\n"
    "                               of the udev rule)\n"
    "          --retry=N            with --boards, try a failed board up to N times more\n"
    "                               (0 to 100), each time with a new reset\n"
    "          --log-dir=DIR        with --boards, a log of each board's run in DIR, with\n"
    "                               -v's detail, named after its adapter's serial number\n"
    "          --json               events on the standard output for programs, one JSON\n"
    "                               object per line; messages stay on standard error\n"
    "          --read-eeprom=FILE   read the board's EEPROM into FILE (32 KB, or the size\n"
    "                               of --eeprom-size) through kestrin's own loader; the\n"
    "                               board then restarts from its EEPROM; no file to load\n"
    "          --verify-eeprom=FILE compare the board's EEPROM with what -e FILE would\n"
    "                               leave there, writing nothing; exit status 1 when\n"
    "                               they differ; no file to load\n"
    "          --eeprom-data=FILE@ADDR\n"
    "                               write FILE into the EEPROM at ADDR ($8000 or above, in\n"
    "                               a 64 KB part): the pages that differ, each read back;\n"
    "                               before the load of a file, if one is named\n"
    "          --eeprom-size=SIZE   the board's EEPROM: 32K (a 24LC256, the default) or\n"
    "                               64K (a 24LC512)\n"
    "          --clock=FREQ:MODE    run kestrin's own loader on the board's crystal: FREQ\n"
    "                               Hz and MODE as a program's clock mode, such as\n"
    "                               80000000:xtal1+pll16x, at the --fast rate (without it,\n"
    "                               the EEPROM options run on the RC clock at 230400)\n"
    "          --                   end of options: all later arguments are files\n"
    "\n"
    "port is a number (-v shows them), a device path such as /dev/ttyACM0,\n"
    "or a device name such as ttyACM0. Without -p or -a, the environment\n"
    "variable KESTRIN_PORT names the port.\n"
    "\n"
    "on a terminal (stderr), each transfer shows a progress line, not the dots of -v\n"
    "\n"
    "a board of several processors in one run: the loader first, then each cpu's files\n"
    "          kestrin -p 17 loader.binary --cpu 2 a.bin --cpu 3 b.bin c.bin\n"
    "\n"
    "several boards at once, each on its own port; a line for each, then the summary\n"
    "          kestrin --boards=all --log-dir=logs -e prog.binary\n";

// What -v adds to the usage text.
const char kPortList[] =
    "\n"
    "port can be:\n"
    "           1 = /dev/ttyS0\n"
    "           2 = /dev/ttyS1\n"
    "           3 = /dev/ttyS2\n"
    "           4 = /dev/ttyS3\n"
    "           5 = /dev/ttyS4\n"
    "           6 = /dev/ttyS5\n"
    "           7 = /dev/ttyS6\n"
    "           8 = /dev/ttyS7\n"
    "           9 = /dev/ttyS8\n"
    "          10 = /dev/ttyS9\n"
    "          11 = /dev/ttyS10\n"
    "          12 = /dev/ttyS11\n"
    "          13 = /dev/ttyS12\n"
    "          14 = /dev/ttyS13\n"
    "          15 = /dev/ttyS14\n"
    "          16 = /dev/ttyS15\n"
    "          17 = /dev/ttyUSB0\n"
    "          18 = /dev/ttyUSB1\n"
    "          19 = /dev/ttyUSB2\n"
    "          20 = /dev/ttyUSB3\n"
    "          21 = /dev/ttyUSB4\n"
    "          22 = /dev/ttyUSB5\n";

const std::string kBanner = "Orvane Kestrin 2.7\n";
const std::string kVerboseMode = "verbose mode\n";
const std::string kXmmOnly = "xmm only mode (boot loader already loaded)\n";
const std::string kLoading = "Loading Propeller binary x.binary\n";
const std::string kFile = "x.binary";

std::string usage(const std::string& prog = "kestrin") {
  std::string text = kUsage;
  return text.replace(text.find("%s"), 2, prog);
}

std::string verbose_usage(const std::string& prog = "kestrin") { return usage(prog) + kPortList; }

// The end of a scan that kept no file: the banner unless -v or -d printed it.
std::string no_file() { return kBanner + usage(); }
std::string no_file_verbose() { return verbose_usage(); }

// The trace of one argument under -d.
std::string arg(const std::string& a) { return "arg: " + a + "\n"; }
std::string option(const std::string& a) { return arg(a) + "switch: " + a + "\n"; }

std::string level(int n) { return "diagnostic level " + std::to_string(n) + "\n"; }

std::string missing(char letter) { return std::string("Option -") + letter + " requires a parameter\n"; }

std::string joined(const Args& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + ("'" + a + "'");
  return text;
}

struct Case {
  Args args;
  std::string err;
  int status;
  std::string out = "";
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write(kFile, sim::make_binary(64)); }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports = {}) {
    return sim::run_kestrin({args, ports, dir_.path()});
  }

  // Each case's arguments between "-p 17" and a file that is not there:
  // the error lines and status 1, no file read, no port opened.
  void expect_refused_before_any_port(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Args args = {"-p", "17"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("missing.binary");  // not read: no "Unable to open file"
      SCOPED_TRACE(joined(args));
      sim::Result r = run(args, {{17, {}}});
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.ports.at(17).opens, 0);
      EXPECT_TRUE(r.ports.at(17).chip.received.empty());
    }
  }

  void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(joined(c.args));
      sim::Result r = run(c.args);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
    }
  }

  sim::TempDir dir_;
};

// ------------------------------------------------------------ help

TEST_F(CommandLine, HelpAndTheBanner) {
  expect_all({
      {{}, no_file(), 1},
      {{"-h"}, usage(), 0},
      {{"-?"}, usage(), 0},
      {{"-help"}, usage(), 0},
      {{"-h", "-v"}, usage(), 0},  // the scan stops at -h
      {{"-h", kFile}, usage(), 0},
      {{"-v", "-h"}, kBanner + kVerboseMode + verbose_usage(), 0},
      {{"-verbose", "-h"}, kBanner + kVerboseMode + verbose_usage(), 0},
      {{"-v"}, kBanner + kVerboseMode + no_file_verbose(), 1},
      {{"-v", "-v", "-h"}, kBanner + kVerboseMode + kBanner + kVerboseMode + verbose_usage(), 0},
  });
}

TEST_F(CommandLine, ProgramNameInTheUsageLine) {
  sim::Run run{{"-d"}, {}, dir_.path()};
  run.argv0 = "./tools/kestrin";
  sim::Result r = sim::run_kestrin(run);
  EXPECT_EQ(r.err, kBanner + level(1) + "executable name = ./tools/kestrin\n" + verbose_usage("./tools/kestrin") +
                       "./tools/kestrin exiting\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLine, DiagnosticLevelsAndTheirTrace) {
  const std::string exiting = "kestrin exiting\n";
  const std::string executable = "executable name = kestrin\n";
  expect_all({
      {{"-d"}, kBanner + level(1) + executable + no_file_verbose() + exiting, 1},
      {{"-d", "-d"}, kBanner + level(1) + option("-d") + level(2) + executable + no_file_verbose() + exiting, 1},
      {{"-d", "-h"}, kBanner + level(1) + option("-h") + verbose_usage() + exiting, 0},
      // a consumed parameter is no argument of its own
      {{"-d", "-c", "5"}, kBanner + level(1) + option("-c") + "loading cpu 5\n" + executable + no_file_verbose() + exiting,
       1},
      // -v before -d: the banner from each; -v after -d: none from -v
      {{"-v", "-d"}, kBanner + kVerboseMode + kBanner + level(1) + executable + no_file_verbose() + exiting, 1},
      {{"-d", "-v"}, kBanner + level(1) + option("-v") + kVerboseMode + executable + no_file_verbose() + exiting, 1},
      // an error stops the scan: nothing after it is looked at
      {{"-d", "-V", "-v"}, kBanner + level(1) + option("-V") + "\nError: unrecognized switch: -V\n" + exiting, 1},
  });
}

// ------------------------------------------------------------ switches

TEST_F(CommandLine, UnrecognizedSwitchesStopWithStatusOne) {
  auto unrecognized = [](const std::string& a) { return "\nError: unrecognized switch: " + a + "\n"; };
  expect_all({
      {{"-"}, unrecognized("-"), 1},
      {{"-V"}, unrecognized("-V"), 1},
      {{"-H"}, unrecognized("-H"), 1},
      {{"-k", kFile}, unrecognized("-k"), 1},
      {{kFile, "--helpme"}, unrecognized("--helpme") + "hint: did you mean --help?\n", 1},
      {{kFile, "-Verbose", "-v"}, unrecognized("-Verbose"), 1},
  });
}

TEST_F(CommandLine, SwitchesWithoutParameterConfirmOnlyUnderVerbose) {
  expect_all({
      {{"-e"}, no_file(), 1},
      {{"-w"}, no_file(), 1},
      {{"-z"}, no_file(), 1},
      {{"-x"}, kXmmOnly + no_file(), 1},  // always
      {{"-v", "-e"}, kBanner + kVerboseMode + "eeprom mode\n" + no_file_verbose(), 1},
      {{"-v", "-w"}, kBanner + kVerboseMode + "wait mode enabled\n" + no_file_verbose(), 1},
      {{"-v", "-z"}, kBanner + kVerboseMode + "double reset enabled\n" + no_file_verbose(), 1},
      {{"-v", "-x"}, kBanner + kVerboseMode + kXmmOnly + no_file_verbose(), 1},
      {{"-e", "-v"}, kBanner + kVerboseMode + no_file_verbose(), 1},  // -v too late for -e
  });
}

// Letters without a value typed together are each of them in turn, as
// getopt reads them; a word that spells its first letter's long name is
// that letter.
TEST_F(CommandLine, LettersTypedTogetherEachCount) {
  const std::string v = kBanner + kVerboseMode;
  expect_all({
      {{"-ve"}, v + "eeprom mode\n" + no_file_verbose(), 1},
      {{"-vwz"}, v + "wait mode enabled\ndouble reset enabled\n" + no_file_verbose(), 1},
      {{"-vx"}, v + kXmmOnly + no_file_verbose(), 1},
      {{"-xq"}, no_file(), 1},  // -q, from the start, silences -x
      {{"-dd"}, kBanner + level(1) + level(2) + "executable name = kestrin\n" + no_file_verbose() + "kestrin exiting\n",
       1},
      {{"-vh"}, v + verbose_usage(), 0},
      {{"-hv"}, usage(), 0},  // the scan stops at -h, within the word too
      {{"-v?"}, v + verbose_usage(), 0},
      {{"-v", "-eeprom"}, v + "eeprom mode\n" + no_file_verbose(), 1},
      {{"-v", "-wait"}, v + "wait mode enabled\n" + no_file_verbose(), 1},
      {{"-v", "-b57600"}, v + "using baudrate 57600\n" + no_file_verbose(), 1},
  });
}

// The headline case: -qe programs the EEPROM, as -q -e does.
TEST_F(CommandLine, LettersTogetherProgramTheEeprom) {
  sim::Result r = run({"-qe", "-p", "17", kFile}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.ports.at(17).chip.command, 3) << "EEPROM mode";
}

// A word that would lose letters is refused before any port is opened, with
// how to type what it may have meant; none of its letters acts.
TEST_F(CommandLine, WordsThatWouldLoseLettersAreRefused) {
  auto refused = [](const std::string& word, const std::string& hint) {
    return "\nError: unrecognized switch: " + word + "\nhint: " + hint + "\n";
  };
  expect_refused_before_any_port({
      {{"-vb57600"}, refused("-vb57600", "type -v -b57600"), 1},
      {{"-vb", "57600"}, refused("-vb", "type -v -b baud"), 1},
      {{"-qvp17"}, refused("-qvp17", "type -q -v -p17"), 1},
      {{"-vy"}, refused("-vy", "there is no option -y"), 1},
      {{"-e1"}, refused("-e1", "-e takes no value"), 1},
      {{"-ve=1"}, refused("-ve=1", "-e takes no value"), 1},
      {{"-version"}, refused("-version", "type --version"), 1},
      {{"-identify"}, refused("-identify", "type --identify"), 1},
      {{"-exit-code"}, refused("-exit-code", "type --exit-code"), 1},
      {{"-vT9600"}, refused("-vT9600", "-T takes no value"), 1},
  });
}

// -T takes no speed: one glued to it is refused, with the way to give it.
TEST_F(CommandLine, TerminalLetterTakesNoSpeed) {
  expect_refused_before_any_port({
      {{"-T9600"}, "Error: -T takes no speed; use --terminal=9600\n", 1},
      {{"-T=9600"}, "Error: -T takes no speed; use --terminal=9600\n", 1},
      {{"-T=115200"}, "Error: -T takes no speed; use --terminal=115200\n", 1},
      {{"-T="}, "\nError: unrecognized switch: -T=\nhint: -T takes no value\n", 1},
  });
}

// ------------------------------------------------------------ parameters

TEST_F(CommandLine, ConfirmationsUnderVerbose) {
  const std::string v = kBanner + kVerboseMode;
  expect_all({
      {{"-v", "-a", "17"}, v + "auto mode will start at port /dev/ttyUSB0\n" + no_file_verbose(), 1},
      {{"-v", "-a", "1"}, v + "auto mode will start at port /dev/ttyS0\n" + no_file_verbose(), 1},
      {{"-v", "-a", "22"}, v + "auto mode will start at port /dev/ttyUSB5\n" + no_file_verbose(), 1},
      {{"-v", "-b", "19200"}, v + "using baudrate 19200\n" + no_file_verbose(), 1},
      {{"-v", "-b", "230400"}, v + "using baudrate 230400\n" + no_file_verbose(), 1},
      {{"-v", "-c", "1"}, v + "loading cpu 1\n" + no_file_verbose(), 1},
      {{"-v", "-c", "255"}, v + "loading cpu 255\n" + no_file_verbose(), 1},
      {{"-v", "-f", "0"}, v + "using interfile delay 0\n" + no_file_verbose(), 1},
      {{"-v", "-f", "10000"}, v + "using interfile delay 10000\n" + no_file_verbose(), 1},
      {{"-v", "-n", "0"}, v + "using sync timeout 0\n" + no_file_verbose(), 1},
      {{"-v", "-n", "10000"}, v + "using sync timeout 10000\n" + no_file_verbose(), 1},
      {{"-v", "-p", "1"}, v + "using port /dev/ttyS0\n" + no_file_verbose(), 1},
      {{"-v", "-p", "22"}, v + "using port /dev/ttyUSB5\n" + no_file_verbose(), 1},
      {{"-v", "-r", "0"}, v + "using reset_delay 0\n" + no_file_verbose(), 1},
      {{"-v", "-r", "10000"}, v + "using reset_delay 10000\n" + no_file_verbose(), 1},
      {{"-v", "-s", "1"}, v + "using /dev/ttyS0 as second port\n" + no_file_verbose(), 1},
      {{"-v", "-s", "22"}, v + "using /dev/ttyUSB5 as second port\n" + no_file_verbose(), 1},
      {{"-v", "-t", "1"}, v + "using timeout 1\n" + no_file_verbose(), 1},
      {{"-v", "-t", "10000"}, v + "using timeout 10000\n" + no_file_verbose(), 1},
      {{"-c", "5", "-v"}, v + no_file_verbose(), 1},  // -v too late
      {{"-c", "5"}, no_file(), 1},
  });
}

TEST_F(CommandLine, ParameterGluedOrSeparate) {
  const std::string v = kBanner + kVerboseMode;
  expect_all({
      {{"-v", "-c5"}, v + "loading cpu 5\n" + no_file_verbose(), 1},
      {{"-v", "-c", "5"}, v + "loading cpu 5\n" + no_file_verbose(), 1},
      {{"-v", "-p17"}, v + "using port /dev/ttyUSB0\n" + no_file_verbose(), 1},
      {{"-v", "-b9600"}, v + "Error: baudrate must be in the range 19200 to 230400\n" + no_file_verbose(), 1},
      {{"-v", "-b", "9600"}, v + "Error: baudrate must be in the range 19200 to 230400\n" + no_file_verbose(), 1},
      // the next argument is the parameter whatever it looks like: -v is
      // taken as the speed (no number) and not acted on
      {{"-b", "-v"}, "Error: -b: '-v' is not a number\n" + no_file(), 1},
      {{"-v", "-c", "-v"}, v + "Error: -c: '-v' is not a number\n" + no_file_verbose(), 1},
      // a file name taken as a parameter is no file
      {{"-v", "-c", kFile}, v + "Error: -c: 'x.binary' is not a number\n" + no_file_verbose(), 1},
  });
}

// A number is a whole decimal number, an optional sign and digits; a value
// that is anything else is reported with the option and the value, and the
// scan goes on, so that every such mistake is reported in one run.
TEST_F(CommandLine, NumbersAreWholeDecimalNumbers) {
  const std::string v = kBanner + kVerboseMode;
  auto cpu = [&](const std::string& text, int value) {
    return Case{{"-v", "-c", text}, v + "loading cpu " + std::to_string(value) + "\n" + no_file_verbose(), 1};
  };
  auto cpu_out_of_range = [&](const std::string& text) {
    return Case{{"-v", "-c", text}, v + "Error: cpu must be in the range 1 to 255\n", 1};
  };
  auto not_a_number = [&](const std::string& option, const std::string& text) {
    return Case{{"-v", option, text}, v + "Error: " + option + ": '" + text + "' is not a number\n" + no_file_verbose(),
                1};
  };
  expect_all({
      cpu("+5", 5),
      cpu("007", 7),
      cpu("255", 255),
      not_a_number("-c", " 42"),
      not_a_number("-c", "\t 7"),
      not_a_number("-c", "42 "),
      not_a_number("-c", "12abc"),
      not_a_number("-c", "abc"),
      not_a_number("-c", ""),
      not_a_number("-c", "-"),
      not_a_number("-c", "+"),
      not_a_number("-c", "0x10"),
      not_a_number("-b", "abc"),
      not_a_number("-t", "abc"),
      not_a_number("-f", "1e3"),
      not_a_number("-p", "17x"),
      not_a_number("-p", "+x"),
      not_a_number("-a", "abc"),
      not_a_number("-s", "3.5"),
      cpu_out_of_range("-0"),
      cpu_out_of_range("-5"),
      cpu_out_of_range("2147483647"),
      cpu_out_of_range("2147483648"),  // does not fit: out of range, not wrapped
      cpu_out_of_range("4294967297"),  // would wrap to 1
      cpu_out_of_range("-2147483649"),
      cpu_out_of_range("99999999999999999999999"),
      {{"-v", "-f", "-0"}, v + "using interfile delay 0\n" + no_file_verbose(), 1},
      {{"-v", "-t", "2147483648"}, v + "Error: timeout must be in the range 1 to 10000\n", 1},
      {{"-v", "-t", "-4294967295"}, v + "Error: timeout must be in the range 1 to 10000\n", 1},  // would wrap to 1
      // a port value that does not start like a number is a device name
      {{"-v", "-s", "abc"}, v + "using /dev/abc as second port\n" + no_file_verbose(), 1},
      {{"-v", "-s", "5", "-s", "x"}, v + "using /dev/ttyS4 as second port\nusing /dev/x as second port\n" +
                                         no_file_verbose(), 1},
      // every such mistake on the line, in one run
      {{"-b", "abc", "-t", "1e3", "-c", "x", "--default-cpu=2y", kFile},
       "Error: -b: 'abc' is not a number\nError: -t: '1e3' is not a number\nError: -c: 'x' is not a number\n"
       "Error: --default-cpu: '2y' is not a number\n",
       1},
  });
}

// A refused value fails the run also when the line asks for help, the
// version or the device list: they are shown, and the status is 1.
TEST_F(CommandLine, RefusedValueFailsHelpVersionAndList) {
  const std::string range = "Error: baudrate must be in the range 19200 to 230400\n";
  expect_all({
      {{"-b", "abc", "--version"}, "Error: -b: 'abc' is not a number\n", 1, kBanner},
      {{"-b", "9600", "--help"}, range, 1, usage()},
      {{"-c", "x", "-h"}, "Error: -c: 'x' is not a number\n" + usage(), 1},
      {{"-b", "9600", "-v", "-h"}, range + kBanner + kVerboseMode + verbose_usage(), 1},
      {{"--version", "-b", "abc"}, "", 0, kBanner},  // the scan stops before it
  });
  // The device list too, where there is a device to list.
  sim::TempDir devices;
  sim::publish_ports({{17, {}}}, devices.path());
  sim::Run list{{"-b", "abc", "--list"}, {{17, {}}}, dir_.path()};
  list.sysfs = devices.path();
  sim::Result r = sim::run_kestrin(list);
  EXPECT_EQ(r.err, "Error: -b: 'abc' is not a number\n");
  EXPECT_EQ(r.out.rfind("/dev/ttyUSB0  port 17  ", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(17).opens, 0);
}

// A refused value ends the run right after the scan: no file is read, no
// port is opened, and the status is 1, whatever else the line holds.
TEST_F(CommandLine, RefusedValuesTouchNoPort) {
  const std::string range = "Error: baudrate must be in the range 19200 to 230400\n";
  expect_refused_before_any_port({
      {{"-b", "9600"}, range, 1},
      {{"-b", "460800"}, range, 1},
      {{"--baud=9600"}, range, 1},
      {{"-b", "abc"}, "Error: -b: 'abc' is not a number\n", 1},
      {{"-t", "abc"}, "Error: -t: 'abc' is not a number\n", 1},
      {{"-c", "abc"}, "Error: -c: 'abc' is not a number\n", 1},
      {{"-f", "1e3"}, "Error: -f: '1e3' is not a number\n", 1},
      {{"-p", "17x"}, "Error: -p: '17x' is not a number\n", 1},
      {{"--read-timeout", "5s"}, "Error: --read-timeout: '5s' is not a number\n", 1},
      {{"-b", "9600", "-T", "--terminal=9600"}, range, 1},
      {{"-b", "9600", "-c", "0"}, range + "Error: cpu must be in the range 1 to 255\n", 1},
  });
}

TEST_F(CommandLine, RangeErrorsStopWithStatusOne) {
  struct Range {
    char letter;
    std::vector<std::string> outside;
    std::string message;
  };
  const std::vector<Range> ranges = {
      {'a', {"0", "23", "-1"}, "Error: auto port must be between 1 and 22\n"},
      {'c', {"0", "256"}, "Error: cpu must be in the range 1 to 255\n"},
      {'f', {"-1", "10001"}, "Error: interfile delay must be in the range 0 to 10000\n"},
      {'n', {"-1", "10001"}, "Error: sync timeout must be in the range 0 to 10000\n"},
      {'p', {"0", "23"}, "Error: port must be between 1 and 22\n"},
      {'r', {"-1", "10001"}, "Error: reset delay must be in the range 0 to 10000\n"},
      {'s', {"0", "23"}, "Error: second port must be between 1 and 22\n"},
      {'t', {"0", "10001"}, "Error: timeout must be in the range 1 to 10000\n"},
  };
  std::vector<Case> cases;
  for (const Range& range : ranges) {
    const std::string flag = std::string("-") + range.letter;
    for (const std::string& value : range.outside) {
      cases.push_back({{flag, value, kFile}, range.message, 1});  // the file after it is not looked at
      cases.push_back({{kFile, flag + value}, range.message, 1});
    }
  }
  expect_all(cases);
}

// The speed's range error does not stop the scan: what follows is still
// looked at and reported, and then the run ends with status 1. The serial
// module never sees such a speed.
TEST_F(CommandLine, SpeedOutOfRangeIsReportedAndTheRunEnds) {
  const std::string range = "Error: baudrate must be in the range 19200 to 230400\n";
  expect_all({
      {{"-b", "9600", kFile}, range, 1},
      {{"-b", "460800", kFile}, range, 1},
      {{"-b", "230401", kFile}, range, 1},  // no "invalid baudrate" from the serial module
      {{"-b", "19199"}, range + no_file(), 1},
      {{"-b", "0", "-v"}, range + kBanner + kVerboseMode + no_file_verbose(), 1},
      {{"-b", "9600", kFile, "-t", "0"}, range + "Error: timeout must be in the range 1 to 10000\n", 1},
      {{"-b", "9600", kFile, "-b", "115200"}, range, 1},  // a later good value does not undo it
  });
}

// -b keeps a value that does not fit clamped to the 32-bit range, and
// refuses it; under -d the run ends after the scan, before the dump. (The
// poll sequence of such a speed would not fit its memory.)
TEST_F(CommandLine, SpeedThatDoesNotFitIsRefused) {
  auto expected = [&](const std::string& given) {
    return Case{{"-d", "-b", given, kFile},
                kBanner + level(1) + option("-b") + "Error: baudrate must be in the range 19200 to 230400\n" +
                    arg(kFile) + "executable name = kestrin\n" + "kestrin exiting\n",
                1};
  };
  expect_all({
      expected("2147483647"),
      expected("2147483648"),
      expected("99999999999"),
      expected("-2147483648"),
      expected("-2147483649"),
  });
}

TEST_F(CommandLine, MissingParameter) {
  const std::string v = kBanner + kVerboseMode;
  expect_all({
      // -a, -b, -c and -s stop the scan
      {{"-a"}, missing('a'), 1},
      {{kFile, "-a"}, missing('a'), 1},
      {{kFile, "-b"}, missing('b'), 1},
      {{kFile, "-c"}, missing('c'), 1},
      {{kFile, "-s"}, missing('s'), 1},
      {{"-v", kFile, "-s"}, v + missing('s'), 1},
      // -f, -n, -r and -t only report it: the value stays and is checked
      {{kFile, "-f"}, missing('f') + kNoPropeller, 1},
      {{kFile, "-n"}, missing('n') + kNoPropeller, 1},
      {{kFile, "-r"}, missing('r') + kNoPropeller, 1},
      {{kFile, "-t"}, missing('t') + kNoPropeller, 1},
      {{"-t"}, missing('t') + no_file(), 1},
      {{"-v", "-t"}, v + missing('t') + "using timeout 250\n" + no_file_verbose(), 1},
      {{"-v", "-f"}, v + missing('f') + "using interfile delay 1000\n" + no_file_verbose(), 1},
      {{"-v", "-t", "70", "-t"}, v + "using timeout 70\n" + missing('t') + "using timeout 70\n" + no_file_verbose(),
       1},
      // -p with no valid -p before it: the port is 0, out of range
      {{"-p"}, missing('p') + "Error: port must be between 1 and 22\n", 1},
      {{kFile, "-p"}, missing('p') + "Error: port must be between 1 and 22\n", 1},
  });
}

// With an earlier -p the missing parameter only reports, and that port is
// used: here it cannot be opened.
TEST_F(CommandLine, MissingPortParameterAfterAValidPortKeepsIt) {
  sim::Result r = run({"-p", "3", kFile, "-p"});
  EXPECT_EQ(r.err, missing('p') + "Error: Unable to initialize Propeller\n");
  EXPECT_EQ(r.out, "unable to open comport : No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLine, FixedPortOverridesTheAutomaticSearch) {
  const std::string v = kBanner + kVerboseMode;
  expect_all({
      {{"-p", "3", "-a", "5"}, "Option -p overrides -a (-a ignored)\n" + no_file(), 1},
      {{"-p", "3", "-a", "99"}, "Option -p overrides -a (-a ignored)\n" + no_file(), 1},  // not checked
      {{"-p", "3", "-a"}, missing('a'), 1},
      {{"-v", "-p", "3", "-a", "5"}, v + "using port /dev/ttyS2\nOption -p overrides -a (-a ignored)\n" +
                                         no_file_verbose(), 1},
      {{"-a", "5", "-p", "3"}, no_file(), 1},
      {{"-v", "-a", "5", "-p", "3"}, v + "auto mode will start at port /dev/ttyS4\nOption -p overrides -a\n"
                                         "using port /dev/ttyS2\n" + no_file_verbose(), 1},
      // -a 1 is the default search: nothing to override
      {{"-v", "-a", "1", "-p", "3"}, v + "auto mode will start at port /dev/ttyS0\nusing port /dev/ttyS2\n" +
                                         no_file_verbose(), 1},
  });
}

// Both orders end on the fixed port: it alone is opened.
TEST_F(CommandLine, FixedPortIsTheOneUsedInBothOrders) {
  for (const Args& order : {Args{"-p", "3", "-a", "5"}, Args{"-a", "5", "-p", "3"}}) {
    SCOPED_TRACE(joined(order));
    Args args = order;
    args.insert(args.end(), {"-t", "100", kFile});
    sim::Result r = run(args, {{3, {"no-chip"}}, {5, {}}});
    EXPECT_NE(r.err.find("No Propeller found on port /dev/ttyS2\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(3).opens, 1);
    EXPECT_EQ(r.ports.at(5).opens, 0);
  }
}

// ------------------------------------------------------------ files

TEST_F(CommandLine, EmptyArgumentIsAFileName) {
  sim::Result r = run({""});
  EXPECT_EQ(r.err, "Error: Unable to open file .binary\n");
  EXPECT_EQ(r.status, 1);
}

// A first file that cannot be opened for a reason other than its absence
// says why: a directory would otherwise read as a corrupt image.
TEST_F(CommandLine, FileThatCannotBeOpenedSaysWhy) {
  ASSERT_EQ(mkdir(dir_.file("d.binary").c_str(), 0755), 0);
  for (const Args& args : {Args{"d.binary"}, Args{"d"}, Args{"-p", "17", "d.binary"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim::Result r = run(args, {{17, {}}});
    EXPECT_EQ(r.err, "Error: Unable to open file d.binary\nhint: d.binary: Is a directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }
}

// What goes to standard output must arrive: a version nobody can read is
// no success.
TEST_F(CommandLine, UnwritableStandardOutputIsAnError) {
  for (const Args& args : {Args{"--version"}, Args{"--version", kFile}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim::Run setup{args, {}, dir_.path()};
    setup.stdout_path = "/dev/full";
    sim::Result r = sim::run_kestrin(setup);
    EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
  // The device list, where there is one to write.
  sim::Run setup{{"--list"}, {}, dir_.path()};
  setup.stdout_path = "/dev/full";
  sim::Result r = sim::run_kestrin(setup);
  EXPECT_EQ(r.status, 1);
  if (r.err != "No serial device present\n") {
    EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device\n");
  }
}

// A fourth file is reported and skipped; the first three go out in order
// (with -x every file goes to the running page loader), and the run ends
// with status 1.
TEST_F(CommandLine, FourthFileIsIgnored) {
  const std::vector<std::string> names = {"a.binary", "b.binary", "c.binary", "d.binary", "e.binary"};
  for (size_t i = 0; i < names.size(); ++i) dir_.write(names[i], sim::make_binary(512, static_cast<uint32_t>(i + 7)));
  Args args = {"-x", "-p", "17", "-f", "0"};
  args.insert(args.end(), names.begin(), names.end());
  sim::Result r = run(args, {{17, {"loader-running"}}});
  EXPECT_EQ(r.status, 1) << "the line asked for more than was loaded";
  EXPECT_EQ(r.err.find(kXmmOnly + "\ntoo many files specified - file d.binary will be ignored\n"
                                  "\ntoo many files specified - file e.binary will be ignored\n"
                                  "Using port /dev/ttyUSB0 for first upload\n"),
            0u)
      << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.eof_frames.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.file(i), sim::make_binary(512, static_cast<uint32_t>(i + 7))) << i;
}

}  // namespace

// ------------------------------------------------------------ long options

namespace {

class LongOptions : public CommandLine {};

TEST_F(LongOptions, HelpAndVersion) {
  expect_all({
      // --help on the standard output, for a pager; -h keeps its stream
      {{"--help"}, "", 0, usage()},
      {{"--help", "-v"}, "", 0, usage()},  // the scan stops at --help, as at -h
      {{"-v", "--help"}, kBanner + kVerboseMode, 0, verbose_usage()},
      {{kFile, "--help"}, "", 0, usage()},
      {{"--he"}, "", 0, usage()},
      // the version line goes to standard output, for scripts that read it
      {{"--version"}, "", 0, kBanner},
      {{"--version", kFile}, "", 0, kBanner},
      {{"-d", "--version"}, kBanner + level(1) + option("--version") + "kestrin exiting\n", 0, kBanner},
  });
}

TEST_F(LongOptions, UnknownOrMisusedStopWithStatusOne) {
  auto unrecognized = [](const std::string& a) { return "\nError: unrecognized switch: " + a + "\n"; };
  expect_all({
      {{"--bogus"}, unrecognized("--bogus"), 1},
      {{"--bogus=1", kFile}, unrecognized("--bogus=1"), 1},
      {{"--Help"}, unrecognized("--Help") + "hint: did you mean --help?\n", 1},  // no other case
      {{"--helpx"}, unrecognized("--helpx") + "hint: did you mean --help?\n", 1},
      {{"--re"}, "\nError: ambiguous switch: --re could be --reset-delay, --read-timeout, --reset\n", 1},
      {{"--exit=5"}, "\nError: ambiguous switch: --exit=5 could be --exit-code, --exit-after\n", 1},
      {{"--=help"}, unrecognized("--=help"), 1},
      {{"---help"}, unrecognized("---help") + "hint: did you mean --help?\n", 1},
      {{"--help=yes"}, "Option --help takes no parameter\n", 1},
      {{"--version="}, "Option --version takes no parameter\n", 1},
      {{"-d", "--bogus", "-v"}, kBanner + level(1) + option("--bogus") + unrecognized("--bogus") + "kestrin exiting\n",
       1},
  });
}

// An unknown long name close to one option, by a letter or two (case,
// a letter more, less, changed or swapped), is told which.
TEST_F(LongOptions, UnknownNameCloseToOneGetsAHint) {
  auto close = [](const std::string& typed, const std::string& name) {
    return Case{{typed, kFile}, "\nError: unrecognized switch: " + typed + "\nhint: did you mean --" + name + "?\n", 1};
  };
  expect_all({
      close("--fats", "fast"),
      close("--fsat=921600", "fast"),
      close("--fst", "fast"),
      close("--exitcode", "exit-code"),
      close("--exit-aftre=5", "exit-after"),
      close("--EEPROM", "eeprom"),
      close("--terminl", "terminal"),
      close("--identfy", "identify"),
      close("--rest", "reset"),
      close("--verbsoe", "verbose"),
      {{"--fastest", kFile}, "\nError: unrecognized switch: --fastest\n", 1},  // three letters more
      {{"--xy", kFile}, "\nError: unrecognized switch: --xy\n", 1},
  });
}

TEST_F(LongOptions, ResetLineValues) {
  const std::string v = kBanner + kVerboseMode;
  const std::string bad = "Error: reset line must be dtr, rts, none or gpio:[CHIP:]LINE[:inverted]\n";
  expect_all({
      {{"-v", "--reset=rts"}, v + "using reset line rts\n" + no_file_verbose(), 1},
      // in any case, as the line's names are printed
      {{"-v", "--reset=DTR"}, v + "using reset line dtr\n" + no_file_verbose(), 1},
      {{"-v", "--reset=Rts"}, v + "using reset line rts\n" + no_file_verbose(), 1},
      {{"-v", "--reset", "NONE"}, v + "using reset line none\n" + no_file_verbose(), 1},
      {{"-v", "--reset", "none"}, v + "using reset line none\n" + no_file_verbose(), 1},
      {{"-v", "--reset=gpio:gpiochip4:17:inverted"}, v + "using reset line gpio:gpiochip4:17:inverted\n" +
                                                      no_file_verbose(), 1},
      {{"-v", "--reset", "dtr", kFile}, v + "using reset line dtr\n" + kLoading + kNoPropeller, 1},
      {{"--reset=rts"}, no_file(), 1},
      {{"--reset=foo"}, bad, 1},
      {{"--reset="}, bad, 1},
      {{"--reset=rts,dtr", kFile}, bad, 1},
      {{"--reset", kFile}, bad, 1},  // the next argument is the value, whatever it is
      {{kFile, "--reset"}, "Option --reset requires a parameter\n", 1},
      // a consumed value is no argument of its own in the trace
      {{"-d", "--reset", "rts"}, kBanner + level(1) + option("--reset") + "using reset line rts\n" +
                                     "executable name = kestrin\n" + no_file_verbose() + "kestrin exiting\n", 1},
  });
}

// A --fast= without its rate says the rate was empty, rather than ending
// the line on "not ".
TEST_F(LongOptions, EmptyRateIsNamed) {
  const std::string rates = "Error: --fast takes 460800, 921600, 1000000, 1500000, 2000000 or 3000000 bit/s, not ";
  const std::string speed = " is not a speed of the serial port\n";
  expect_all({
      {{"--fast=", kFile}, rates + "an empty value\n", 1},
      {{"--fast=9x", kFile}, rates + "9x\n", 1},
      {{"--terminal=", kFile}, "Error: terminal baudrate (an empty value)" + speed, 1},
      {{"--terminal=9x", kFile}, "Error: terminal baudrate 9x" + speed, 1},
  });
}

// After "--" every argument is a file, whatever it looks like.
TEST_F(LongOptions, DoubleDashEndsTheOptions) {
  expect_all({
      {{"--"}, no_file(), 1},
      {{"--", "--help"}, "Error: Unable to open file --help.binary\n", 1},
      {{"--", "-h"}, "Error: Unable to open file -h.binary\n", 1},
      {{"--", "--"}, "Error: Unable to open file --.binary\n", 1},
      {{"-v", "--", "-x"}, kBanner + kVerboseMode + "Loading Propeller binary -x.binary\n" +
                               "Error: Unable to open file -x.binary\n", 1},
      // the trace shows it as an argument, not as a switch
      {{"-d", "--", "-e"}, kBanner + level(1) + arg("--") + arg("-e") + "executable name = kestrin\n" +
                               "Loading Propeller binary -e.binary\nError: Unable to open file -e.binary\n", 1},
  });
}

// A file whose name looks like an option loads as a file: "-e" after "--"
// is a RAM load of -e.binary, not EEPROM mode.
TEST_F(LongOptions, FileAfterDoubleDashLoads) {
  dir_.write("-e.binary", sim::make_binary(64));
  sim::Result r = run({"-p", "17", "--", "-e"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(17).chip.command, 1);
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
}

}  // namespace
