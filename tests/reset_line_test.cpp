// The board's reset line end to end: --reset=dtr (the default), rts for
// boards that wire RTS to the reset pin, and none for boards without a
// reset circuit, where kestrin tries the handshake again and again until
// the user has pressed the board's reset button.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "line.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;
using Edges = std::vector<sim::ChipRecord::DtrEdge>;

const int64_t kMs = 1000000;
const int64_t kEarly = 2 * kMs;   // where the interposer takes its timestamps
const int64_t kLate = 250 * kMs;  // a busy machine makes any wait longer

const std::string kRtsProbing = "Resetting RTS and probing for a Propeller Version1\n";
const std::string kWaiting = "Waiting for a Propeller on /dev/ttyUSB0: press its reset button\n";
const std::string kUsing = "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n";
const std::string kNotFound = "No Propeller found on port /dev/ttyUSB0\n";

void expect_about(int64_t from_ns, int64_t to_ns, int ms, const std::string& what) {
  EXPECT_GE(to_ns - from_ns, ms * kMs - kEarly) << what;
  EXPECT_LE(to_ns - from_ns, ms * kMs + kLate) << what;
}

// Asserted edges only: releasing a line that is already low changes nothing.
int pulses(const Edges& edges) {
  return static_cast<int>(std::count_if(edges.begin(), edges.end(), [](const auto& e) { return e.asserted; }));
}

class ResetLine : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("x.binary", sim::make_binary(64)); }

  sim::Result run(const Args& args, const std::vector<std::string>& chip) {
    return sim::run_kestrin({args, {{17, chip}}, dir_.path()});
  }

  sim::TempDir dir_;
};

// Each line finds the board wired to it, and only that board; the other
// line never moves.
TEST_F(ResetLine, EachLineResetsTheBoardWiredToIt) {
  struct Case {
    Args reset;
    std::string board;  // the chip's fault name for its wiring; empty: DTR
    bool found;
    std::string probing;
    int dtr_pulses, rts_pulses;
  };
  const std::vector<Case> cases = {
      {{}, "", true, kProbing, 1, 0},
      {{"--reset=dtr"}, "", true, kProbing, 1, 0},
      {{"--reset", "rts"}, "rts-reset", true, kRtsProbing, 0, 1},
      {{"--reset=rts"}, "rts-reset", true, kRtsProbing, 0, 1},
      {{"--reset=rts"}, "", false, kRtsProbing, 0, 1},
      {{}, "rts-reset", false, kProbing, 1, 0},
      {{"--reset=none"}, "manual-reset", true, kWaiting, 0, 0},
  };
  for (const Case& c : cases) {
    Args args = c.reset;
    args.insert(args.end(), {"-p", "17", "x.binary"});
    SCOPED_TRACE(testing::PrintToString(args) + " board " + c.board);
    sim::Result r = run(args, c.board.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.board});
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(r.err, c.probing + (c.found ? kUsing : kNotFound));
    EXPECT_EQ(r.status, c.found ? 0 : 1);
    EXPECT_EQ(chip.load_complete, c.found);
    EXPECT_EQ(pulses(chip.dtr_edges), c.dtr_pulses);
    EXPECT_EQ(pulses(chip.rts_edges), c.rts_pulses);
  }
}

// The pulse timing, -z and -r are those of DTR, on RTS.
TEST_F(ResetLine, RtsPulseTakesTheTimingOfDtr) {
  sim::Result r = run({"--reset=rts", "-p", "17", "x.binary"}, {"rts-reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.rts_edges.size(), 2u);
  ASSERT_FALSE(chip.received.empty());
  EXPECT_TRUE(chip.rts_edges[0].asserted);
  expect_about(chip.rts_edges[0].t_ns, chip.rts_edges[1].t_ns, 15, "RTS asserted");
  expect_about(chip.rts_edges[1].t_ns, chip.received.front().t_ns, 95, "from the reset to the handshake");

  r = run({"-z", "-v", "-r", "200", "--reset=rts", "-p", "17", "x.binary"}, {"rts-reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  const Edges& edges = port.chip.rts_edges;
  ASSERT_EQ(edges.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(edges[i].asserted, i % 2 == 0) << i;
  expect_about(port.events.front().t_ns, edges[0].t_ns, 200, "from the open to the pulse");
  expect_about(edges[0].t_ns, edges[1].t_ns, 15, "first pulse");
  expect_about(edges[1].t_ns, edges[2].t_ns, 15, "between the pulses");
  expect_about(edges[2].t_ns, edges[3].t_ns, 15, "second pulse");
  expect_about(edges[3].t_ns, port.chip.received.front().t_ns, 95, "from the reset to the handshake");
  EXPECT_EQ(port.chip.resets.size(), 2u);
  EXPECT_NE(r.err.find("using reset line rts\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("delaying before reset\nreset\n" + kRtsProbing), std::string::npos)
      << r.err;
}

// Without a reset line nothing is pulsed and nothing is waited for: -r and
// -z have no line to act on, and the handshake follows the open at once
// (a reset costs at least 110 ms). The best of three runs is taken, so a
// busy machine cannot fail it.
TEST_F(ResetLine, NoneStartsTheHandshakeAtOnce) {
  int64_t best_ns = INT64_MAX;
  for (int attempt = 0; attempt < 3 && best_ns >= 100 * kMs; ++attempt) {
    sim::Result r = run({"-v", "-z", "-r", "500", "--reset=none", "-p", "17", "x.binary"}, {"manual-reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    const sim::PortResult& port = r.ports.at(17);
    EXPECT_TRUE(port.chip.dtr_edges.empty());
    EXPECT_TRUE(port.chip.rts_edges.empty());
    EXPECT_TRUE(port.chip.resets.empty());
    EXPECT_EQ(r.err.find("delaying before reset"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kWaiting + kUsing), std::string::npos) << r.err;
    ASSERT_FALSE(port.chip.received.empty());
    best_ns = std::min(best_ns, port.chip.received.front().t_ns - port.events.front().t_ns);
  }
  EXPECT_LT(best_ns, 100 * kMs);
}

// The handshake's tries: the bytes that came after 20 ms of quiet line, and
// when each try began (on a paced line at `baud`, its first frame's start;
// unpaced, a try reaches the chip at one moment).
struct Tries {
  std::vector<int64_t> starts;
  std::vector<std::vector<uint8_t>> bytes;
};

Tries tries_on_line(const sim::ChipRecord& chip, int baud = 0) {
  const int64_t frame_ns = baud > 0 ? 10 * 1000000000LL / baud : 0;
  Tries tries;
  int64_t last = INT64_MIN;
  for (const auto& byte : chip.received) {
    if (tries.starts.empty() || byte.t_ns - last >= 20 * kMs) {
      tries.starts.push_back(byte.t_ns - frame_ns);
      tries.bytes.emplace_back();
    }
    tries.bytes.back().push_back(byte.value);
    last = byte.t_ns;
  }
  return tries;
}

// With no reset line, kestrin waits for the user's press: it tries the
// handshake again and again, each try followed by a quiet line of at least
// 50 ms, so that the ROM, which listens only for 150 ms after it starts,
// meets a try whenever the press comes.
TEST_F(ResetLine, NoneWaitsForTheUsersPress) {
  for (int press_ms : {1000, 1700, 3000}) {
    SCOPED_TRACE(press_ms);
    sim::Result r = run({"--reset=none", "-p", "17", "x.binary"}, {"hand-reset=" + std::to_string(press_ms)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kWaiting + kUsing);
    const sim::PortResult& port = r.ports.at(17);
    EXPECT_TRUE(port.chip.load_complete);
    EXPECT_TRUE(port.chip.dtr_edges.empty());
    EXPECT_TRUE(port.chip.rts_edges.empty());
    ASSERT_EQ(port.chip.resets.size(), 1u);
    const int64_t listen_ns = port.chip.resets[0].listen_ns;
    EXPECT_GE(listen_ns - port.events.front().t_ns, press_ms * kMs);
    // Unpaced, each try reaches the chip at one moment: the tries are the
    // moments between quiet stretches, up to the press and the one after it.
    std::vector<int64_t> starts = tries_on_line(port.chip).starts;
    std::vector<int64_t> before;
    for (int64_t t : starts)
      if (t < listen_ns) before.push_back(t);
    EXPECT_GE(before.size(), 5u) << "tried again and again before the press";
    for (size_t i = 1; i < before.size(); ++i) EXPECT_GE(before[i] - before[i - 1], 50 * kMs) << i;
  }
}

// A press is lost when the ROM starts while a try is on the line, or when
// its window (150 ms at 20 MHz) ends before the next try's 250 bits are in.
// So a try and the gap after it fit 150 ms with room to spare, at every
// rate, and the try is short: the calibration and the 250 bits packed as
// the load stream packs a long, and one clock byte. The share of presses
// that load, 1 - T / cycle, is then at least 93% at 115200 and 70% at 19200.
TEST_F(ResetLine, NoneTriesAreShortAndFitTheRomsWindow) {
  const struct {
    int baud;
    double share;
  } rates[] = {{115200, 0.93}, {19200, 0.70}};
  std::vector<int> sent_bits = {1, 0};  // the calibration
  for (int bit : sim::boot_sequence(250)) sent_bits.push_back(bit);
  for (const auto& rate : rates) {
    SCOPED_TRACE(rate.baud);
    sim::Run run{{"--reset=none", "-b", std::to_string(rate.baud), "-p", "17", "x.binary"},
                 {{17, {"hand-reset=600000"}}},
                 dir_.path()};
    run.paced = true;
    run.interrupt = {SIGINT, [](const sim::Progress& p) { return p.elapsed_ns > 1200 * kMs; }};
    const Tries tries = tries_on_line(sim::run_kestrin(run).ports.at(17).chip, rate.baud);
    ASSERT_GE(tries.starts.size(), 5u);
    for (size_t i = 0; i + 1 < tries.bytes.size(); ++i) {  // the last one may be cut short
      const std::vector<uint8_t>& bytes = tries.bytes[i];
      EXPECT_LE(bytes.size(), 71u) << "try " << i;
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes.back(), 0x6B) << "one clock byte ends the try";
      std::vector<int> bits;
      for (size_t b = 0; b + 1 < bytes.size(); ++b)
        for (int width : sim::low_pulses(bytes[b])) bits.push_back(width == 1 ? 1 : 0);
      EXPECT_EQ(bits, sent_bits) << "try " << i;
    }
    std::vector<int64_t> cycles;
    for (size_t i = 1; i < tries.starts.size(); ++i) cycles.push_back(tries.starts[i] - tries.starts[i - 1]);
    std::sort(cycles.begin(), cycles.end());
    const int64_t cycle = cycles[cycles.size() / 2];
    const int64_t try_ns = static_cast<int64_t>(tries.bytes[0].size()) * 10 * 1000000000LL / rate.baud;
    EXPECT_LE(cycle, 145 * kMs) << "a try and its gap fit the 150 ms window";
    EXPECT_GE(cycle, 100 * kMs);
    EXPECT_GE(1.0 - static_cast<double>(try_ns) / static_cast<double>(cycle), rate.share);
  }
}

// Presses at moments of the cycle, on a 20 MHz chip (the shortest window):
// one during a try is lost; one just after the try meets the next try's
// bits inside its window. "After" leaves the try's line time some margin
// (at 115200 the try is 6 ms on the line): a host that a loaded machine
// holds back a few ms still ends its try before the press.
TEST_F(ResetLine, NonePressesAtMomentsOfTheCycle) {
  const struct {
    int baud;
    int press_ms;  // after the second try began
    bool loads;
  } cases[] = {{115200, 3, false}, {115200, 20, true}, {19200, 20, false}, {19200, 70, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << ", " << c.press_ms << " ms into the second try");
    sim::Run run{{"--reset=none", "-b", std::to_string(c.baud), "-p", "17", "x.binary"},
                 {{17, {"hand-reset-after-try=2:" + std::to_string(c.press_ms), "rc-clock=20"}}},
                 dir_.path()};
    run.paced = true;
    run.interrupt = {SIGINT, [](const sim::Progress& p) { return !p.chip.record().eeprom_boots.empty(); }};
    sim::Result r = sim::run_kestrin(run);
    const sim::ChipRecord& chip = r.ports.at(17).chip;
    EXPECT_EQ(r.status == 0 && chip.load_complete, c.loads) << r.err;
    EXPECT_EQ(chip.eeprom_boots.size(), c.loads ? 0u : 1u);
  }
}

// A board that nobody resets: the tries go on for 10 s, then the usual
// report, and the run fails.
TEST_F(ResetLine, NoneGivesUpAfterTenSeconds) {
  sim::Result r = run({"--reset=none", "-p", "17", "x.binary"}, {"hand-reset=600000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kWaiting + kNotFound);
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_TRUE(port.chip.resets.empty());
  std::vector<int64_t> starts = tries_on_line(port.chip).starts;
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts.back() - port.events.front().t_ns, 10000 * kMs - 200 * kMs) << "tries for 10 s";
  EXPECT_LE(starts.back() - port.events.front().t_ns, 10000 * kMs + kLate) << "and then no more";
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 50 * kMs) << i;
}

// A port that fails while kestrin waits for the press (an adapter pulled
// out: its writes fail, or its reads do) ends the wait at once, with the
// reason said once: no try after it could reach a chip.
TEST_F(ResetLine, NoneEndsTheWaitWhenThePortFails) {
  const struct {
    const char* fault;
    std::string reason;
  } cases[] = {
      {"write-error=EIO@500", "prop_connect() probing for propeller signature: Input/output error\n"},
      {"read-error=EIO", "prop_connect gathering signature bytes: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Port port{17, {"hand-reset=600000"}};
    port.line = {c.fault};
    sim::Result r = sim::run_kestrin({{"--reset=none", "-p", "17", "x.binary"}, {port}, dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kWaiting + c.reason + kNotFound);
    EXPECT_LT(r.end_ns - r.start_ns, 2000 * kMs) << "not the whole 10 s";
    EXPECT_TRUE(r.ports.at(17).restored);
  }
}

// A device without modem lines (a pseudo-terminal, some adapters) cannot
// reset the board: the run says so, names the line and the remedy, once for
// each reset. Without a reset line nothing is said.
TEST_F(ResetLine, LineThatCannotBeDrivenIsNamed) {
  struct Case {
    Args args;
    std::string warning;
  };
  const std::string remedy = ": Inappropriate ioctl for device (try --reset=none)\n";
  const Case cases[] = {
      {{"-p", "17", "x.binary"}, kProbing + "Warning: cannot drive DTR on /dev/ttyUSB0" + remedy},
      {{"-z", "-p", "17", "x.binary"}, kProbing + "Warning: cannot drive DTR on /dev/ttyUSB0" + remedy},
      {{"--reset=rts", "-p", "17", "x.binary"}, kRtsProbing + "Warning: cannot drive RTS on /dev/ttyUSB0" + remedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Port port{17, {}};
    port.line = {"no-modem-lines"};
    sim::Result r = sim::run_kestrin({c.args, {port}, dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.warning + kNotFound);
    EXPECT_TRUE(r.ports.at(17).chip.resets.empty());
  }
  sim::Port port{17, {"manual-reset"}};
  port.line = {"no-modem-lines"};
  sim::Result r = sim::run_kestrin({{"--reset=none", "-p", "17", "x.binary"}, {port}, dir_.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWaiting + kUsing);
}

// The search probes every port on the chosen line.
TEST_F(ResetLine, SearchUsesTheChosenLine) {
  sim::Result r = sim::run_kestrin({{"--reset=rts", "x.binary"}, {{3, {}}, {17, {"rts-reset"}}}, dir_.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pulses(r.ports.at(3).chip.rts_edges), 1);
  EXPECT_EQ(pulses(r.ports.at(3).chip.dtr_edges), 0);
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
  EXPECT_NE(r.err.find("Found Propeller (version 1) on port /dev/ttyUSB0 for upload\n"), std::string::npos) << r.err;
}

}  // namespace
