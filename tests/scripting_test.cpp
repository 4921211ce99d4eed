// kestrin from scripts and Makefiles, end to end: long names for every
// option, -q, a port from KESTRIN_PORT or a bare device name, --identify,
// the name rule's second chance, and the hints after a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

const std::string kUsingUsb0 = "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n";
const std::string kUsingUsb0First = "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n";

class Scripting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("prog.binary", sim::make_binary(64));
    dir.write("data.bin", sim::make_page_file(1024));
  }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports,
                  const std::map<std::string, std::string>& env = {}) {
    sim::Run r{args, ports, dir.path()};
    r.env = env;
    return sim::run_kestrin(r);
  }

  sim::TempDir dir;
};

// ------------------------------------------------------------ long names

// A load given only by long names, prefixes among them, does what the
// letters do: EEPROM mode, the speed, the double reset, the cpu, the files.
TEST_F(Scripting, LongNamesLoadAsTheLettersDo) {
  for (const Args& options : {Args{"-p", "17", "-b", "57600", "-t", "100", "-e", "-f", "0", "-n", "0", "-c", "3",
                                   "-z", "-r", "0"},
                              Args{"--port", "17", "--baud=57600", "--read-timeout", "100", "--eeprom",
                                   "--file-delay=0", "--sync-timeout", "0", "--default-cpu=3", "--double-reset",
                                   "--reset-delay", "0"},
                              Args{"--po", "17", "--ba=57600", "--read", "100", "--ee", "--file=0", "--sy", "0",
                                   "--def=3", "--dou", "--reset-d", "0"}}) {
    SCOPED_TRACE(options[0]);
    Args args = options;
    args.insert(args.end(), {"prog.binary", "data.bin"});
    sim::Result r = run(args, {{17, {"cpu=3"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.command, 3) << "EEPROM mode";
    EXPECT_EQ(chip.resets.size(), 2u) << "double reset";
    EXPECT_EQ(chip.speeds[1], 57600);
    EXPECT_EQ(chip.file(0), sim::make_page_file(1024));
    ASSERT_FALSE(chip.pages.empty());
    EXPECT_EQ(chip.pages[0].cpu, 3);
  }
}

// Each long name confirms under --verbose what its letter confirms under -v.
TEST_F(Scripting, EveryLongNameActsAsItsLetter) {
  struct Pair {
    Args letters, names;
  };
  const std::vector<Pair> pairs = {
      {{"-a", "17"}, {"--search-from", "17"}},   {{"-b", "19200"}, {"--baud=19200"}},
      {{"-c", "9"}, {"--default-cpu", "9"}},     {{"-d"}, {"--debug"}},
      {{"-e"}, {"--eeprom"}},                    {{"-f", "7"}, {"--file-delay=7"}},
      {{"-n", "8"}, {"--sync-timeout=8"}},       {{"-p", "5"}, {"--port", "5"}},
      {{"-r", "6"}, {"--reset-delay", "6"}},     {{"-s", "4"}, {"--second-port=4"}},
      {{"-t", "99"}, {"--read-timeout=99"}},     {{"-w"}, {"--wait"}},
      {{"-x"}, {"--pages-only"}},                {{"-z"}, {"--double-reset"}},
      {{"-h"}, {"--help"}},                      {{"-l"}, {"--list"}},
      {{"-T"}, {"--terminal"}},                  {{"-q"}, {"--quiet"}},
      {{"-b", "abc"}, {"--baud", "abc"}},        {{"-c", "0"}, {"--default-cpu=0"}},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.names[0]);
    Args letters = {"-v"}, names = {"--verbose"};
    letters.insert(letters.end(), pair.letters.begin(), pair.letters.end());
    names.insert(names.end(), pair.names.begin(), pair.names.end());
    sim::Result by_letter = run(letters, {});
    sim::Result by_name = run(names, {});
    EXPECT_EQ(by_name.status, by_letter.status);
    std::string err = by_letter.err;
    // The messages that name the option say it as it was given.
    if (pair.letters[0] == "-b" && pair.letters[1] == "abc") err.replace(err.find("-b:"), 3, "--baud:");
    if (pair.letters[0] == "-h") {
      EXPECT_EQ(by_name.out, by_letter.err.substr(by_letter.err.find("usage:"))) << "--help on the standard output";
      continue;
    }
    EXPECT_EQ(by_name.err, err);
    EXPECT_EQ(by_name.out, by_letter.out);
  }
}

// --terminal takes its speed from the next argument only when that is a
// number; anything else there is a file.
TEST_F(Scripting, TerminalSpeedAsTheNextArgument) {
  sim::Result r = run({"-v", "--terminal", "9600"}, {});
  EXPECT_NE(r.err.find("terminal mode at 9600 bit/s\n"), std::string::npos) << r.err;
  r = run({"-v", "--terminal", "prog.binary", "-p", "17", "--exit-after=100"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("terminal mode\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
}

// ------------------------------------------------------------ quiet

TEST_F(Scripting, QuietSaysNothingWhenTheRunSucceeds) {
  const std::vector<Args> lines = {
      {"-q", "-p", "17", "prog.binary"},
      {"-p", "17", "prog.binary", "--quiet"},
      {"-q", "-p", "17", "-f", "0", "prog.binary", "data.bin"},
      {"-q", "-p", "17", "-f", "0", "prog.binary", "--cpu=2", "data.bin"},  // no summary either
      {"-x", "-q", "-p", "17", "-f", "0", "data.bin"},                      // nor the -x line before -q
      {"-q", "prog.binary"},                                                 // the search
  };
  for (const Args& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    Faults chip = args[0] == "-x" ? Faults{"loader-running"} : Faults{"also-cpu=2"};
    sim::Run run{args, {{17, chip}}, dir.path()};
    run.stderr_is_terminal = true;  // no progress line either
    sim::Result r = sim::run_kestrin(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

// Quiet in the terminal on a keyboard: no line about how to end it, the
// keyboard still raw (Ctrl-] still ends it), the chip's output on stdout.
TEST_F(Scripting, QuietTerminalOnAKeyboard) {
  sim::Run run{{"-q", "-p", "17", "-T", "prog.binary"}, {{17, {"prints=6f6b0a"}}}, dir.path()};
  run.stdin_is_terminal = true;
  run.stderr_is_terminal = true;
  run.keys = "a\x1d";
  sim::Result r = sim::run_kestrin(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ok\n");
  const Bytes& input = r.ports.at(17).chip.program_input;
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input.back(), 'a') << "typed, and Ctrl-] not sent";
  EXPECT_TRUE(r.stdin_restored);
}

TEST_F(Scripting, QuietStillShowsEveryFailure) {
  struct Case {
    Args args;
    Faults chip;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-q", "-p", "17", "missing.binary"}, {}, "Error: Unable to open file missing.binary\n"},
      {{"-q", "-p", "17", "-t", "100", "prog.binary"}, {"no-chip"}, "No Propeller found on port /dev/ttyUSB0\n"},
      {{"-q", "-p", "17", "prog.binary"}, {"checksum-reply=ff"}, kRamChecksum},
      {{"-q", "-b", "9600", "prog.binary"}, {}, "Error: baudrate must be in the range 19200 to 230400\n"},
      {{"-q", "-p", "17", "prog.binary"}, {"version=2"},
       "Error: Unknown Propeller version\nhint: a Propeller version 2 answered; kestrin loads version 1\n"},
      {{"-q", "-p", "17", "-f", "0", "-n", "0", "-t", "100", "prog.binary", "--cpu=2", "data.bin"},
       {},
       "Warning: no sync received for addr 00000000\nWarning: no sync received for addr 00000000\n"
       "Warning: no sync received for addr 00000000\nWarning: no sync received for addr 00000000\n"
       "Warning: no sync received for addr 00000000\nError: too many retries for addr 00000000\n" +
           no_loader_hint() + "cpu 2: data.bin: failed, too many retries for addr 00000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Result r = run(c.args, {{17, c.chip}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// ------------------------------------------------------------ the port

// KESTRIN_PORT names the port when the line has neither -p nor -a, in any
// form -p takes; -p wins, and so does an explicit search.
TEST_F(Scripting, PortFromTheEnvironment) {
  struct Case {
    std::string variable;
    Args args;
    int loaded_on;  // the port that loads; 0: none
    std::string err;
  };
  const std::vector<Case> cases = {
      {"17", {}, 17, kProbing + kUsingUsb0},
      {"/dev/ttyUSB0", {}, 17, kProbing + kUsingUsb0},
      {"ttyUSB0", {}, 17, kProbing + kUsingUsb0},
      {"17", {"-p", "18"}, 18, kProbing + "Using Propeller (version 1) on port /dev/ttyUSB1 for upload\n"},
      {"18", {"-a", "17"}, 17, kProbing + "Found Propeller (version 1) on port /dev/ttyUSB0 for upload\n"},
      {"", {}, 17, kProbing + kProbing + "Found Propeller (version 1) on port /dev/ttyUSB0 for upload\n"},
      {"23", {}, 0, "Error: KESTRIN_PORT: port must be between 1 and 22\n"},
      {"17x", {}, 0, "Error: KESTRIN_PORT: '17x' is not a number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("KESTRIN_PORT=" + c.variable + " " + testing::PrintToString(c.args));
    Args args = c.args;
    args.push_back("prog.binary");
    // Port 3 comes first in a search: it has a chip that never answers.
    sim::Result r = run(args, {{3, {"no-chip"}}, {17, {}}, {18, {}}}, {{"KESTRIN_PORT", c.variable}});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.loaded_on ? 0 : 1);
    for (int port : {17, 18}) EXPECT_EQ(r.ports.at(port).chip.load_complete, port == c.loaded_on) << port;
    if (!c.loaded_on) {
      for (int port : {3, 17, 18}) EXPECT_EQ(r.ports.at(port).opens, 0) << port;
    }
  }
}

// A port value that is not a number names a device under /dev.
TEST_F(Scripting, BareDeviceName) {
  sim::Result r = run({"-p", "ttyACM0", "prog.binary"}, {{99, {}, "/dev/ttyACM0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kProbing + "Using Propeller (version 1) on port /dev/ttyACM0 for upload\n");
  EXPECT_TRUE(r.ports.at(99).chip.load_complete);

  r = run({"-p", "ttyUSB0", "prog.binary"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);

  r = run({"-p", "ttyACM7", "prog.binary"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no such serial device: /dev/ttyACM7 (kestrin --list shows the ports present)\n");
}

// ------------------------------------------------------------ identify

// --identify resets and names the chip, and sends nothing after the
// handshake: the ROM then boots the EEPROM, as after any reset.
TEST_F(Scripting, IdentifyNamesTheChipAndLoadsNothing) {
  struct Case {
    Args args;
    std::vector<sim::Port> ports;
    int port;  // the chip that answers; 0: none
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--identify", "-p", "17"}, {{17, {}}}, 17, "Propeller version 1 on /dev/ttyUSB0\n", kProbing},
      {{"--ident", "-p", "ttyUSB0"}, {{17, {}}}, 17, "Propeller version 1 on /dev/ttyUSB0\n", kProbing},
      {{"--identify"}, {{3, {"no-chip"}}, {18, {}}}, 18, "Propeller version 1 on /dev/ttyUSB1\n",
       kProbing + kProbing},
      {{"--identify", "-a", "18"}, {{17, {}}, {18, {"version=2"}}}, 18, "Propeller version 2 on /dev/ttyUSB1\n",
       kProbing},
      {{"--identify", "-q", "-p", "17"}, {{17, {}}}, 17, "Propeller version 1 on /dev/ttyUSB0\n", ""},
      {{"--identify", "-p", "17", "-t", "100"}, {{17, {"no-chip"}}}, 0, "", kProbing + "No Propeller found on port /dev/ttyUSB0\n"},
      {{"--identify", "-a", "17", "-t", "100"}, {{17, {"no-chip"}}}, 0, "", kProbing + kNoPropeller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Result r = run(c.args, c.ports);
    EXPECT_EQ(r.status, c.port ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    for (const sim::Port& p : c.ports) {
      const sim::ChipRecord& chip = r.ports.at(p.number).chip;
      EXPECT_EQ(chip.handshake_ok, p.number == c.port) << p.number;
      EXPECT_EQ(chip.version_sent.size(), p.number == c.port ? 4u : 0u) << p.number;
      EXPECT_EQ(chip.command, -1) << "no command after the handshake";
      if (p.number == c.port) {
        EXPECT_EQ(chip.received.size(), 255u) << "the handshake and the clocks of the answer and the version only";
        EXPECT_TRUE(r.ports.at(p.number).restored);
      }
    }
  }
}

// --identify with something to load, or to do after a load, is refused
// before any port is opened: it would be ignored.
TEST_F(Scripting, IdentifyWithALoadIsRefused) {
  const std::string refused = "Error: --identify loads nothing; leave out the file names and load options\n";
  for (const Args& extra : {Args{"prog.binary"}, Args{"-e"}, Args{"--eeprom"}, Args{"-T"}, Args{"--terminal=9600"},
                            Args{"--exit-code"}, Args{"--exit-after=100"}, Args{"-qe"}}) {
    for (bool identify_first : {true, false}) {
      Args args = {"-p", "17"};
      if (identify_first) args.push_back("--identify");
      args.insert(args.end(), extra.begin(), extra.end());
      if (!identify_first) args.push_back("--identify");
      SCOPED_TRACE(testing::PrintToString(args));
      sim::Result r = run(args, {{17, {}}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, refused);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.ports.at(17).opens, 0);
    }
  }
}

// ------------------------------------------------------------ files

// The name rule adds ".binary" to a name without a known extension; when
// that name cannot be opened and the name as given is a file, that is the
// file. When both exist, the rule's name wins.
TEST_F(Scripting, NameRuleBothWays) {
  const Bytes image = sim::make_binary(96, 5), other = sim::make_binary(128, 6);
  const Bytes pages = sim::make_page_file(1024, 3), other_pages = sim::make_page_file(512, 4);
  struct Case {
    std::vector<std::pair<std::string, Bytes>> files;
    Args names;
    Bytes first, second;
  };
  const std::vector<Case> cases = {
      {{{"text.txt", image}, {"notes.txt", pages}}, {"text.txt", "notes.txt"}, image, pages},
      {{{"prog", other}, {"prog.binary", image}, {"more", other_pages}, {"more.binary", pages}},
       {"prog", "more"},
       image,
       pages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    sim::TempDir files;
    for (const auto& [name, bytes] : c.files) files.write(name, bytes);
    Args args = {"-v", "-p", "17", "-f", "0"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    sim::Result r = sim::run_kestrin({args, {{17, {}}}, files.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.image, c.first);
    EXPECT_EQ(chip.file(0), c.second);
  }
  sim::Result r = run({"-p", "17", "nothing.txt"}, {{17, {}}});
  EXPECT_EQ(r.err, "Error: Unable to open file nothing.txt.binary\n");
  EXPECT_EQ(r.ports.at(17).opens, 0);
}

// ------------------------------------------------------------ hints

// A first file that starts no page loader: the pages find nobody, and the
// hint says where to look. A loader that answers wrongly gets none.
TEST_F(Scripting, HintWhenNoPageLoaderAnswers) {
  sim::Result r = run({"-p", "17", "-f", "0", "-n", "0", "-t", "100", "prog.binary", "data.bin"}, {{17, {"no-loader"}}});
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Error: too many retries for addr 00000000\n" + no_loader_hint();
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;

  r = run({"-p", "17", "-f", "0", "-n", "0", "-c", "2", "-t", "100", "prog.binary", "data.bin"}, {{17, {"cpu=1"}}});
  EXPECT_NE(r.err.find(no_loader_hint()), std::string::npos) << "the loader listens for another cpu";

  r = run({"-p", "17", "-f", "0", "prog.binary", "data.bin"}, {{17, {"lrc-wrong"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: too many retries for addr 00000000\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
}

}  // namespace
