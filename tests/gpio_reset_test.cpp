// The board's reset through a GPIO line (--reset=gpio:...), end to end on
// simulated GPIO chips: the pulse and its timing against DTR's, the
// polarity, the chip named or by path, every error before anything is
// sent, nodes named as chips that are none, a signal during the pulse, and
// the chips in --list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>

#include "harness.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;
using Events = std::vector<sim::GpioEvent>;

const int64_t kMs = 1000000;
const int64_t kEarly = 2 * kMs;   // where the interposer takes its timestamps
const int64_t kLate = 250 * kMs;  // a busy machine makes any wait longer

const std::string kUsing = "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n";

std::string probing(const std::string& line) {
  return "Resetting " + line + " and probing for a Propeller Version1\n";
}

void expect_about(int64_t from_ns, int64_t to_ns, int ms, const std::string& what) {
  EXPECT_GE(to_ns - from_ns, ms * kMs - kEarly) << what;
  EXPECT_LE(to_ns - from_ns, ms * kMs + kLate) << what;
}

// A chip at `path` with the Raspberry Pi's 58 lines.
sim::GpioChip gpio_chip(const std::string& path = "/dev/gpiochip0") {
  sim::GpioChip chip;
  chip.path = path;
  return chip;
}

// What the events show, as "request 1, change 0, change 1, release 1".
std::string shown(const Events& events, int line) {
  std::string text;
  for (const sim::GpioEvent& e : events) {
    if (e.line != line) continue;
    const char* kind = e.kind == sim::GpioEvent::request ? "request " : e.kind == sim::GpioEvent::change ? "change "
                                                                                                        : "release ";
    text += (text.empty() ? "" : ", ") + std::string(kind) + std::to_string(e.level);
  }
  return text;
}

bool modem_line_event(const sim::PortEvent& e) { return e.kind == sim::kPortDtr || e.kind == sim::kPortRts; }

// Whether every open of the chip reached it as a chip is opened: without
// blocking, never as a controlling terminal, and closed on exec.
void expect_opened_as_chip(const sim::GpioResult& chip, int access) {
  EXPECT_FALSE(chip.opens.empty());
  const int wanted = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int flags : chip.opens) EXPECT_EQ(flags & (O_ACCMODE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), wanted);
}

class GpioReset : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("x.binary", sim::make_binary(64)); }

  sim::Result run(const Args& args, const std::vector<std::string>& board, std::vector<sim::GpioChip> chips) {
    sim::Run r{args, {{17, board}}, dir_.path()};
    r.gpio = std::move(chips);
    return sim::run_kestrin(r);
  }

  sim::TempDir dir_;
};

// Each form of the option pulses the line it names, at the board's
// polarity, and the board loads; DTR and RTS never move, and the line is
// free again after the pulse.
TEST_F(GpioReset, EachFormPulsesTheLineItNames) {
  struct Case {
    Args reset;
    std::vector<std::string> board;
    std::string chip;  // the chip the board is wired to
    int line;
    std::string named;   // the line in the message
    std::string events;  // on that line
  };
  const std::vector<Case> cases = {
      {{"--reset=gpio:17"}, {"gpio-reset=17"}, "/dev/gpiochip0", 17, "GPIO line 17 of gpiochip0",
       "request 1, change 0, change 1, release 1"},
      {{"--reset=gpio:17:inverted"}, {"gpio-reset=17", "gpio-inverted"}, "/dev/gpiochip0", 17,
       "GPIO line 17 of gpiochip0", "request 0, change 1, change 0, release 0"},
      {{"--reset", "gpio:gpiochip4:0"}, {"gpio-reset=/dev/gpiochip4:0"}, "/dev/gpiochip4", 0,
       "GPIO line 0 of gpiochip4", "request 1, change 0, change 1, release 1"},
      {{"--reset=gpio:/dev/gpiochip4:53:inverted"}, {"gpio-reset=/dev/gpiochip4:53", "gpio-inverted"},
       "/dev/gpiochip4", 53, "GPIO line 53 of /dev/gpiochip4", "request 0, change 1, change 0, release 0"},
      // The board wired to a chip by its name, as propsim's help has it.
      {{"--reset=gpio:gpiochip4:17"}, {"gpio-reset=gpiochip4:17"}, "/dev/gpiochip4", 17, "GPIO line 17 of gpiochip4",
       "request 1, change 0, change 1, release 1"},
  };
  for (const Case& c : cases) {
    Args args = c.reset;
    args.insert(args.end(), {"-p", "17", "x.binary"});
    SCOPED_TRACE(testing::PrintToString(args));
    sim::GpioChip pi5 = gpio_chip("/dev/gpiochip4");
    pi5.label = "pinctrl-rp1";
    pi5.lines = 54;
    sim::Result r = run(args, c.board, {gpio_chip(), pi5});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, probing(c.named) + kUsing);
    const sim::PortResult& port = r.ports.at(17);
    EXPECT_TRUE(port.chip.load_complete);
    EXPECT_EQ(port.chip.resets.size(), 1u);
    EXPECT_EQ(shown(r.gpio.at(c.chip).events, c.line), c.events);
    EXPECT_EQ(r.gpio.at(c.chip).events.size(), 4u) << "no other line moved";
    expect_opened_as_chip(r.gpio.at(c.chip), O_RDWR);
    const std::string other = c.chip == "/dev/gpiochip0" ? "/dev/gpiochip4" : "/dev/gpiochip0";
    EXPECT_TRUE(r.gpio.at(other).events.empty());
    EXPECT_TRUE(std::none_of(port.events.begin(), port.events.end(), modem_line_event));
  }
}

// The same pulse as DTR's, with the same -r delay and -z double reset: the
// line is held from the first edge to the last and released before the
// 95 ms that the ROM takes to listen.
TEST_F(GpioReset, PulseHasTheTimingOfDtr) {
  for (const Args& options : {Args{}, Args{"-z", "-r", "200"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    Args gpio_args = options, dtr_args = options;
    gpio_args.insert(gpio_args.end(), {"--reset=gpio:17", "-p", "17", "x.binary"});
    dtr_args.insert(dtr_args.end(), {"-p", "17", "x.binary"});
    sim::Result g = run(gpio_args, {"gpio-reset=17"}, {gpio_chip()});
    sim::Result d = run(dtr_args, {}, {gpio_chip()});
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(d.status, 0) << d.err;

    // Line edges as DTR's are recorded: asserted is low on the GPIO line.
    const Events& events = g.gpio.at("/dev/gpiochip0").events;
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(events.front().kind, sim::GpioEvent::request);
    ASSERT_EQ(events.back().kind, sim::GpioEvent::release);
    std::vector<sim::ChipRecord::DtrEdge> gpio_edges;
    for (size_t i = 1; i + 1 < events.size(); ++i) gpio_edges.push_back({events[i].level == 0, events[i].t_ns});
    const auto& dtr_edges = d.ports.at(17).chip.dtr_edges;
    const size_t edges = options.empty() ? 2 : 4;
    ASSERT_EQ(gpio_edges.size(), edges);
    ASSERT_EQ(dtr_edges.size(), edges);

    const sim::PortResult& gp = g.ports.at(17);
    const sim::PortResult& dp = d.ports.at(17);
    const int delay = options.empty() ? 0 : 200;
    expect_about(gp.events.front().t_ns, gpio_edges.front().t_ns, delay, "GPIO: from the open to the pulse");
    expect_about(dp.events.front().t_ns, dtr_edges.front().t_ns, delay, "DTR: from the open to the pulse");
    for (size_t i = 0; i + 1 < edges; ++i) {
      EXPECT_EQ(gpio_edges[i].asserted, i % 2 == 0) << i;
      EXPECT_EQ(dtr_edges[i].asserted, i % 2 == 0) << i;
      expect_about(gpio_edges[i].t_ns, gpio_edges[i + 1].t_ns, 15, "GPIO edge " + std::to_string(i));
      expect_about(dtr_edges[i].t_ns, dtr_edges[i + 1].t_ns, 15, "DTR edge " + std::to_string(i));
    }
    expect_about(gpio_edges.back().t_ns, gp.chip.received.front().t_ns, 95, "GPIO: from the reset to the handshake");
    expect_about(dtr_edges.back().t_ns, dp.chip.received.front().t_ns, 95, "DTR: from the reset to the handshake");
    // Held for the pulses only: requested after the -r delay, not at the
    // open, and released before the 95 ms wait, not after it.
    EXPECT_LT(gpio_edges.front().t_ns - events.front().t_ns, 50 * kMs);
    EXPECT_LT(events.back().t_ns - gpio_edges.back().t_ns, 50 * kMs);
    EXPECT_EQ(gp.chip.resets.size(), dp.chip.resets.size());
    EXPECT_EQ(g.err, probing("GPIO line 17 of gpiochip0") + kUsing);
  }
}

// A Raspberry Pi's UART has no modem lines: with the reset on a GPIO line
// the board loads, and nothing warns of the lines it does not need.
TEST_F(GpioReset, LoadsThroughAUartWithoutModemLines) {
  sim::Port uart{17, {"gpio-reset=17"}};
  uart.path = "/dev/serial0";
  uart.line = {"no-modem-lines"};
  sim::Run r{{"--reset=gpio:17", "-p", "/dev/serial0", "x.binary"}, {uart}, dir_.path()};
  r.gpio = {gpio_chip()};
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, probing("GPIO line 17 of gpiochip0") +
                            "Using Propeller (version 1) on port /dev/serial0 for upload\n");
  EXPECT_TRUE(result.ports.at(17).chip.load_complete);
}

// A line that takes the request but not its values (an expander that
// stopped answering): the run ends at once with the reason, nothing sent,
// and the line released.
TEST_F(GpioReset, LineThatCannotBeDrivenEndsTheRun) {
  for (const Args& options : {Args{"-p", "17"}, Args{"-z"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    sim::GpioChip expander = gpio_chip();
    expander.set_error = EIO;
    Args args = {"--reset=gpio:17"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("x.binary");
    sim::Result r = run(args, {"gpio-reset=17"}, {expander});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, probing("GPIO line 17 of gpiochip0") +
                         "Error: cannot drive GPIO line 17 of gpiochip0: Input/output error\n");
    EXPECT_EQ(shown(r.gpio.at("/dev/gpiochip0").events, 17), "request 1, release 1");
    EXPECT_TRUE(r.ports.at(17).chip.received.empty());
    EXPECT_EQ(r.ports.at(17).opens, r.ports.at(17).closes);
  }
}

// The search pulses the line for each port it tries, and holds it only for
// each pulse: the board answers on the second port, after its reset there.
TEST_F(GpioReset, SearchPulsesTheLineForEachPort) {
  sim::Run r{{"--reset=gpio:17", "-a", "17", "x.binary"}, {{17, {"no-chip"}}, {18, {"gpio-reset=17"}}}, dir_.path()};
  r.gpio = {gpio_chip()};
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, probing("GPIO line 17 of gpiochip0") + probing("GPIO line 17 of gpiochip0") +
                            "Found Propeller (version 1) on port /dev/ttyUSB1 for upload\n");
  EXPECT_EQ(shown(result.gpio.at("/dev/gpiochip0").events, 17),
            "request 1, change 0, change 1, release 1, request 1, change 0, change 1, release 1");
  EXPECT_EQ(result.ports.at(18).chip.resets.size(), 2u);
  EXPECT_TRUE(result.ports.at(18).chip.load_complete);
  EXPECT_FALSE(result.ports.at(17).chip.received.empty());
}

// Every way the line cannot be used ends the run before any byte is sent,
// without a request and before the port is opened, with status 1.
TEST_F(GpioReset, UnusableLineFailsBeforeAnythingIsSent) {
  sim::GpioChip busy = gpio_chip();
  busy.held = {{17, "lgpio-daemon"}};
  sim::GpioChip denied = gpio_chip();
  denied.group = "dialout";
  denied.mode = 0060;
  sim::GpioChip closed = gpio_chip();
  closed.mode = 0;
  struct Case {
    Args args;
    std::vector<sim::GpioChip> chips;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--reset=gpio:gpiochip9:17", "-p", "17"}, {gpio_chip()},
       "Error: no such GPIO chip: gpiochip9 (ls /dev/gpiochip*)\n"},
      {{"--reset=gpio:/dev/gpiochip9:17"}, {gpio_chip()},
       "Error: no such GPIO chip: /dev/gpiochip9 (ls /dev/gpiochip*)\n"},
      {{"--reset=gpio:17", "-p", "17"}, {}, "Error: no such GPIO chip: gpiochip0 (ls /dev/gpiochip*)\n"},
      {{"--reset=gpio:58", "-p", "17"}, {gpio_chip()}, "Error: gpiochip0 has no line 58: its lines are 0 to 57\n"},
      {{"--reset=gpio:17", "-p", "17"}, {busy}, "Error: GPIO line 17 of gpiochip0 is busy: used by lgpio-daemon\n"},
      {{"--reset=gpio:17"}, {busy}, "Error: GPIO line 17 of gpiochip0 is busy: used by lgpio-daemon\n"},
      {{"--reset=gpio:17", "-p", "17"}, {denied},
       "Error: cannot open GPIO chip /dev/gpiochip0: Permission denied\n"
       "hint: /dev/gpiochip0 belongs to group dialout; add yourself with: sudo usermod -aG dialout $USER, then "
       "log in again\n"},
      {{"--reset=gpio:17", "-p", "17"}, {closed},
       "Error: cannot open GPIO chip /dev/gpiochip0: Permission denied\n"
       "hint: /dev/gpiochip0 (mode 0000, owner root) is open to no group; a udev rule can give your group "
       "access\n"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.push_back("x.binary");
    SCOPED_TRACE(testing::PrintToString(args));
    sim::Result r = run(args, {"gpio-reset=17"}, c.chips);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ports.at(17).opens, 0);
    EXPECT_TRUE(r.ports.at(17).chip.received.empty());
    for (const auto& [path, chip] : r.gpio) EXPECT_TRUE(chip.events.empty()) << path;
  }
}

// A line taken by another consumer between the check and the reset: the
// request is refused, the run ends with the same report, nothing sent.
// -x resets nothing, so it never looks at the line.
TEST_F(GpioReset, LineIsCheckedOnlyWhenTheRunResets) {
  sim::GpioChip busy = gpio_chip();
  busy.held = {{17, "lgpio-daemon"}};
  sim::Run x{{"--reset=gpio:17", "-x", "-p", "17", "x.binary"}, {{17, {"loader-running"}}}, dir_.path()};
  x.gpio = {busy};
  sim::Result r = sim::run_kestrin(x);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(17).chip.files.size(), 1u);
  EXPECT_TRUE(r.gpio.at("/dev/gpiochip0").events.empty());
}

// Malformed values are refused by the command-line scan, before anything
// is opened; the chip must be named as a GPIO chip, so that a serial port
// (whose open resets a board) is never taken for one.
TEST_F(GpioReset, MalformedValuesAreRefused) {
  const std::string usage =
      "Error: GPIO reset must be gpio:[CHIP:]LINE[:inverted], such as gpio:17 or gpio:gpiochip4:17\n";
  struct Case {
    std::string value;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"gpio", usage},
      {"gpio:", usage},
      {"gpio17", usage},
      {"gpio:x", usage},
      {"gpio:-1", usage},
      {"gpio:17:", usage},
      {"gpio:17:Inverted", usage},
      {"gpio:gpiochip0:17:inverted:x", usage},
      {"gpio:1234567890", usage},
      {"gpio::17", usage},
      {"gpio:inverted", usage},
      {"gpio:ttyUSB0:17",
       "Error: ttyUSB0 is not a GPIO chip: name it as gpiochipN or /dev/gpiochipN (ls /dev/gpiochip*)\n"},
      {"gpio:/dev/ttyUSB0:17",
       "Error: /dev/ttyUSB0 is not a GPIO chip: name it as gpiochipN or /dev/gpiochipN (ls /dev/gpiochip*)\n"},
      {"gpio:gpiochip:17",
       "Error: gpiochip is not a GPIO chip: name it as gpiochipN or /dev/gpiochipN (ls /dev/gpiochip*)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sim::Result r = run({"--reset=" + c.value, "-p", "17", "x.binary"}, {"gpio-reset=17"}, {gpio_chip()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ports.at(17).opens, 0);
    EXPECT_TRUE(r.gpio.at("/dev/gpiochip0").events.empty());
  }
}

// A node named as a GPIO chip that is none is never opened: not a link to a
// serial port (whose open raises DTR and resets the board behind it, and
// without carrier never returns), nor a pty, /dev/ptmx, a FIFO or a file.
// The reset refuses it before any port is opened, and --list shows it as
// what it is not.
TEST_F(GpioReset, NodeThatIsNoChipIsNeverOpened) {
  struct Case {
    std::string what;
    sim::GpioNode node;
    std::vector<std::string> line;  // of port 18, the serial port's
  };
  const std::vector<Case> cases = {
      {"a link to a serial port", sim::GpioNode::serial_port, {}},
      {"a link to a serial port without carrier", sim::GpioNode::serial_port, {"no-carrier"}},
      {"a pty", sim::GpioNode::pty, {}},
      {"/dev/ptmx", sim::GpioNode::ptmx, {}},
      {"a FIFO", sim::GpioNode::fifo, {}},
      {"a regular file", sim::GpioNode::regular_file, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::GpioChip decoy = gpio_chip("/dev/gpiochip3");
    decoy.node = c.node;
    decoy.port = 18;
    sim::Port behind{18, {}};
    behind.line = c.line;
    const std::vector<std::pair<Args, std::string>> runs = {
        {{"--reset=gpio:gpiochip3:17", "-p", "17", "x.binary"}, "Error: gpiochip3 is not a GPIO chip (ls /dev/gpiochip*)\n"},
        {{"--reset=gpio:/dev/gpiochip3:17", "x.binary"}, "Error: /dev/gpiochip3 is not a GPIO chip (ls /dev/gpiochip*)\n"},
        {{"--list"}, ""},
    };
    for (const auto& [args, err] : runs) {
      SCOPED_TRACE(testing::PrintToString(args));
      sim::Run r{args, {{17, {"gpio-reset=17"}}, behind}, dir_.path()};
      r.gpio = {gpio_chip(), decoy};
      r.timeout_ms = 10000;  // an open without carrier never returns
      sim::Result result = sim::run_kestrin(r);
      if (args[0] == "--list") {
        EXPECT_NE(result.out.find("/dev/gpiochip0  gpio chip  label \"pinctrl-bcm2711\"  lines 58\n"
                                  "/dev/gpiochip3  not a GPIO chip\n"),
                  std::string::npos)
            << result.out;
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, err);
      }
      EXPECT_TRUE(result.gpio.at("/dev/gpiochip3").opens.empty());
      for (int port : {17, 18}) {
        EXPECT_EQ(result.ports.at(port).opens, 0) << port;
        EXPECT_TRUE(result.ports.at(port).chip.resets.empty()) << port;
      }
    }
  }
}

// A chip's node replaced after it was checked (by a link to a serial port)
// is not opened by its path: the reset finds it is no chip any more, and
// the port behind the link is never opened.
TEST_F(GpioReset, NodeReplacedAfterTheCheckIsNotOpened) {
  sim::GpioChip swapped = gpio_chip();
  swapped.swapped_for_port = 18;
  sim::Port behind{18, {}};
  behind.line = {"no-carrier"};
  sim::Run r{{"--reset=gpio:17", "-p", "17", "x.binary"}, {{17, {"gpio-reset=17"}}, behind}, dir_.path()};
  r.gpio = {swapped};
  r.timeout_ms = 10000;
  sim::Result result = sim::run_kestrin(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, probing("GPIO line 17 of gpiochip0") + "Error: gpiochip0 is not a GPIO chip (ls /dev/gpiochip*)\n");
  EXPECT_EQ(result.ports.at(18).opens, 0);
  EXPECT_TRUE(result.ports.at(17).chip.resets.empty());
  EXPECT_TRUE(result.gpio.at("/dev/gpiochip0").events.empty());
}

// A signal while the line is driven to reset: the handler puts it idle and
// releases it, so the chip is not left held in reset. The pulse is 15 ms;
// the signal is sent as soon as the chip is in reset, and the best of three
// runs is looked at for one that cut the pulse short.
TEST_F(GpioReset, SignalDuringThePulseReleasesTheLine) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    bool cut_short = false;
    for (int attempt = 0; attempt < 3 && !cut_short; ++attempt) {
      sim::Run r{{"--reset=gpio:17", "-p", "17", "x.binary"}, {{17, {"gpio-reset=17"}}}, dir_.path()};
      r.gpio = {gpio_chip()};
      r.interrupt = {sig, [](const sim::Progress& p) { return p.chip.in_reset(); }};
      sim::Result result = sim::run_kestrin(r);
      EXPECT_EQ(result.status, 128 + sig);
      EXPECT_EQ(result.err, probing("GPIO line 17 of gpiochip0") + "Interrupted during the reset on /dev/ttyUSB0\n");
      const Events& events = result.gpio.at("/dev/gpiochip0").events;
      EXPECT_EQ(shown(events, 17), "request 1, change 0, change 1, release 1");
      const sim::ChipRecord& chip = result.ports.at(17).chip;
      ASSERT_EQ(chip.resets.size(), 1u);
      EXPECT_NE(chip.resets.back().listen_ns, -1) << "the chip is held in reset";
      EXPECT_TRUE(chip.received.empty());
      if (events.size() == 4) cut_short = events[2].t_ns - events[1].t_ns < 15 * kMs - kEarly;
    }
    EXPECT_TRUE(cut_short) << "no signal came during the pulse";
  }
}

// --list shows every GPIO chip with its label and line count, in number
// order, after the serial devices; it requests no line and opens no port.
// A simulated device tree leaves the chips' own entries of /sys as they are.
TEST_F(GpioReset, ListShowsTheChips) {
  sim::GpioChip pi = gpio_chip();
  pi.held = {{17, "lgpio-daemon"}};
  sim::GpioChip expander = gpio_chip("/dev/gpiochip1");
  expander.label = "raspberrypi-exp-gpio";
  expander.lines = 8;
  sim::GpioChip tenth = gpio_chip("/dev/gpiochip10");
  tenth.label = "gpio-sim.0-node0";
  tenth.lines = 16;
  sim::GpioChip denied = gpio_chip("/dev/gpiochip2");
  denied.group = "dialout";
  denied.mode = 0060;
  const std::string chips =
      "/dev/gpiochip0  gpio chip  label \"pinctrl-bcm2711\"  lines 58\n"
      "/dev/gpiochip1  gpio chip  label \"raspberrypi-exp-gpio\"  lines 8\n"
      "/dev/gpiochip2  gpio chip  permission denied (group dialout)\n"
      "/dev/gpiochip10  gpio chip  label \"gpio-sim.0-node0\"  lines 16\n";
  // On this machine's sysfs, and on a tree of one without serial devices.
  sim::TempDir no_serial_devices;
  for (const std::string& sysfs : {std::string(), no_serial_devices.path()}) {
    SCOPED_TRACE(sysfs);
    sim::Run r{{"--list"}, {{17, {}}}, dir_.path()};
    r.gpio = {tenth, pi, denied, expander};
    r.sysfs = sysfs;
    sim::Result result = sim::run_kestrin(r);
    ASSERT_GE(result.out.size(), chips.size());
    EXPECT_EQ(result.out.substr(result.out.size() - chips.size()), chips);
    // The serial devices of this machine before them, if it has any.
    bool serial = result.out.size() > chips.size();
    EXPECT_FALSE(serial && !sysfs.empty()) << result.out;
    EXPECT_EQ(result.status, serial ? 0 : 1);
    EXPECT_EQ(result.err, serial ? "" : "No serial device present\n");
    EXPECT_EQ(result.ports.at(17).opens, 0);
    for (const auto& [path, chip] : result.gpio) EXPECT_TRUE(chip.events.empty()) << path;
    for (const char* path : {"/dev/gpiochip0", "/dev/gpiochip1", "/dev/gpiochip10"})
      expect_opened_as_chip(result.gpio.at(path), O_RDONLY);
  }
}

}  // namespace
