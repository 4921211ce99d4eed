// propsim as a newcomer runs it: from a terminal, with --terminal, with the
// busy and forbidden ports that the README shows, with KESTRIN_PORT and
// --list as the README uses them, and the help of propsim and mkimage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

struct Shown {
  int status = -1;
  std::string text;  // what the terminal showed, "\n" as "\r\n"
};

// Something typed once the terminal has shown `after` (since the step before).
struct Step {
  std::string after, keys;
};

// Runs propsim in DIR with its standard streams on a fresh pseudo-terminal,
// as from a shell, typing each step's keys in turn.
Shown run_on_terminal(const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<Step>& steps = {}) {
  Shown shown;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "posix_openpt";
    return shown;
  }
  std::string slave_path = ptsname(master);
  std::vector<std::string> words = {PROPSIM_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_path.c_str(), O_RDWR);
    if (slave < 0 || chdir(dir.c_str()) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t step = 0, seen = 0;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "propsim did not end; the terminal showed:\n" << shown.text;
      break;
    }
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // every end of the slave closed: propsim and kestrin are gone
    shown.text.append(buf, static_cast<size_t>(n));
    size_t at = step < steps.size() ? shown.text.find(steps[step].after, seen) : std::string::npos;
    if (at != std::string::npos) {
      const std::string& keys = steps[step].keys;
      EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      seen = at + steps[step].after.size();
      ++step;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(master);
  return shown;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct Captured {
  int status = -1;
  std::string out, err;
};

// Runs a tool in DIR with its standard output and error on pipes, its
// standard input empty, and `env` added to the environment.
Captured run_captured(const std::vector<std::string>& words, const std::string& dir,
                      const std::vector<std::string>& env = {}) {
  Captured captured;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return captured;
  }
  std::vector<std::string> argv_words = words;
  std::vector<char*> argv;
  for (std::string& word : argv_words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const std::string& variable : env) putenv(const_cast<char*>(variable.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&captured.out, &captured.err};
  for (int open_pipes = 2; open_pipes > 0;) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_pipes;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return captured;
}

class Propsim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("loader.binary", sim::make_binary(2048, 1));
    dir.write("prog.binary", sim::make_binary(3000, 2));
  }
  sim::TempDir dir;
};

// kestrin's streams are the terminal's: it shows the progress line, which
// appears only on a terminal, and its -T takes the keyboard: what is typed
// reaches the chip (whose program sends it back, as the terminal itself
// echoes nothing in raw mode), and Ctrl-] ends the run.
TEST_F(Propsim, TerminalGivesKestrinTheKeyboardAndTheScreen) {
  Shown shown = run_on_terminal({"--terminal", "--paced", "--port", "17:echo", "--", KESTRIN_BIN, "-p", "17", "-T",
                                 "loader.binary"},
                                dir.path(), {{"Ctrl-] ends it\r\n", "hi"}, {"hi", "\x1d"}});
  EXPECT_EQ(shown.status, 0) << shown.text;
  EXPECT_TRUE(has(shown.text, "loader.binary: 2048/2048 bytes 100% loaded in ")) << shown.text;
  // The echo follows the terminal's line (after poll bytes that were still
  // on the wire when the load's reply came, if any).
  size_t terminal = shown.text.find("Terminal on /dev/ttyUSB0 at 115200 bit/s; Ctrl-] ends it\r\n");
  EXPECT_NE(terminal, std::string::npos) << shown.text;
  EXPECT_NE(shown.text.find("hi", terminal), std::string::npos) << shown.text;
  EXPECT_TRUE(has(shown.text, "propsim: status 0 after ")) << shown.text;
  EXPECT_TRUE(has(shown.text, "load: RAM, 512 longs, checksum good")) << shown.text;

  // Without --terminal kestrin's standard error is a pipe: no progress line,
  // and the same run shows the messages it always did.
  shown = run_on_terminal({"--paced", "--", KESTRIN_BIN, "-p", "17", "loader.binary", "prog.binary"}, dir.path());
  EXPECT_EQ(shown.status, 0) << shown.text;
  EXPECT_TRUE(has(shown.text, "file for cpu 1: 3072 bytes stored from 6 frames")) << shown.text;
  EXPECT_FALSE(has(shown.text, "bytes 100%")) << shown.text;
}

// The ports a newcomer meets on a real machine: held by another program,
// and refused to a user outside the device's group.
TEST_F(Propsim, BusyAndDeniedPortsAsAUserMeetsThem) {
  struct Case {
    std::vector<std::string> ports;
    std::vector<std::string> kestrin;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--busy", "17"}, {"-p", "17"}, 1, {"Error: /dev/ttyUSB0 is busy: another program is using it\r\n"}},
      {{"--denied", "17"},
       {"-p", "17"},
       1,
       {"unable to open comport : Permission denied\r\n",
        "hint: /dev/ttyUSB0 belongs to group dialout; add yourself with: sudo usermod -aG dialout $USER"}},
      // The search passes over both and loads through the good chip after them.
      {{"--busy", "17", "--denied", "18", "--port", "19"},
       {"-a", "17"},
       0,
       {"Found Propeller (version 1) on port /dev/ttyUSB2 for upload\r\n",
        "port 17 (/dev/ttyUSB0): opened 1, closed 1", "port 18 (/dev/ttyUSB1): opened 0, closed 0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.ports;
    args.insert(args.end(), {"--", KESTRIN_BIN});
    args.insert(args.end(), c.kestrin.begin(), c.kestrin.end());
    args.push_back("loader.binary");
    SCOPED_TRACE(testing::PrintToString(args));
    Shown shown = run_on_terminal(args, dir.path());
    EXPECT_EQ(shown.status, c.status) << shown.text;
    for (const std::string& piece : c.shown) EXPECT_TRUE(has(shown.text, piece)) << piece << "\nin:\n" << shown.text;
  }
}

// The README's examples of KESTRIN_PORT run as written: propsim passes it
// on, and kestrin takes the port it names rather than searching.
TEST_F(Propsim, PassesKestrinPortOn) {
  Captured run = run_captured({PROPSIM_BIN, "--port", "17", "--port", "18", "--", KESTRIN_BIN, "loader.binary"},
                              dir.path(), {"KESTRIN_PORT=ttyUSB1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "Using Propeller (version 1) on port /dev/ttyUSB1 for upload\n")) << run.err;
  EXPECT_TRUE(has(run.out, "port 17 (/dev/ttyUSB0): opened 0, closed 0")) << run.out;
}

// kestrin --list under propsim shows the simulated ports, not the
// machine's.
TEST_F(Propsim, ListShowsTheSimulatedPorts) {
  Captured run = run_captured({PROPSIM_BIN, "--port", "1", "--port", "17", "--", KESTRIN_BIN, "--list"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find("propsim: ")),
            "/dev/ttyS0  port 1  driver serial\n"
            "/dev/ttyUSB0  port 17  by-id /dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_"
            "PROPSIM17-if00-port0  driver pl2303  usb 067b:2303  manufacturer \"Prolific Technology Inc.\"  product "
            "\"USB-Serial Controller\"  serial \"PROPSIM17\"\n");
}

// Asked for their help, the tools give it on the standard output and end
// with 0; a wrong command line gets it on the standard error, with 2.
TEST_F(Propsim, HelpOfPropsimAndMkimage) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_stdout;
    std::string usage;
  } cases[] = {
      {{PROPSIM_BIN, "--help"}, 0, true, "usage: propsim "},
      {{PROPSIM_BIN, "-h"}, 0, true, "usage: propsim "},
      {{PROPSIM_BIN, "--bogus"}, 2, false, "usage: propsim "},
      {{MKIMAGE_BIN, "--help"}, 0, true, std::string("usage: ") + MKIMAGE_BIN + " DIR\n"},
      {{MKIMAGE_BIN}, 2, false, std::string("usage: ") + MKIMAGE_BIN + " DIR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Captured run = run_captured(c.words, dir.path());
    EXPECT_EQ(run.status, c.status);
    const std::string& shown = c.on_stdout ? run.out : run.err;
    EXPECT_EQ(shown.rfind(c.usage, 0), 0u) << shown;
    EXPECT_EQ(c.on_stdout ? run.err : run.out, "");
  }
  EXPECT_TRUE(has(run_captured({PROPSIM_BIN, "--help"}, dir.path()).out, "\nfaults:\n"));
}

// The board's EEPROM as an outside check meets it through propsim: its
// faults in the usage text, and after a run the summary's line about it and
// the whole part in the dump. A run that names none of them has no such line.
TEST_F(Propsim, EepromFaultsAreListedAndTheRunSaysWhatBecameOfIt) {
  Shown help = run_on_terminal({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  for (const char* fault : {"eeprom=FILE ", "eeprom-size=32K|64K ", "eeprom-dump=FILE ", "rc-clock=MHZ "})
    EXPECT_TRUE(has(help.text, fault)) << fault << "\nin:\n" << help.text;

  dir.write("seed.bin", std::vector<uint8_t>(0x10000, 0xA5));
  Shown shown = run_on_terminal({"--port", "17:eeprom=seed.bin,eeprom-size=64K,eeprom-dump=after.bin", "--",
                                 KESTRIN_BIN, "-e", "-p", "17", "prog.binary"},
                                dir.path());
  EXPECT_EQ(shown.status, 0) << shown.text;
  EXPECT_TRUE(has(shown.text, "  eeprom: 64 KB (24LC512), 512 pages of 64 bytes changed (the first at $0000), "
                              "0 write cycles by the cogs, dumped to after.bin\r\n"))
      << shown.text;
  std::ifstream dump(dir.file("after.bin"), std::ios::binary);
  const std::vector<uint8_t> after((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  ASSERT_EQ(after.size(), 0x10000u);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 0x8000), sim::make_eeprom(sim::make_binary(3000, 2)));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x8000, after.end()), std::vector<uint8_t>(0x8000, 0xA5));

  shown = run_on_terminal({"--", KESTRIN_BIN, "-e", "-p", "17", "prog.binary"}, dir.path());
  EXPECT_EQ(shown.status, 0) << shown.text;
  EXPECT_FALSE(has(shown.text, "eeprom:")) << shown.text;
}

// What an outside check reads: for a program the emulated cogs started,
// whether its RAM is the ROM path's for the file and how many of the
// host's bytes reached it, and after -e the EEPROM; here with the check's
// result 300 ms late on the line (the cogs' bytes: the hello, three packets
// taken, then the result, 5 and 6).
TEST_F(Propsim, SaysWhetherTheFastLoadLeftWhatTheRomPathLeaves) {
  dir.write("fast.binary", sim::with_clock(sim::make_binary(3000, 3), 80000000, 0x6F));
  Shown shown = run_on_terminal({"--usb", "--port", "17:answer-delay=5:300", "--", KESTRIN_BIN, "-e", "-p", "17",
                                 "--fast", "fast.binary"},
                                dir.path());
  EXPECT_EQ(shown.status, 0) << shown.text;
  EXPECT_TRUE(has(shown.text,
                  "  program started: RAM as the ROM path leaves it\r\n"
                  "  after start: 0 bytes from host\r\n"
                  "  EEPROM: as the ROM path writes it\r\n"))
      << shown.text;
}

// The lines' other side, on a record made by hand: RAM and EEPROM that
// differ, and host bytes after the start up to the next reset only.
TEST(PropsimOutcome, SaysWhereTheRamAndTheEepromDiffer) {
  const std::vector<uint8_t> file = sim::make_binary(64, 4);
  sim::ChipRecord chip;
  std::vector<uint8_t> ram = sim::rom_path_ram(file);
  ram[0x0123] ^= 0x40;
  chip.cog_starts.push_back({1000, ram});
  chip.eeprom = sim::rom_path_ram(file);
  chip.eeprom[0x7FF0] = 0x55;
  chip.received = {{0x01, 900}, {0x02, 1100}, {0x03, 1200}, {0x04, 5000}};
  chip.resets.push_back({4000, 4015});
  EXPECT_EQ(sim::outcome_lines(chip, file, true),
            (std::vector<std::string>{"program started: RAM differs at $0123", "after start: 2 bytes from host",
                                      "EEPROM: differs at $7FF0"}));
  chip.cog_starts[0].ram = sim::rom_path_ram(file);
  chip.eeprom.clear();  // never programmed: erased
  EXPECT_EQ(sim::outcome_lines(chip, file, true),
            (std::vector<std::string>{"program started: RAM as the ROM path leaves it",
                                      "after start: 2 bytes from host", "EEPROM: differs at $0000"}));
  EXPECT_EQ(sim::outcome_lines(chip, file, false).size(), 2u) << "no EEPROM line without -e";
}

}  // namespace
