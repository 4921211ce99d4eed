// The serial line left as it was found: settings put back on every way out,
// signals that end a run, one program per port, closed standard streams and
// devices the user may not open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

constexpr int64_t kMs = 1000000;
const std::string kBusyUsb0 = "Error: /dev/ttyUSB0 is busy: another program is using it\n";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Bytes in steps of 7 that drift every 100 bytes; no page's LRC is 0.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 100);
  return bytes;
}

// Everything that must hold for a port once kestrin has gone, however it went.
void expect_left_as_found(const sim::PortResult& port) {
  SCOPED_TRACE(port.path);
  EXPECT_TRUE(port.restored) << "the settings the port had before the run";
  EXPECT_EQ(port.closes, port.opens);
  EXPECT_FALSE(port.exclusive_after) << "TIOCEXCL cleared";
  EXPECT_TRUE(port.lock_free_after) << "flock released";
  if (!port.chip.dtr_edges.empty()) {
    EXPECT_FALSE(port.chip.dtr_edges.back().asserted) << "DTR left low";
  }
}

class LineSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("prog.binary", sim::make_binary(2000));
    dir.write("small.binary", sim::make_binary(64));
    dir.write("pages.bin", pattern(3000));
    ASSERT_EQ(mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);  // opened, it waits for a writer that never comes
  }

  sim::Run run(std::vector<std::string> args, std::vector<sim::Port> ports) const {
    sim::Run r;
    r.args = std::move(args);
    r.ports = std::move(ports);
    r.cwd = dir.path();
    return r;
  }

  sim::TempDir dir;
};

// ------------------------------------------------------ every way out

TEST_F(LineSafety, EveryKindOfRunPutsThePortBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Faults chip;
    int status;
    bool paced = false;  // the EEPROM replies need the polls at line pace
  };
  const Case cases[] = {
      {"single-image load", {"-p", "17", "small.binary"}, {}, 0},
      {"EEPROM load", {"-p", "17", "-e", "small.binary"}, {}, 0, true},
      {"failed checksum reply", {"-p", "17", "small.binary"}, {"checksum-reply=ff"}, 1},
      {"silent checksum reply", {"-p", "17", "small.binary"}, {"checksum-reply=silent"}, 1},
      {"version-2 chip", {"-p", "17", "small.binary"}, {"version=2"}, 1},
      {"no chip", {"-p", "17", "small.binary"}, {"no-chip"}, 1},
      {"search with one file", {"small.binary"}, {}, 0},
      {"search, version-2 chip", {"small.binary"}, {"version=2"}, 1},
      {"follow-on file", {"-p", "17", "-f", "0", "small.binary", "pages.bin"}, {}, 0},
      {"-x with one file", {"-x", "-p", "17", "pages.bin"}, {"loader-running"}, 0},
      {"-x, loader silent", {"-x", "-p", "17", "-n", "0", "-t", "100", "pages.bin"}, {"loader-running", "loader-silent"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Run setup = run(c.args, {{17, c.chip}});
    setup.paced = c.paced;
    sim::Result r = sim::run_kestrin(setup);
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_left_as_found(r.ports.at(17));
    EXPECT_EQ(r.ports.at(17).opens, 1);
  }
}

// ------------------------------------------------------------- signals

struct Phase {
  const char* name;
  std::vector<std::string> args;
  Faults chip;
  sim::When when;
  std::string line;  // the "Interrupted" line
};

// Each phase is held long enough (a paced line, a reply that does not come)
// that the signal arrives while it is under way.
std::vector<Phase> phases() {
  return {
      {"reset pulse", {"-p", "17", "prog.binary"}, {}, [](const sim::Progress& p) { return p.chip.in_reset(); },
       "Interrupted during the reset on /dev/ttyUSB0\n"},
      {"handshake", {"-p", "17", "-b", "19200", "prog.binary"}, {},
       [](const sim::Progress& p) { return p.chip.record().received.size() > 100; },
       "Interrupted during the handshake on /dev/ttyUSB0\n"},
      {"load stream", {"-p", "17", "-b", "19200", "prog.binary"}, {},
       [](const sim::Progress& p) { return p.chip.record().received.size() > 1000; },
       "Interrupted during the load of prog.binary\n"},
      {"checksum reply wait", {"-p", "17", "prog.binary"}, {"checksum-reply=silent"},
       [](const sim::Progress& p) { return p.chip.record().poll_sequences >= 3; },
       "Interrupted during the wait for the checksum reply\n"},
      {"programming reply wait", {"-p", "17", "-e", "prog.binary"}, {"program-ms=3000"},
       [](const sim::Progress& p) {
         const auto& replies = p.chip.record().replies;
         return !replies.empty() && sim::now_ns() - replies[0].t_ns > 200 * kMs;
       },
       "Interrupted during the wait for the EEPROM programming reply\n"},
      {"pages", {"-x", "-p", "17", "pages.bin"}, {"loader-running", "loader-silent"},
       [](const sim::Progress& p) { return p.chip.record().pages.size() >= 2; },
       "Interrupted during the upload of pages.bin, page at 00000000\n"},
      {"-w prompt", {"-w", "-p", "17", "prog.binary", "pages.bin"}, {},
       [](const sim::Progress& p) { return has(p.err, "press ENTER"); },
       "Interrupted during the pause before the next file\n"},
      {"first file open", {"-p", "17", "fifo.bin"}, {},
       [](const sim::Progress& p) { return p.elapsed_ns > 300 * kMs; },
       "Interrupted during the reading of fifo.bin\n"},
      {"reset delay", {"-p", "17", "-r", "5000", "prog.binary"}, {},
       [](const sim::Progress& p) { return p.elapsed_ns > 300 * kMs; },
       "Interrupted during the delay before the reset on /dev/ttyUSB0\n"},
      {"follow-on open", {"-p", "17", "-f", "0", "small.binary", "fifo.bin"}, {},
       [seen = std::make_shared<int64_t>(-1)](const sim::Progress& p) {
         if (*seen < 0 && has(p.err, "for subsequent uploads")) *seen = p.elapsed_ns;
         return *seen >= 0 && p.elapsed_ns - *seen > 100 * kMs;
       },
       "Interrupted during the opening of fifo.bin\n"},
  };
}

size_t phase_named(const std::string& name) {
  std::vector<Phase> all = phases();
  for (size_t i = 0; i < all.size(); ++i)
    if (name == all[i].name) return i;
  throw std::invalid_argument("no phase " + name);
}

struct SignalCase {
  int signal;
  size_t phase;
};

class Interrupted : public LineSafety, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupted, PutsThePortBackSaysWhatWasUnderWayAndEndsByTheSignal) {
  const Phase phase = phases()[GetParam().phase];
  const int signal = GetParam().signal;
  sim::Run r = run(phase.args, {{17, phase.chip}});
  r.paced = true;
  r.stdin_open_ms = 30000;  // the -w prompt waits
  r.interrupt = {signal, phase.when};
  sim::Result result = sim::run_kestrin(r);
  ASSERT_GE(result.interrupt_ns, 0) << "the phase never came\n" << result.err;
  EXPECT_EQ(result.status, 128 + signal) << result.err;
  EXPECT_TRUE(ends_with(result.err, phase.line)) << result.err;
  EXPECT_EQ(result.err.find("Interrupted"), result.err.rfind("Interrupted")) << "one line";
  const sim::PortResult& port = result.ports.at(17);
  expect_left_as_found(port);
  EXPECT_LT(result.end_ns - result.interrupt_ns, 2000 * kMs) << "ends at once";
}

// The signals a user or a shell sends most in every phase; every other
// signal whose default ends the process in two.
std::vector<SignalCase> every_signal_in_every_phase() {
  std::vector<SignalCase> cases;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    for (size_t phase = 0; phase < phases().size(); ++phase) cases.push_back({signal, phase});
  for (int signal : {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                     SIGSTKFLT, SIGRTMIN, SIGRTMAX})
    for (const char* phase : {"load stream", "pages"}) cases.push_back({signal, phase_named(phase)});
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<SignalCase>& info) {
  const char* abbreviation = sigabbrev_np(info.param.signal);
  std::string signal = abbreviation ? abbreviation : "RT" + std::to_string(info.param.signal - SIGRTMIN);
  std::string name = signal + "_" + phases()[info.param.phase].name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, Interrupted, ::testing::ValuesIn(every_signal_in_every_phase()), case_name);

TEST_F(LineSafety, SignalIgnoredFromTheStartStaysIgnored) {
  // As under nohup: SIGHUP was ignored before kestrin started, so it loads on.
  sim::Run r = run({"-p", "17", "small.binary"}, {{17, {}}});
  r.ignored_signals = {SIGHUP};
  r.interrupt = {SIGHUP, [](const sim::Progress& p) { return p.chip.in_reset(); }};
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.ports.at(17).chip.load_complete);
}

// ------------------------------------------------------ one program per port

TEST_F(LineSafety, PortHeldElsewhereIsBusyAndUntouched) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "17", "small.binary"}, {"-x", "-p", "17", "pages.bin"}}) {
    SCOPED_TRACE(args[0]);
    sim::Port port{17, {"loader-running"}};
    port.locked_elsewhere = true;
    sim::Result r = sim::run_kestrin(run(args, {port}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, kBusyUsb0)) << r.err;
    EXPECT_FALSE(has(r.err, "Unable to initialize")) << r.err;
    EXPECT_EQ(r.out, "");
    const sim::PortResult& held = r.ports.at(17);
    EXPECT_TRUE(held.chip.received.empty());
    EXPECT_TRUE(held.chip.dtr_edges.empty());
    // Opened and closed again with not one setting changed.
    EXPECT_EQ(held.events.size(), 2u);
    EXPECT_TRUE(held.restored);
    EXPECT_FALSE(held.exclusive_after);
  }
}

TEST_F(LineSafety, SecondKestrinDuringALoadIsTurnedAwayAndTheFirstLoads) {
  Bytes image = sim::make_binary(8000);
  dir.write("big.binary", image);
  sim::Run r = run({"-p", "17", "big.binary"}, {{17, {}}});
  r.paced = true;
  r.rival = {{"-p", "17", "small.binary"}, [](const sim::Progress& p) {
               return p.chip.record().received.size() > 2000;
             }};
  sim::Result result = sim::run_kestrin(r);
  ASSERT_TRUE(result.rival.started);
  EXPECT_EQ(result.rival.status, 1);
  EXPECT_EQ(result.rival.err, kBusyUsb0);
  EXPECT_TRUE(result.rival.event_kinds[17].empty()) << "no open, no byte, no DTR edge from the second";

  EXPECT_EQ(result.status, 0) << result.err;
  const sim::PortResult& port = result.ports.at(17);
  EXPECT_TRUE(port.chip.load_complete);
  EXPECT_EQ(port.chip.image, image);
  EXPECT_EQ(port.chip.resets.size(), 1u);
  expect_left_as_found(port);
}

TEST_F(LineSafety, SearchSkipsABusyPort) {
  sim::Port busy{17, {}};
  busy.locked_elsewhere = true;
  sim::Result r = sim::run_kestrin(run({"small.binary"}, {busy, {18, {}}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kProbing + "Found Propeller (version 1) on port /dev/ttyUSB1 for upload\n");
  EXPECT_TRUE(r.ports.at(17).chip.received.empty());
  EXPECT_TRUE(r.ports.at(18).chip.load_complete);

  r = sim::run_kestrin(run({"-d", "-a", "17", "small.binary"}, {busy, {18, {}}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Trying /dev/ttyUSB0 ... busy: another program is using it, skipped\n"
                         "Trying /dev/ttyUSB1 ... opened port\n"))
      << r.err;
}

// --------------------------------------------------- access and presence

TEST_F(LineSafety, DeniedPortGetsAHintWithItsGroup) {
  sim::Port denied{17, {}};
  denied.line = {"denied"};
  denied.group = "dialout";
  denied.mode = 0660;
  sim::Result r = sim::run_kestrin(run({"-p", "17", "small.binary"}, {denied}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unable to open comport : Permission denied\n");
  EXPECT_EQ(r.err,
            "Error: Unable to initialize Propeller\n"
            "hint: /dev/ttyUSB0 belongs to group dialout; add yourself with: sudo usermod -aG dialout $USER, "
            "then log in again\n");
  EXPECT_EQ(r.ports.at(17).opens, 0);

  // A node no group may use: its owner and mode instead.
  denied.group = "";
  denied.mode = 0;
  r = sim::run_kestrin(run({"-p", "17", "small.binary"}, {denied}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.err, "hint: /dev/ttyUSB0 (mode 0000, owner root) is open to no group; a udev rule can "
                               "give your group access\n"))
      << r.err;

  // The same node refused by its mode bits alone, as the kernel refuses
  // anyone but root: the serial module's line, the error and the hint.
  sim::Port mode_000{17, {}};
  mode_000.mode = 0;
  r = sim::run_kestrin(run({"-p", "17", "small.binary"}, {mode_000}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unable to open comport : Permission denied\n");
  EXPECT_EQ(r.err,
            "Error: Unable to initialize Propeller\n"
            "hint: /dev/ttyUSB0 (mode 0000, owner root) is open to no group; a udev rule can give your group "
            "access\n");
  EXPECT_EQ(r.ports.at(17).opens, 0);
  EXPECT_TRUE(r.ports.at(17).chip.received.empty());

  // In the search it is one of the ports listed after the one that fails.
  r = sim::run_kestrin(run({"-a", "17", "small.binary"}, {mode_000, {18, {"no-chip"}}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing + kNoPropeller +
                       "Ports that could not be opened:\n"
                       "  /dev/ttyUSB0: permission denied\n");
}

TEST_F(LineSafety, SearchListsThePortsItCouldNotOpen) {
  sim::Port busy{17, {}};
  busy.locked_elsewhere = true;
  sim::Port denied{18, {}};
  denied.line = {"denied"};
  denied.group = "dialout";
  denied.mode = 0660;
  sim::Result r = sim::run_kestrin(run({"-a", "17", "small.binary"}, {busy, denied, {19, {"no-chip"}}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing + kNoPropeller +
                       "Ports that could not be opened:\n"
                       "  /dev/ttyUSB0: busy: another program is using it\n"
                       "  /dev/ttyUSB1: permission denied (group dialout)\n");

  // Ports that are not there are not listed: nothing was in the way.
  r = sim::run_kestrin(run({"-a", "17", "small.binary"}, {{19, {"no-chip"}}}));
  EXPECT_EQ(r.err, kProbing + kNoPropeller);
}

// ---------------------------------------------------- standard streams

TEST_F(LineSafety, ClosedStandardStreamsNeverBecomeThePort) {
  struct Case {
    const char* name;
    bool in, out, err;
  };
  for (Case c : {Case{"2>&-", false, false, true}, Case{"<&-", true, false, false}, Case{">&-", false, true, false},
                 Case{"all three", true, true, true}}) {
    SCOPED_TRACE(c.name);
    sim::Run r = run({"-v", "-p", "17", "-f", "0", "small.binary", "pages.bin"}, {{17, {}}});
    r.close_stdin = c.in;
    r.close_stdout = c.out;
    r.close_stderr = c.err;
    sim::Result result = sim::run_kestrin(r);
    EXPECT_EQ(result.status, 0);
    const sim::PortResult& port = result.ports.at(17);
    ASSERT_FALSE(port.events.empty());
    EXPECT_GT(port.events.front().value, 2) << "the port's descriptor";
    EXPECT_TRUE(port.chip.handshake_ok);
    EXPECT_TRUE(port.chip.load_complete);
    EXPECT_EQ(port.chip.file(0), [] {
      Bytes b = pattern(3000);
      b.resize(3072, 0);
      return b;
    }());
    EXPECT_TRUE(port.chip.garbage.empty()) << "nothing but protocol bytes on the line";
    expect_left_as_found(port);
  }
}


// A parent may leave many descriptors open, so the port's can be above the
// 1024 that select's sets hold: the waits for a reply must see it all the
// same, without writing past a set.
TEST_F(LineSafety, PortDescriptorAboveTheSelectLimitWaitsAsAnyOther) {
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0 && fd <= 1100;) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  ASSERT_GE(held.back(), 1100) << "descriptors to fill";
  sim::Run r = run({"-p", "17", "-f", "0", "small.binary", "pages.bin"}, {{17, {}}});
  r.paced = true;
  sim::Result result = sim::run_kestrin(r);
  for (int fd : held) close(fd);
  EXPECT_EQ(result.status, 0) << result.err;
  const sim::PortResult& port = result.ports.at(17);
  ASSERT_FALSE(port.events.empty());
  EXPECT_GT(port.events.front().value, 1100) << "the port's descriptor";
  EXPECT_TRUE(port.chip.load_complete);
  EXPECT_EQ(port.chip.file(0), [] {
    Bytes b = pattern(3000);
    b.resize(3072, 0);
    return b;
  }());
  // The reply seen when it came, not at the end of its window (700 ms of
  // polls, 26 sequences).
  EXPECT_LT(port.chip.poll_sequences, 10) << port.chip.poll_sequences;
  expect_left_as_found(port);
}
}  // namespace

// ------------------------------------------------------------ dead lines

namespace {

// The line a page loader sees for a file: the sync pair, each page frame
// (address, length, data, every data byte stuffed) and the end frame.
Bytes page_line(const Bytes& file, int cpu) {
  Bytes line = {0xFF, static_cast<uint8_t>(cpu)};
  auto add = [&line](uint8_t b) {
    line.push_back(b);
    if (b == 0xFF) line.push_back(0x00);
  };
  auto add_long = [&add](uint32_t v) {
    for (int i = 0; i < 4; ++i) add(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (size_t at = 0; at < file.size(); at += 512) {
    add_long(static_cast<uint32_t>(at) | static_cast<uint32_t>(cpu) << 24);
    add_long(512);
    for (size_t i = at; i < at + 512; ++i) add(i < file.size() ? file[i] : 0);
  }
  add_long(static_cast<uint32_t>(cpu) << 24 | 0xFFFFFE);
  add_long(0);
  return line;
}

Bytes received_bytes(const sim::ChipRecord& chip) {
  Bytes bytes;
  for (const auto& b : chip.received) bytes.push_back(b.value);
  return bytes;
}

}  // namespace

TEST_F(LineSafety, FramesAreWrittenWholeWithTheSameBytesOnTheLine) {
  Bytes file = pattern(3000);
  for (int cpu : {1, 255}) {
    SCOPED_TRACE(cpu);
    sim::Result r = sim::run_kestrin(
        run({"-x", "-p", "17", "-c", std::to_string(cpu), "pages.bin"}, {{17, {"loader-running", "cpu=" + std::to_string(cpu)}}}));
    ASSERT_EQ(r.status, 0) << r.err;
    const sim::PortResult& port = r.ports.at(17);
    EXPECT_EQ(received_bytes(port.chip), page_line(file, cpu));
    // The sync pair, one write per page, the end frame.
    EXPECT_EQ(port.writes.size(), 2u + 6u) << "writes per page: 1";
    EXPECT_EQ(port.writes.front(), 2);
    EXPECT_EQ(port.writes.back(), 10 + (cpu == 255 ? 1 : 0));
  }
}

// With the adapter gone every write fails; the transfer ends at once and
// says why. With -t 1000 five sends of six sync tries each would take 30 s.
TEST_F(LineSafety, DeadLineDuringPagesEndsAtOnceWithTheReason) {
  struct Case {
    const char* fault;
    std::string line;
  };
  const Case cases[] = {
      {"write-error=EIO@1200", "Error: write to /dev/ttyUSB0 failed: Input/output error\n"},
      {"write-error=ENXIO@1200", "Error: write to /dev/ttyUSB0 failed: No such device or address\n"},
      {"write-error=EIO@0", "Error: write to /dev/ttyUSB0 failed: Input/output error\n"},
      {"read-error=EIO@600", "Error: read from /dev/ttyUSB0 failed: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Port port{17, {"loader-running"}};
    port.line = {c.fault};
    sim::Result r = sim::run_kestrin(run({"-x", "-p", "17", "-f", "0", "-t", "1000", "pages.bin", "pages.bin"}, {port}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, c.line)) << r.err;
    EXPECT_EQ(r.err.find("Error:"), r.err.rfind("Error:")) << "one error, not one per file\n" << r.err;
    EXPECT_FALSE(has(r.err, "Warning:")) << "no retries into a dead line\n" << r.err;
    EXPECT_LT(r.end_ns - r.start_ns, 1500 * kMs);
    EXPECT_TRUE(r.ports.at(17).chip.eof_frames.empty());
    expect_left_as_found(r.ports.at(17));
  }
}

// A port that takes nothing is waited for, one read timeout at most, with
// a pause between tries; then the transfer ends.
TEST_F(LineSafety, PortThatTakesNothingFailsAfterOneReadTimeout) {
  for (const char* fault : {"zero-write=100000@600", "eagain=100000@600"}) {
    SCOPED_TRACE(fault);
    sim::Port port{17, {"loader-running"}};
    port.line = {fault};
    sim::Result r = sim::run_kestrin(run({"-x", "-p", "17", "-t", "500", "pages.bin"}, {port}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Error: write to /dev/ttyUSB0 failed: the port took no bytes within the read timeout\n"))
        << r.err;
    int64_t took = r.end_ns - r.start_ns;
    EXPECT_GE(took, 500 * kMs);
    EXPECT_LT(took, 3000 * kMs);
    const std::vector<int>& writes = r.ports.at(17).writes;
    long tries = std::count(writes.begin(), writes.end(), 0);
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 500 / 5 + 2) << "no spinning";
  }
}

TEST_F(LineSafety, InterruptedShortAndRefusedWritesStillDeliverEveryByte) {
  Bytes file = pattern(3000);
  for (const char* fault : {"write-eintr=6@0", "write-eintr=3@1500", "eagain=3@1000", "zero-write=2@1000",
                            "short-write=100@0", "read-eintr=20@600"}) {
    SCOPED_TRACE(fault);
    sim::Port port{17, {"loader-running"}};
    port.line = {fault};
    sim::Result r = sim::run_kestrin(run({"-x", "-p", "17", "pages.bin"}, {port}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "xmm only mode (boot loader already loaded)\nUsing port /dev/ttyUSB0 for upload\n");
    EXPECT_EQ(received_bytes(r.ports.at(17).chip), page_line(file, 1));
  }
}

// Send 0 is answered wrongly and then, late, rightly; send 1 wrongly. The
// late answer is left over from send 0 and must not confirm the page: it
// takes a third send, which the loader confirms.
TEST_F(LineSafety, LateReplyFromAnEarlierSendConfirmsNothing) {
  sim::Result r = sim::run_kestrin(
      run({"-x", "-p", "17", "pages.bin"}, {{17, {"loader-running", "lrc-wrong=2", "late-right-lrc=1"}}}));
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_GE(chip.pages.size(), 3u);
  for (int send = 0; send < 3; ++send) EXPECT_EQ(chip.pages[static_cast<size_t>(send)].offset, 0u);
  EXPECT_NE(chip.pages[3].offset, 0u);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;  // -x, the port, two warnings
  // The pending input is dropped before the sync pair and before every send
  // of a page, resends included: the sync pair, 3 + 5 page writes, the end frame.
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.writes.size(), 1u + 8u + 1u);
  for (size_t i = 0; i + 1 < port.writes.size(); ++i) EXPECT_GE(port.input_flushes_before[i], 1) << "write " << i;
}

TEST_F(LineSafety, BusySecondPortIsNamed) {
  sim::Port second{18, {"loader-running"}};
  second.locked_elsewhere = true;
  sim::Result r = sim::run_kestrin(run({"-p", "17", "-s", "18", "-f", "0", "small.binary", "pages.bin"}, {{17, {}}, second}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.err, "Error: /dev/ttyUSB1 is busy: another program is using it\n")) << r.err;
  EXPECT_TRUE(r.ports.at(18).chip.received.empty());
  expect_left_as_found(r.ports.at(17));
}

// ------------------------------------------------------ opening the port

// A port whose carrier-detect line is low never finishes a blocking open;
// the open does not wait for it, and the port blocks again only once CLOCAL
// makes the carrier not matter.
TEST_F(LineSafety, OpenNeverWaitsForCarrierAndTheLineBlocksOnceClocalIsSet) {
  sim::Port no_carrier{17, {}};
  no_carrier.line = {"no-carrier"};
  sim::Run fixed = run({"-p", "17", "small.binary"}, {no_carrier});
  fixed.timeout_ms = 20000;
  sim::Result r = sim::run_kestrin(fixed);
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_TRUE(port.chip.load_complete);
  expect_left_as_found(port);

  ASSERT_EQ(port.file_flags.size(), 2u) << "the open and one change";
  const sim::FileFlags& opened = port.file_flags[0];
  EXPECT_TRUE(opened.nonblocking);
  EXPECT_TRUE(opened.close_on_exec);
  EXPECT_EQ(opened.events_before, 1u) << "the open itself";
  const sim::FileFlags& blocking = port.file_flags[1];
  EXPECT_FALSE(blocking.nonblocking);
  EXPECT_TRUE(blocking.close_on_exec);
  EXPECT_EQ(blocking.writes_before, 0u) << "blocking before the first byte";
  ASSERT_GE(blocking.events_before, 3u);
  const sim::PortEvent& before = port.events[blocking.events_before - 1];
  EXPECT_EQ(before.kind, sim::kPortSpeed);
  EXPECT_GT(before.value, 0) << "after the real speed";
  EXPECT_NE(before.settings.c_cflag & CLOCAL, 0u);

  // The search passes such a port (nothing on it answers) and finds the chip on the next.
  no_carrier.chip = {"no-chip"};
  sim::Run search = run({"small.binary"}, {no_carrier, {18, {}}});
  search.timeout_ms = 20000;
  r = sim::run_kestrin(search);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kProbing + kProbing + "Found Propeller (version 1) on port /dev/ttyUSB1 for upload\n");
  EXPECT_TRUE(r.ports.at(18).chip.load_complete);
  expect_left_as_found(r.ports.at(17));
}

// ------------------------------------------- interruptions that end nothing

// A read or write that a signal interrupted, in every phase of a load, is
// made again: the same bytes reach the chip and the load succeeds. The
// offsets are the bytes written before: the handshake (251 bytes and four
// single polls), the load stream, then the polls of the reply waits.
TEST_F(LineSafety, InterruptedCallsInEveryPhaseAreMadeAgain) {
  struct Case {
    const char* fault;
    std::vector<std::string> args;
  };
  const std::vector<std::string> ram = {"-p", "17", "small.binary"};
  const std::vector<std::string> eeprom = {"-p", "17", "-e", "prog.binary"};
  const Case cases[] = {
      {"write-eintr=3@0", ram},        // the handshake's write
      {"read-eintr=300@251", ram},     // the handshake's answer and version
      {"write-eintr=4@1279", eeprom},  // the load stream
      {"read-eintr=5@4883", eeprom},   // the checksum reply
      {"write-eintr=3@5197", eeprom},  // the polls while the EEPROM is programmed
      {"read-eintr=5@5511", eeprom},   // the programming and verify replies
  };
  const Bytes small = sim::make_binary(64);
  const Bytes prog = sim::make_binary(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Port port{17, {}};
    port.line = {c.fault};
    sim::Run setup = run(c.args, {port});
    setup.paced = true;
    sim::Result r = sim::run_kestrin(setup);
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::PortResult& result = r.ports.at(17);
    EXPECT_TRUE(result.chip.handshake_ok);
    EXPECT_TRUE(result.chip.load_complete);
    EXPECT_EQ(result.chip.image, c.args.size() == 3 ? small : prog);
    EXPECT_FALSE(has(r.err, "Error")) << r.err;
    expect_left_as_found(result);
  }
}

// ------------------------------------------------------- long file names

// A name longer than the name buffer is refused even though it exists, and
// the message gives it whole, for the first image and for a page-loaded file.
TEST_F(LineSafety, LongFileNameIsRefusedByItsWholeName) {
  std::string name;
  for (int level = 0; level < 5; ++level) {
    name += std::string(200, static_cast<char>('a' + level));
    ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
    name += "/";
  }
  name += "prog.binary";
  ASSERT_GT(name.size(), 1000u);
  dir.write(name, sim::make_binary(64));

  sim::Result r = sim::run_kestrin(run({"-p", "17", name}, {{17, {}}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file name too long: " + name + "\n");
  EXPECT_EQ(r.ports.at(17).opens, 0) << "refused before the port is opened";

  r = sim::run_kestrin(run({"-x", "-p", "17", name}, {{17, {"loader-running"}}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Error: file name too long: " + name + "\n")) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.pages.empty());
  expect_left_as_found(r.ports.at(17));
}
