// The terminal after the load, end to end: the real kestrin against a
// simulated chip whose image is a user's program ("prints=...", "exits=N"),
// with standard input on a pipe or on a pseudo-terminal as the keyboard.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

const std::string kLost = "Error: lost /dev/ttyUSB0: the device hung up\n";

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string prints(const std::string& text) { return "prints=" + hex(Bytes(text.begin(), text.end())); }

Bytes all_byte_values() {
  Bytes bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// No line event between the start of the program and the end of the run
// but the speed changes the terminal asked for: no reopen, no DTR edge.
void expect_line_kept(const sim::PortResult& port) {
  ASSERT_FALSE(port.chip.program_starts.empty()) << "the program never ran";
  const int64_t started = port.chip.program_starts.front();
  EXPECT_EQ(port.opens, 1);
  for (const sim::PortEvent& e : port.events) {
    if (e.t_ns < started) continue;
    EXPECT_NE(e.kind, sim::kPortOpen) << "reopened after the load";
    EXPECT_NE(e.kind, sim::kPortDtr) << "DTR changed after the load, value " << e.value;
    if (e.kind == sim::kPortClose) {
      EXPECT_EQ(&e, &port.events.back()) << "closed before the end";
    }
  }
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("prog.binary", sim::make_binary(64));
    dir.write("loader.binary", sim::make_binary(256, 2));
    dir.write("data.bin", Bytes(700, 0x5A));
  }

  sim::Run run(const std::vector<std::string>& args, const Faults& chip) {
    sim::Run r;
    r.args = args;
    r.ports = {{17, chip}};
    r.cwd = dir.path();
    r.timeout_ms = 20000;
    return r;
  }

  sim::TempDir dir;
};

// ---------------------------------------------------------- the relay

TEST_F(Terminal, ChipOutputReachesStdoutByteForByte) {
  // Every byte value, FF and 00 and Ctrl-] among them, then the exit sequence.
  sim::Run r = run({"-p", "17", "--terminal", "--exit-code", "prog.binary"},
                   {"prints=" + hex(all_byte_values()), "exits=7"});
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 7) << res.err;
  EXPECT_EQ(res.out, text_of(all_byte_values()));
  const sim::PortResult& port = res.ports.at(17);
  expect_line_kept(port);
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(port.restored);
}

TEST_F(Terminal, PipedStdinReachesTheChipAndOutputGoesOnAfterItEnds) {
  // The program echoes: the echo of the piped bytes arrives after their end
  // of input, and a signal ends the run.
  const std::string sent = std::string("line one\nbinary \x00\xff\x1d\x03 end", 22);
  sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints("Hi"), "echo"});
  r.stdin_text = sent;
  r.signal = SIGTERM;
  r.signal_after_out = sent;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_TRUE(res.signal_sent);
  EXPECT_EQ(res.status, 128 + SIGTERM) << res.err;
  EXPECT_EQ(res.out.substr(0, 2), "Hi");
  EXPECT_TRUE(ends_with(res.out, sent)) << "Ctrl-] on a pipe is data";
  const sim::ChipRecord& chip = res.ports.at(17).chip;
  EXPECT_TRUE(ends_with(text_of(chip.program_input), sent));
  EXPECT_FALSE(has(res.err, "Terminal on")) << "the Ctrl-] hint is for a keyboard";
  expect_line_kept(res.ports.at(17));
}

TEST_F(Terminal, StdinAtItsEndAtOnceStillShowsTheOutput) {
  // /dev/null or an empty file, as an IDE gives: the chip's output still
  // comes, and the exit sequence ends the run.
  sim::Run r = run({"-p", "17", "-T", "--exit-code", "prog.binary"}, {prints("late\n"), "exits=4"});
  r.stdin_is_empty_file = true;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 4) << res.err;
  EXPECT_EQ(res.out, "late\n");
}

// --exit-after ends the terminal with status 0 once the line has been idle
// both ways for its time: a run that otherwise ends only by a signal. The
// chip's exit code still wins.
TEST_F(Terminal, ExitAfterAnIdleLineEndsIt) {
  const int64_t kMs = 1000000;
  struct Case {
    std::vector<std::string> args;
    Faults chip;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-T", "--exit-after=300"}, {prints("done\n")}, 0},
      {{"-T", "--exit-after", "300"}, {prints("done\n")}, 0},
      {{"--terminal", "--exit-a=300"}, {prints("done\n")}, 0},
      {{"-T", "--exit-code", "--exit-after=5000"}, {prints("done\n"), "exits=3"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-p", "17"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("prog.binary");
    sim::Run r = run(args, c.chip);
    r.stdin_is_empty_file = true;
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(res.out, "done\n");
    const sim::PortResult& port = res.ports.at(17);
    expect_line_kept(port);
    EXPECT_TRUE(port.restored);
    if (c.status == 0) {
      EXPECT_GE(res.end_ns - port.chip.program_starts.front(), 300 * kMs) << "not before the line was idle";
    }
  }

}

TEST_F(Terminal, KeyboardIsRawAndCtrlRightBracketEndsIt) {
  sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints("ready\r\n")});
  r.stdin_is_terminal = true;
  r.keys = "ab\x03z\x1dnot sent";  // Ctrl-C is a byte for the chip
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(has(res.err, "Terminal on /dev/ttyUSB0 at 115200 bit/s; Ctrl-] ends it\n")) << res.err;
  const sim::PortResult& port = res.ports.at(17);
  EXPECT_TRUE(ends_with(text_of(port.chip.program_input), "ab\x03z"));
  EXPECT_FALSE(has(text_of(port.chip.program_input), "not sent"));
  EXPECT_TRUE(res.stdin_restored) << "the keyboard's settings are back";
  EXPECT_TRUE(port.restored);
  expect_line_kept(port);
}

TEST_F(Terminal, SpeedSwitchesBeforeTheTerminal) {
  // The program talks at 9600 only; the load runs at 115200.
  for (bool keyboard : {false, true}) {
    SCOPED_TRACE(keyboard ? "keyboard" : "pipe");
    sim::Run r = run({"-p", "17", "--terminal=9600", "--exit-code", "prog.binary"},
                     {prints("slow\n"), "program-baud=9600", "exits=0"});
    r.stdin_is_terminal = keyboard;
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "slow\n");
    EXPECT_EQ(has(res.err, "Terminal on /dev/ttyUSB0 at 9600 bit/s; Ctrl-] ends it\n"), keyboard) << res.err;
    const sim::PortResult& port = res.ports.at(17);
    expect_line_kept(port);
    ASSERT_FALSE(port.chip.speeds.empty());
    EXPECT_EQ(port.chip.speeds.back(), 9600);
    EXPECT_TRUE(port.restored);
    if (keyboard) {
      EXPECT_TRUE(res.stdin_restored);
    }
  }
}

TEST_F(Terminal, ExitSequenceOnlyWithExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Faults chip;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"status 5", {"--exit-code"}, {prints("pass\n"), "exits=5"}, 5, "pass\n"},
      {"FF FF 00 S: the first FF is output", {"--exit-code"}, {"prints=41ff", "exits=3"}, 3, "A\xff"},
      {"FF 01 is output", {"--exit-code"}, {"prints=ff01ff0042", "exits=0"}, 0x42, "\xff\x01"},
      {"plain output without the option", {}, {"prints=4f4b", "exits=5", "unplug-after-output"}, 1,
       std::string("OK\xff\x00\x05", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-p", "17", "-T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("prog.binary");
    sim::Result res = sim::run_kestrin(run(args, c.chip));
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(res.out, c.out);
  }
}

TEST_F(Terminal, HangUpEndsItWithStatusOne) {
  sim::Result res = sim::run_kestrin(run({"-p", "17", "-T", "prog.binary"}, {prints("bye"), "unplug-after-output"}));
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, "bye");
  EXPECT_TRUE(ends_with(res.err, kLost)) << res.err;
  EXPECT_TRUE(res.ports.at(17).unplugged);
}

TEST_F(Terminal, HangUpRestoresTheKeyboard) {
  sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints("bye"), "unplug-after-output"});
  r.stdin_is_terminal = true;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(ends_with(res.err, kLost)) << res.err;
  EXPECT_TRUE(res.stdin_restored);
}

TEST_F(Terminal, SigtermRestoresThePortAndTheKeyboard) {
  sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints("ready\r\n")});
  r.stdin_is_terminal = true;
  r.signal = SIGTERM;
  r.signal_after_out = "ready\r\n";
  sim::Result res = sim::run_kestrin(r);
  EXPECT_TRUE(res.signal_sent);
  EXPECT_EQ(res.status, 128 + SIGTERM) << res.err;
  EXPECT_TRUE(has(res.err, "Interrupted")) << res.err;
  EXPECT_TRUE(res.stdin_restored) << "the keyboard's settings are back";
  EXPECT_TRUE(res.ports.at(17).restored);
  expect_line_kept(res.ports.at(17));
}

TEST_F(Terminal, EverySignalThatEndsItPutsTheKeyboardAndThePortBack) {
  for (int signal : {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                     SIGRTMIN + 2}) {
    SCOPED_TRACE(signal);
    sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints("ready\r\n")});
    r.stdin_is_terminal = true;
    r.signal = signal;
    r.signal_after_out = "ready\r\n";
    sim::Result res = sim::run_kestrin(r);
    EXPECT_TRUE(res.signal_sent);
    EXPECT_EQ(res.status, 128 + signal) << res.err;
    EXPECT_TRUE(ends_with(res.err, "Interrupted during the terminal on /dev/ttyUSB0\n")) << res.err;
    EXPECT_TRUE(res.stdin_restored) << "the keyboard's settings are back";
    EXPECT_TRUE(res.ports.at(17).restored);
  }
}

// A signal while the chip's last line is open: where the message and the
// chip's output share one place (a shell's terminal, a log of 2>&1) the
// "Interrupted" line starts a line of its own; where they go apart, neither
// stream gets a byte more. Held bytes of a possible exit sequence are shown
// first, and the line end follows them.
TEST_F(Terminal, InterruptedLineStartsALineOfItsOwnAfterTheChipsOutput) {
  const std::string interrupted = "Interrupted during the terminal on /dev/ttyUSB0\n";
  struct Case {
    const char* name;
    std::string printed;     // what the program prints
    std::string signal_after;
    bool exit_code;
    bool shared;
    std::string out, err;    // what each stream shows in the end
  } cases[] = {
      {"shared, open line", "ready", "ready", false, true, "ready\n" + interrupted, ""},
      {"shared, ended line", "ready\n", "ready\n", false, true, "ready\n" + interrupted, ""},
      {"shared, held bytes", "ready\xff", "ready", true, true, "ready\xff\n" + interrupted, ""},
      {"apart, open line", "ready", "ready", false, false, "ready", interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-q", "-p", "17", "-T", "prog.binary"};
    if (c.exit_code) args.insert(args.begin() + 4, "--exit-code");
    sim::Run r = run(args, {prints(c.printed)});
    r.stdin_open_ms = 20000;  // no end of input: the terminal waits
    r.stderr_to_stdout = c.shared;
    r.signal = SIGTERM;
    r.signal_after_out = c.signal_after;
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 128 + SIGTERM) << res.err;
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
  }
}

TEST_F(Terminal, OutputPastTheFileSizeLimitPutsTheKeyboardBack) {
  // kestrin -T prog.binary >log under ulimit -f: the chip's output goes past
  // the limit, and the kernel's SIGXFSZ ends the run.
  sim::TempDir out;
  sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints(std::string(3000, 'x'))});
  r.stdin_is_terminal = true;
  r.stdout_path = out.file("log");
  r.file_size_limit = 1024;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 128 + SIGXFSZ) << res.err;
  EXPECT_EQ(res.out, std::string(1024, 'x'));
  EXPECT_TRUE(ends_with(res.err, "Interrupted during the terminal on /dev/ttyUSB0\n")) << res.err;
  EXPECT_TRUE(res.stdin_restored) << "the keyboard's settings are back";
  EXPECT_TRUE(res.ports.at(17).restored);
}

// The exit code and the idle limit come from the terminal: either alone
// opens it, and the run ends with the chip's status, or after the quiet.
TEST_F(Terminal, ExitCodeOrExitAfterAloneOpensIt) {
  struct Case {
    std::vector<std::string> args;
    Faults chip;
    int status;
    std::string out;
  } cases[] = {
      {{"--exit-code"}, {prints("done\n"), "exits=9"}, 9, "done\n"},
      {{"--exit-code"}, {prints("ok\n"), "exits=0"}, 0, "ok\n"},
      {{"--exit-after=200"}, {prints("hi")}, 0, "hi"},
      {{"--exit-after=200", "--exit-code"}, {prints("bye"), "exits=3"}, 3, "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-q", "-p", "17"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("prog.binary");
    sim::Run r = run(args, c.chip);
    r.stdin_open_ms = 20000;  // no end of input: only the chip or the quiet ends it
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, "");
    expect_line_kept(res.ports.at(17));
  }
}

TEST_F(Terminal, ExitSequenceEndsItWhateverTheGaps) {
  // A program that prints slowly, or an adapter that delivers late: the
  // held bytes may be shown meanwhile, and the sequence still ends the run.
  for (int gap_ms : {0, 150, 400}) {
    SCOPED_TRACE(gap_ms);
    sim::Run r = run({"-p", "17", "-T", "--exit-code", "prog.binary"},
                     {prints("done\n"), "exits=9", "exit-gap-ms=" + std::to_string(gap_ms)});
    r.timeout_ms = 5000;
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 9) << res.err;
    ASSERT_EQ(res.out.substr(0, 5), "done\n");
    EXPECT_EQ(std::string("\xff\x00", 2).compare(0, res.out.size() - 5, res.out, 5), 0)
        << "nothing but what was held of FF 00: " << hex(Bytes(res.out.begin(), res.out.end()));
    if (gap_ms == 0) {
      EXPECT_EQ(res.out, "done\n");
    }
  }
}

TEST_F(Terminal, HeldBytesAreShownOnEveryWayOut) {
  // A trailing FF (or FF 00) may start the exit sequence, so it is held
  // back; when the run ends first it is output after all.
  struct Case {
    const char* name;
    std::string printed;
    Faults more;
    int signal;
    int status;
  };
  const Case cases[] = {
      {"FF, then a hang-up", "bye\xff", {"unplug-after-output=20"}, 0, 1},
      {"FF 00, then a hang-up", std::string("bye\xff\x00", 5), {"unplug-after-output=20"}, 0, 1},
      {"FF, then SIGTERM", "bye\xff", {}, SIGTERM, 128 + SIGTERM},
      {"FF 00, then SIGINT", std::string("bye\xff\x00", 5), {}, SIGINT, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults chip = {prints(c.printed)};
    chip.insert(chip.end(), c.more.begin(), c.more.end());
    sim::Run r = run({"-p", "17", "-T", "--exit-code", "prog.binary"}, chip);
    r.signal = c.signal;
    r.signal_after_out = "bye";
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(res.out, c.printed);
  }
}

TEST_F(Terminal, InputAfterTheEnterOfTheWaitPromptReachesTheChip) {
  // -w reads its ENTER from the same pipe that the terminal then sends on.
  sim::Run r = run({"-p", "17", "-w", "-T", "loader.binary", "data.bin"},
                   {prints("started\n"), "echo", "program-after-files=1"});
  r.stdin_text = "\nafter the enter";
  r.signal = SIGTERM;
  r.signal_after_out = "started\nafter the enter";
  r.timeout_ms = 10000;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 128 + SIGTERM) << res.err;
  EXPECT_EQ(text_of(res.ports.at(17).chip.program_input), "after the enter");
}

TEST_F(Terminal, CtrlRightBracketEndsTheProgramsLastLine) {
  // On a shell's terminal: the prompt that follows starts on a line of its
  // own, and a line the program ended gets no empty one after it.
  for (const std::string& printed : {std::string("no line end"), std::string("line end\r\n")}) {
    SCOPED_TRACE(printed);
    sim::Run r = run({"-p", "17", "-T", "prog.binary"}, {prints(printed)});
    r.stdin_is_terminal = true;
    r.stdout_is_keyboard = true;
    r.keys_after_out = printed;
    r.keys = "\x1d";
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, printed == "no line end" ? "no line end\r\n" : printed);
    EXPECT_TRUE(res.stdin_restored);
  }
}

// ---------------------------------------------------------- which runs

TEST_F(Terminal, AfterFollowOnFilesAndAfterX) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Faults chip;
  };
  const Case cases[] = {
      {"after the follow-on file", {"-p", "17", "-f", "0", "-T", "--exit-code", "loader.binary", "data.bin"},
       {prints("started\n"), "exits=0", "program-after-files=1"}},
      {"after the files of -x", {"-x", "-p", "17", "-f", "0", "-T", "--exit-code", "data.bin", "data.bin"},
       {"loader-running", prints("started\n"), "exits=0", "program-after-files=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Result res = sim::run_kestrin(run(c.args, c.chip));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "started\n");
    const sim::PortResult& port = res.ports.at(17);
    expect_line_kept(port);
    EXPECT_EQ(port.closes, 1);
  }
}

TEST_F(Terminal, FailedLoadStartsNoTerminal) {
  // The chip's program would run and talk, but kestrin ends as without -T.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Faults chip;
  };
  const Case cases[] = {
      {"checksum refused", {"-p", "17", "-T", "prog.binary"}, {"checksum-reply=ff", prints("x")}},
      {"no Propeller", {"-p", "17", "-T", "prog.binary"}, {"no-chip"}},
      {"a page never confirmed",
       {"-p", "17", "-f", "0", "-n", "0", "-T", "loader.binary", "data.bin"},
       {"lrc-wrong", prints("x"), "program-after-files=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Result res = sim::run_kestrin(run(c.args, c.chip));
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(has(res.err, "Terminal")) << res.err;
  }
}

TEST_F(Terminal, BadSpeedIsACommandLineError) {
  for (const char* arg : {"--terminal=96OO", "--terminal=12345", "--terminal=", "--terminal=-9600"}) {
    SCOPED_TRACE(arg);
    sim::Result res = sim::run_kestrin(run({"-p", "17", arg, "prog.binary"}, {}));
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(has(res.err, "Error: terminal baudrate")) << res.err;
    EXPECT_EQ(res.ports.at(17).opens, 0);
  }
}

}  // namespace
