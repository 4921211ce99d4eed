// The plumbing between kestrin and the simulated chips: the interposer's port
// mapping and line events, and the harness around them.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>

#include "harness.h"
#include "p1enc.h"
#include "sim/image.h"

namespace {

using sim::PortEvent;

const int64_t kMs = 1000000;

std::vector<int> kinds(const std::vector<PortEvent>& events) {
  std::vector<int> result;
  for (const PortEvent& e : events) result.push_back(e.kind);
  return result;
}

TEST(PortPath, NumbersTheTableFromOne) {
  EXPECT_EQ(sim::port_path(1), "/dev/ttyS0");
  EXPECT_EQ(sim::port_path(16), "/dev/ttyS15");
  EXPECT_EQ(sim::port_path(17), "/dev/ttyUSB0");
  EXPECT_EQ(sim::port_path(22), "/dev/ttyUSB5");
  EXPECT_THROW(sim::port_path(0), std::invalid_argument);
  EXPECT_THROW(sim::port_path(23), std::invalid_argument);
}

TEST(Harness, RefusesARunItCannotSimulate) {
  sim::Run twice{{"-p", "17", "x.binary"}, {{17, {}}, {17, {}}}};
  EXPECT_THROW(sim::run_kestrin(twice), std::invalid_argument);
  sim::Run off_table{{"-p", "17", "x.binary"}, {{23, {}}}};
  EXPECT_THROW(sim::run_kestrin(off_table), std::invalid_argument);
  sim::Run unknown_fault{{"-p", "17", "x.binary"}, {{17, {"no-such-fault"}}}};
  EXPECT_THROW(sim::run_kestrin(unknown_fault), std::invalid_argument);
  sim::Run no_seed{{"-p", "17", "x.binary"}, {{17, {"eeprom=/no/such/seed.bin"}}}};
  EXPECT_THROW(sim::run_kestrin(no_seed), std::invalid_argument);
  // The caller's own streams cannot also be captured, fed or closed.
  for (auto set : {+[](sim::Run& r) { r.stdin_text = "x"; }, +[](sim::Run& r) { r.stderr_is_terminal = true; },
                   +[](sim::Run& r) { r.close_stdout = true; }}) {
    sim::Run own{{"-p", "17", "x.binary"}, {{17, {}}}};
    own.caller_stdio = true;
    set(own);
    EXPECT_THROW(sim::run_kestrin(own), std::invalid_argument);
  }
}

// Guards the rule that a test never reaches the machine's serial devices:
// /dev/ttyS0 exists here, and only the interposer keeps kestrin from it.
TEST(Interposer, UnmappedTablePathsFailWithEnoent) {
  sim::TempDir dir;
  dir.write("x.binary", sim::make_binary(64));
  for (int number : {1, 2, 16, 17, 22}) {
    SCOPED_TRACE("port " + std::to_string(number));
    sim::Run run{{"-p", std::to_string(number), "x.binary"}, {{18, {}}}, dir.path()};
    sim::Result r = sim::run_kestrin(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("unable to open comport : No such file or directory\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.ports.at(18).opens, 0);
    EXPECT_TRUE(r.ports.at(18).chip.received.empty());
  }
}

TEST(Interposer, ReportsOpenSpeedsAndTheResetPulse) {
  sim::TempDir dir;
  dir.write("x.binary", sim::make_binary(64));
  sim::Result r = sim::run_kestrin({{"-p", "17", "x.binary"}, {{17, {}}}, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_EQ(port.path, "/dev/ttyUSB0");

  // Open, B0 (DTR already low, so no edge), the real speed, then the pulse;
  // at the end the port's own settings go back and it is closed.
  ASSERT_EQ(kinds(port.events), (std::vector<int>{sim::kPortOpen, sim::kPortSpeed, sim::kPortSpeed,
                                                  sim::kPortDtr, sim::kPortDtr, sim::kPortSpeed,
                                                  sim::kPortClose}));
  EXPECT_GT(port.events[0].value, 2);  // a descriptor past the standard streams
  EXPECT_EQ(port.events[1].value, 0);
  EXPECT_EQ(port.events[2].value, 115200);
  EXPECT_EQ(port.events[3].value, 1);
  EXPECT_EQ(port.events[4].value, 0);
  EXPECT_EQ(port.events[5].value, 9600);
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(port.restored);

  int64_t previous = r.start_ns;
  for (const PortEvent& e : port.events) {
    EXPECT_GE(e.t_ns, previous);
    previous = e.t_ns;
  }
  EXPECT_LE(previous, r.end_ns);
  int64_t high_ns = port.events[4].t_ns - port.events[3].t_ns;
  EXPECT_GE(high_ns, 15 * kMs);
  EXPECT_LT(high_ns, 500 * kMs);

  // The chip got the same edges, and the handshake's bytes with the time
  // kestrin wrote them: the 95 ms after the pulse, not when they were read.
  const sim::ChipRecord& chip = port.chip;
  ASSERT_EQ(chip.dtr_edges.size(), 2u);
  EXPECT_EQ(chip.dtr_edges[1].t_ns, port.events[4].t_ns);
  ASSERT_FALSE(chip.received.empty());
  int64_t quiet_ns = chip.received.front().t_ns - port.events[4].t_ns;
  EXPECT_GE(quiet_ns, 95 * kMs);
  EXPECT_LT(quiet_ns, 600 * kMs);
  EXPECT_TRUE(chip.handshake_ok);
  EXPECT_GT(port.bytes_to_host, 125u);
}

TEST(Interposer, CloseIsReportedAfterTheSettingsGoBack) {
  sim::TempDir dir;
  dir.write("prog.binary", sim::make_binary(1000));
  sim::Result r = sim::run_kestrin(
      {{"-x", "-p", "17", "-f", "0", "prog.binary"}, {{17, {"loader-running"}}}, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_GE(port.events.size(), 2u);
  const PortEvent& restore = port.events[port.events.size() - 2];
  EXPECT_EQ(restore.kind, sim::kPortSpeed);
  EXPECT_EQ(restore.value, 9600);  // the slave's speed before the run
  EXPECT_EQ(port.events.back().kind, sim::kPortClose);
  EXPECT_EQ(port.events.back().value, port.events.front().value);
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(port.restored);
  EXPECT_EQ(port.chip.pages.size(), 2u);
  EXPECT_EQ(port.chip.eof_frames.size(), 1u);
}

// The search closes one port and opens the next, usually on the same
// descriptor number: the second port must start afresh, with DTR low.
TEST(Interposer, KeepsPortsApartWhenTheSearchMovesOn) {
  sim::TempDir dir;
  dir.write("x.binary", sim::make_binary(64));
  sim::Result r = sim::run_kestrin(
      {{"-a", "17", "x.binary"}, {{17, {"no-chip"}}, {18, {}}, {19, {}}}, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& first = r.ports.at(17);
  const sim::PortResult& second = r.ports.at(18);
  EXPECT_EQ(first.opens, 1);
  EXPECT_EQ(first.closes, 1);
  EXPECT_TRUE(first.restored);
  EXPECT_EQ(first.chip.received.size(), 251u);  // the handshake, and nothing of the load
  EXPECT_EQ(second.opens, 1);
  EXPECT_LT(first.events.back().t_ns, second.events.front().t_ns);
  const std::vector<int> open_and_reset = {sim::kPortOpen, sim::kPortSpeed, sim::kPortSpeed,
                                           sim::kPortDtr, sim::kPortDtr};
  std::vector<int> tried = open_and_reset;
  tried.insert(tried.end(), {sim::kPortSpeed, sim::kPortClose});
  EXPECT_EQ(kinds(first.events), tried);
  EXPECT_EQ(kinds(second.events), tried) << "the port that answered is put back at the end";
  EXPECT_TRUE(second.chip.handshake_ok);
  EXPECT_TRUE(second.chip.load_complete);
  EXPECT_EQ(r.ports.at(19).opens, 0);
}

// A paced write returns only when at most 256 bytes are left on the line, so
// the bytes of a page reach the chip no faster than the line carries them.
TEST(Harness, PacedRunTakesLineTime) {
  sim::TempDir dir;
  dir.write("prog.binary", sim::make_binary(512));
  sim::Run run{{"-x", "-p", "17", "-b", "19200", "-f", "0", "prog.binary"},
               {{17, {"loader-running"}}},
               dir.path()};
  run.paced = true;
  sim::Result r = sim::run_kestrin(run);
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.pages.size(), 1u);
  EXPECT_EQ(chip.eof_frames.size(), 1u);
  const int64_t byte_ns = 10 * 1000000000LL / 19200;
  int64_t span = chip.received.back().t_ns - chip.received.front().t_ns;
  int64_t beyond_fifo = static_cast<int64_t>(chip.received.size()) - 256 - 2;
  EXPECT_GE(span, beyond_fifo * byte_ns);
}

// ---- the USB adapter's driver model, driven step by step by lineprobe

struct ProbeStep {
  std::string op;
  long result;
  int64_t t_ns;  // when the step returned
};

// Runs lineprobe on /dev/ttyUSB0 (port 17, a chip that only listens) over a
// paced line with a USB driver's 4096-byte transmit buffer.
std::vector<ProbeStep> probe(int baud, const std::vector<std::string>& steps, sim::Result* result) {
  sim::Run run;
  run.program = LINEPROBE_BIN;
  run.args = {"/dev/ttyUSB0", std::to_string(baud)};
  run.args.insert(run.args.end(), steps.begin(), steps.end());
  run.ports = {{17, {"no-chip"}}};
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;
  *result = sim::run_kestrin(run);
  std::vector<ProbeStep> done;
  std::istringstream lines(result->out);
  ProbeStep step;
  while (lines >> step.op >> step.result >> step.t_ns) done.push_back(step);
  EXPECT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(done.size(), steps.size()) << result->out;
  return done;
}

// A write returns once its bytes fit the buffer; they then leave one frame
// time apart. TIOCOUTQ counts what is still queued, and tcdrain returns when
// the last byte has left.
TEST(DriverModel, WritesReturnBeforeTheLineHasSentThem) {
  const int baud = 57600;
  const int64_t frame_ns = 10 * 1000000000LL / baud;
  sim::Result r;
  std::vector<ProbeStep> s = probe(baud, {"w:5000", "q", "d", "q", "w:1000", "q", "d"}, &r);
  ASSERT_EQ(s.size(), 7u);
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.received.size(), 6000u);
  const int64_t first_ns = chip.received.front().t_ns - frame_ns;  // the first byte's start bit

  EXPECT_EQ(s[0].result, 5000);
  EXPECT_GE(s[0].t_ns - first_ns, (5000 - 4096) * frame_ns) << "the write waits for room";
  EXPECT_LT(s[0].t_ns - first_ns, (5000 - 4096) * frame_ns + 100 * kMs);
  EXPECT_LE(s[1].result, 4096);
  EXPECT_GT(s[1].result, 4096 - 100 * kMs / frame_ns) << "queued right after the write";
  EXPECT_GE(s[2].t_ns, chip.received[4999].t_ns) << "drained once the last byte is out";
  EXPECT_LT(s[2].t_ns, chip.received[4999].t_ns + 100 * kMs);
  EXPECT_EQ(s[3].result, 0);
  EXPECT_LT(s[4].t_ns - s[3].t_ns, 100 * kMs) << "1000 bytes fit the buffer at once";
  EXPECT_GT(s[5].result, 1000 - 100 * kMs / frame_ns);
  EXPECT_GE(s[6].t_ns, chip.received.back().t_ns);

  for (size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(chip.received[i].value, static_cast<uint8_t>(i)) << i;
    if (i > 0) {
      ASSERT_EQ(chip.received[i].t_ns - chip.received[i - 1].t_ns, frame_ns) << i;
    }
  }
  EXPECT_GE(chip.received[5000].t_ns - chip.received[4999].t_ns, frame_ns) << "no overlap after the drain";
}

// tcflush(TCOFLUSH) drops what has not begun to go out: the chip never gets it.
TEST(DriverModel, OutputFlushDropsWhatIsNotOnTheLine) {
  const int baud = 19200;
  const int64_t frame_ns = 10 * 1000000000LL / baud;
  sim::Result r;
  std::vector<ProbeStep> s = probe(baud, {"w:3000", "s:200", "q", "f", "q", "d", "w:10", "d"}, &r);
  ASSERT_EQ(s.size(), 8u);
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.output_flushes.size(), 1u);
  const sim::OutputFlush& flush = port.output_flushes[0];
  const size_t sent = 3000 - static_cast<size_t>(flush.dropped);
  EXPECT_LE(flush.dropped, s[2].result) << "fewer queued at the flush than before it";
  EXPECT_GT(flush.dropped, 3000 - 400 * kMs / frame_ns);
  EXPECT_EQ(s[4].result, 0);
  // What a flush left queued would take over a second here; the one byte on
  // the wire takes half a millisecond, and a loaded machine some more.
  EXPECT_LT(s[5].t_ns - s[3].t_ns, 250 * kMs) << "nothing left to drain but the byte on the wire";

  const sim::ChipRecord& chip = port.chip;
  ASSERT_EQ(chip.received.size(), sent + 10);
  for (size_t i = 0; i < sent; ++i) {
    ASSERT_EQ(chip.received[i].value, static_cast<uint8_t>(i));
    ASSERT_LE(chip.received[i].t_ns, flush.t_ns + frame_ns) << "only bytes begun before the flush";
  }
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(chip.received[sent + i].value, i) << "the next write arrives whole";
  EXPECT_GE(chip.received[sent].t_ns, s[5].t_ns);
}

// Unpaced, the line is instantaneous: nothing is queued, a flush drops nothing.
TEST(DriverModel, UnpacedLineQueuesNothing) {
  sim::Run run;
  run.program = LINEPROBE_BIN;
  run.args = {"/dev/ttyUSB0", "19200", "w:5000", "q", "f", "d"};
  run.ports = {{17, {"no-chip"}}};
  sim::Result r = sim::run_kestrin(run);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("q 0 "), std::string::npos) << r.out;
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.output_flushes.size(), 1u);
  EXPECT_EQ(port.output_flushes[0].dropped, 0);
  EXPECT_EQ(port.chip.received.size(), 5000u);
}

// The GPIO chip as the kernel's character device answers: chip and line
// information, a request refused for a line in use or beyond the chip, the
// values of a held line, its release at the close; only the request, the
// level changes and the release are reported.
TEST(GpioModel, AnswersAsTheCharacterDevice) {
  sim::GpioChip chip;
  chip.held = {{4, "spi0 CS1"}};
  sim::Run run;
  run.program = GPIOPROBE_BIN;
  run.args = {"/dev/gpiochip0", "info", "line:4", "line:17", "line:58", "pad:17", "out:4:1", "out:58:1",
              "out:17:0", "line:17", "get", "set:1", "set:1", "get", "set:0", "close", "line:17", "in:17", "set:1",
              "close"};
  run.gpio = {chip};
  sim::Result r = sim::run_kestrin(run);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string einval = std::to_string(-EINVAL), ebusy = std::to_string(-EBUSY);
  EXPECT_EQ(r.out, "info 0 gpiochip0 pinctrl-bcm2711 58\n"
                   "line:4 0 used in spi0 CS1\n"
                   "line:17 0 free in -\n"
                   "line:58 " + einval + "\n"
                   "pad:17 " + einval + "\n"
                   "out:4:1 " + ebusy + "\n"
                   "out:58:1 " + einval + "\n"
                   "out:17:0 0\n"
                   "line:17 0 used out gpioprobe\n"
                   "get 0 0\n"
                   "set:1 0\n"
                   "set:1 0\n"
                   "get 0 1\n"
                   "set:0 0\n"
                   "close 0\n"
                   "line:17 0 free in -\n"
                   "in:17 0\n"
                   "set:1 " + std::to_string(-EPERM) + "\n"
                   "close 0\n");
  std::vector<std::string> seen;
  for (const sim::GpioEvent& e : r.gpio.at("/dev/gpiochip0").events)
    seen.push_back(std::to_string(e.kind) + "/" + std::to_string(e.line) + "/" + std::to_string(e.level));
  EXPECT_EQ(seen, (std::vector<std::string>{"13/17/0", "14/17/1", "14/17/0", "15/17/0", "13/17/-1", "15/17/-1"}));
}

// A chip's node is what a real one is: a character device whose entry in
// /sys/dev/char belongs to the gpio bus, that takes no ioctl through an
// O_PATH descriptor and is the chip when reopened through it; only that
// open and the probe's own reach the chip.
TEST(GpioModel, NodeIsACharacterDeviceOfTheGpioBus) {
  sim::Run run;
  run.program = GPIOPROBE_BIN;
  run.args = {"/dev/gpiochip1", "node"};
  run.gpio = {sim::GpioChip{}, sim::GpioChip{}};
  run.gpio[1].path = "/dev/gpiochip1";
  sim::Result r = sim::run_kestrin(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "node chr 254:1 gpio " + std::to_string(-EBADF) + " 0\n");
  EXPECT_EQ(r.gpio.at("/dev/gpiochip1").opens,
            (std::vector<int>{O_RDWR | O_CLOEXEC, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC}));
  EXPECT_TRUE(r.gpio.at("/dev/gpiochip0").opens.empty());
}

// Only the simulated chips are there, whatever the machine has; a node's
// mode bits decide who may open it, as for a user without root's override.
TEST(GpioModel, OnlySimulatedChipsOpenAndOnlyAsTheirModeAllows) {
  sim::GpioChip closed;
  closed.mode = 0;
  for (const auto& [path, chips, out] : std::vector<std::tuple<std::string, std::vector<sim::GpioChip>, std::string>>{
           {"/dev/gpiochip1", {sim::GpioChip{}}, "open " + std::to_string(-ENOENT) + "\n"},
           {"/dev/gpiochip0", {}, "open " + std::to_string(-ENOENT) + "\n"},
           {"/dev/gpiochip0", {closed}, "open " + std::to_string(-EACCES) + "\n"},
       }) {
    SCOPED_TRACE(path);
    sim::Run run;
    run.program = GPIOPROBE_BIN;
    run.args = {path, "info"};
    run.gpio = chips;
    sim::Result r = sim::run_kestrin(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
  }
}

TEST(Harness, RunPastItsTimeoutIsKilledAndThrows) {
  sim::TempDir dir;
  dir.write("prog.binary", sim::make_binary(64));
  sim::Run run{{"-x", "-p", "17", "-f", "10000", "prog.binary"}, {{17, {"loader-running"}}},
               dir.path()};
  run.timeout_ms = 300;
  try {
    sim::run_kestrin(run);
    FAIL() << "the run should have timed out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish within 300 ms"), std::string::npos)
        << e.what();
  }
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The board's EEPROM by the chip options that outside checks name: seeded,
// a 24LC512, and dumped whole after the run. kestrin's -e through the ROM
// writes its 32 KB and leaves the upper half as it was.
TEST(Harness, ChipOptionsGiveTheBoardItsEeprom) {
  sim::TempDir dir;
  std::vector<uint8_t> seed(0x10000);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ 0x5A);
  const std::vector<uint8_t> image = sim::make_binary(256);
  dir.write("prog.binary", image);
  sim::Result r = sim::run_kestrin({{"-e", "-p", "17", "prog.binary"},
                                    {{17,
                                      {"eeprom=" + dir.write("seed.bin", seed), "eeprom-size=64K",
                                       "eeprom-dump=" + dir.file("after.bin")}}},
                                    dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  const std::vector<uint8_t> upper(seed.begin() + 0x8000, seed.end());
  EXPECT_EQ(chip.eeprom, sim::make_eeprom(image));
  EXPECT_EQ(chip.eeprom_high, upper);
  std::vector<uint8_t> expected = sim::make_eeprom(image);
  expected.insert(expected.end(), upper.begin(), upper.end());
  EXPECT_EQ(file_bytes(dir.file("after.bin")), expected);
  ASSERT_FALSE(chip.eeprom_pages_changed.empty());
  EXPECT_LT(chip.eeprom_pages_changed.back(), 0x8000u);

  // A dump that cannot be written fails the run, never passes for one that was.
  sim::Run nowhere{{"-p", "17", "prog.binary"}, {{17, {"eeprom-dump=" + dir.file("no/such/after.bin")}}}, dir.path()};
  EXPECT_THROW(sim::run_kestrin(nowhere), std::runtime_error);
}

// A program whose cogs reset the chip (CLKSET $80), loaded by kestrin,
// which stays on the port: the ROM runs again, hears nothing in its
// window, and boots from the EEPROM while the run goes on (and a signal
// then ends it). A run that ends sooner sees the boot at its end.
TEST(Harness, ARebootFromTheCogsEndsInTheRomsEepromBoot) {
  sim::TempDir dir;
  dir.write("reboot.binary", sim::make_launcher({p1enc::clkset(1), 0x80}, 0));
  const std::string seed = dir.write("seed.bin", sim::make_eeprom(sim::make_binary(64)));
  for (int stay_ms : {5000, 60}) {
    SCOPED_TRACE(stay_ms);
    sim::Run run{{"-p", "17", "-T", "--exit-after=" + std::to_string(stay_ms), "reboot.binary"},
                 {{17, {"eeprom=" + seed}}},
                 dir.path()};
    run.interrupt = {SIGTERM, [](const sim::Progress& p) { return !p.chip.record().eeprom_boots.empty(); }};
    sim::Result r = sim::run_kestrin(run);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(chip.cog_runs, 1);
    ASSERT_EQ(chip.cog_reboots.size(), 1u);
    ASSERT_EQ(chip.eeprom_boots.size(), 1u);
    EXPECT_EQ(chip.eeprom_boots[0].t_ns, chip.cog_reboots[0] + 150 * kMs);
    EXPECT_TRUE(chip.eeprom_boots[0].launched);
    EXPECT_TRUE(chip.handshake_ok) << "the record tells kestrin's load";
    EXPECT_EQ(r.interrupt_ns >= 0, stay_ms == 5000) << "the boot came during the run";
    EXPECT_EQ(r.status == 0, stay_ms == 60) << r.err;
  }
}

TEST(TempDir, HoldsFixturesUntilItGoes) {
  std::string path;
  {
    sim::TempDir dir;
    path = dir.write("a.txt", std::string("hello"));
    EXPECT_EQ(path, dir.path() + "/a.txt");
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 5u);
    fclose(f);
  }
  EXPECT_EQ(fopen(path.c_str(), "rb"), nullptr);
}

}  // namespace
