// Port selection end to end: the automatic search and the fixed port, their
// reports and exit statuses, what the chips on the ports saw, the reset
// pulse's timing at the chip, and the handshake as a real line delivers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;

const int64_t kMs = 1000000;
// A sleep is never shorter than asked for; this only allows for where the
// interposer takes its timestamps. A busy machine can make any wait longer.
const int64_t kEarly = 2 * kMs;
const int64_t kLate = 250 * kMs;

const std::string kLoading = "Loading Propeller binary x.binary\n";
const std::string kNoSuchDevice = "unable to open comport : No such file or directory\n";

std::string trying(int number) { return "Trying " + sim::port_path(number) + " ... "; }

std::string found(int version, int number, const std::string& word = "") {
  return "Found Propeller (version " + std::to_string(version) + ") on port " + sim::port_path(number) + " for " +
         word + "upload\n";
}

std::string using_propeller(int number, const std::string& word = "") {
  return "Using Propeller (version 1) on port " + sim::port_path(number) + " for " + word + "upload\n";
}

std::string using_port(int number, const std::string& word = "") {
  return "Using port " + sim::port_path(number) + " for " + word + "upload\n";
}

std::string not_found_on(int number) { return "No Propeller found on port " + sim::port_path(number) + "\n"; }

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The text from the first `marker` on; empty when it is not there.
std::string from(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at);
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class PortSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("x.binary", sim::make_binary(64));
    dir_.write("y.binary", sim::make_binary(512, 2));
    dir_.write("z.binary", sim::make_binary(512, 3));
  }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports) {
    return sim::run_kestrin({args, ports, dir_.path()});
  }

  sim::TempDir dir_;
};

// ------------------------------------------------------------ automatic search

// Ports 1 to 16 do not exist; port 3 opens but nothing answers; the chip is
// on port 17. Under -d every try is traced, with the serial module's own
// reports on standard output.
TEST_F(PortSelection, SearchFromPortOneIsTracedUnderDiagnose) {
  sim::Result r = run({"-d", "-t", "100", "x.binary"}, {{3, {"no-chip"}}, {17, {}}, {18, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string search;
  for (int n = 1; n <= 16; ++n) {
    search += trying(n);
    if (n == 3) search += "opened port\n" + kProbing + kShort;
  }
  search += trying(17) + "opened port\n" + kProbing + found(1, 17);
  // The dump comes before the search, the load after it.
  EXPECT_EQ(from(r.err, "interfile delay = "), "interfile delay = 1000\n" + search + "Completed upload\n") << r.err;
  EXPECT_EQ(r.out, repeat(kNoSuchDevice, 15));  // every port from 1 to 16 but port 3
  EXPECT_EQ(r.ports.at(18).opens, 0);
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
}

// Without -d a port that does not open says nothing at all.
TEST_F(PortSelection, SearchIsQuietWithoutDiagnose) {
  sim::Result r = run({"-t", "100", "x.binary"}, {{3, {"no-chip"}}, {17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kProbing + kProbing + found(1, 17));
  EXPECT_EQ(r.out, "");
}

// A port that opened but gave no answer is closed, with its settings put
// back, before the search tries the next.
TEST_F(PortSelection, PortWithoutAnswerIsClosedAndTheSearchGoesOn) {
  for (const char* fault : {"no-chip", "silent", "signature-wrong=17", "version=0", "version-short=3"}) {
    SCOPED_TRACE(fault);
    sim::Result r = run({"-t", "100", "x.binary"}, {{3, {fault}}, {17, {}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kProbing + kProbing + found(1, 17));
    const sim::PortResult& tried = r.ports.at(3);
    EXPECT_EQ(tried.opens, 1);
    EXPECT_EQ(tried.closes, 1);
    EXPECT_TRUE(tried.restored);
    EXPECT_EQ(tried.chip.command, -1);  // nothing of the load
    ASSERT_FALSE(r.ports.at(17).events.empty());
    EXPECT_LT(tried.events.back().t_ns, r.ports.at(17).events.front().t_ns);
  }
}

TEST_F(PortSelection, SearchStartsAtTheAutoPortAndDoesNotWrapAround) {
  sim::Result r = run({"-d", "-a", "22", "-t", "100", "x.binary"}, {{1, {}}, {21, {}}, {22, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(from(r.err, "Trying"), trying(22) + "opened port\n" + kProbing + found(1, 22) + "Completed upload\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.ports.at(1).opens, 0);
  EXPECT_EQ(r.ports.at(21).opens, 0);

  r = run({"-a", "22", "-t", "100", "x.binary"}, {{1, {}}, {22, {"no-chip"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing + kNoPropeller);
  EXPECT_EQ(r.ports.at(1).opens, 0);
  EXPECT_EQ(r.ports.at(22).closes, 1);
}

TEST_F(PortSelection, NoPropellerOnAnyPort) {
  sim::Result r = run({"-v", "-t", "100", "x.binary"}, {{3, {"no-chip"}}, {17, {"signature-frame=0"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(from(r.err, kLoading), kLoading + kProbing + kShort + kProbing + kInvalid + kNoPropeller);
  for (int number : {3, 17}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(r.ports.at(number).closes, 1);
    EXPECT_TRUE(r.ports.at(number).restored);
  }

  r = run({"x.binary"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoPropeller);
  EXPECT_EQ(r.out, "");
}

// With -x the first port that opens is taken as it is: no reset, no
// handshake, whatever is on the other ports.
TEST_F(PortSelection, XmmOnlyTakesTheFirstPortThatOpens) {
  sim::Result r = run({"-d", "-x", "-f", "0", "y.binary"}, {{3, {"loader-running"}}, {5, {"loader-running"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string search = trying(1) + trying(2) + trying(3) + "opened port\n" + using_port(3);
  EXPECT_EQ(from(r.err, "Trying").substr(0, search.size()), search) << r.err;
  EXPECT_EQ(r.out, repeat(kNoSuchDevice, 2));
  const sim::PortResult& taken = r.ports.at(3);
  EXPECT_TRUE(taken.chip.resets.empty());
  for (const sim::PortEvent& e : taken.events) EXPECT_NE(e.kind, sim::kPortDtr);
  EXPECT_EQ(taken.chip.file(0), sim::make_binary(512, 2));  // the first file went to the loader
  EXPECT_EQ(r.ports.at(5).opens, 0);
}

TEST_F(PortSelection, XmmOnlyWithNoPortThatOpens) {
  sim::Result r = run({"-x", "y.binary"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xmm only mode (boot loader already loaded)\n" + kNoPropeller);
}

// "first " is put before "upload" when more files follow.
TEST_F(PortSelection, UploadWordNamesTheFirstOfSeveralFiles) {
  struct Case {
    Args args;
    std::vector<std::string> chip;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"x.binary"}, {}, found(1, 17)},
      {{"x.binary", "y.binary"}, {}, found(1, 17, "first ")},
      {{"x.binary", "y.binary", "z.binary"}, {}, found(1, 17, "first ")},
      {{"-p", "17", "x.binary"}, {}, using_propeller(17)},
      {{"-p", "17", "x.binary", "y.binary"}, {}, using_propeller(17, "first ")},
      {{"-x", "y.binary"}, {"loader-running"}, using_port(17)},
      {{"-x", "y.binary", "z.binary"}, {"loader-running"}, using_port(17, "first ")},
      {{"-x", "-p", "17", "y.binary"}, {"loader-running"}, using_port(17)},
      {{"-x", "-p", "17", "y.binary", "z.binary"}, {"loader-running"}, using_port(17, "first ")},
  };
  for (const Case& c : cases) {
    Args args = {"-a", "17", "-f", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.line);
    sim::Result r = run(args, {{17, c.chip}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, c.line), 1) << r.err;
  }
}

// A chip of any version above 0 ends the search; only version 1 is loaded.
TEST_F(PortSelection, OtherChipVersionIsFoundThenRefused) {
  sim::Result r = run({"-t", "100", "x.binary"}, {{17, {"version=2"}}, {18, {}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing + found(2, 17) + "Error: Unknown Propeller version\n" +
                       "hint: a Propeller version 2 answered; kestrin loads version 1\n");
  EXPECT_EQ(r.ports.at(17).chip.command, -1);  // nothing loaded
  EXPECT_EQ(r.ports.at(17).closes, 1);
  EXPECT_TRUE(r.ports.at(17).restored) << "a refused chip's port is put back too";
  EXPECT_EQ(r.ports.at(18).opens, 0);

  r = run({"-p", "17", "x.binary"}, {{17, {"version=3"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            kProbing + "Using Propeller (version 3) on port /dev/ttyUSB0 for upload\nError: Unknown Propeller version\n" +
                "hint: a Propeller version 3 answered; kestrin loads version 1\n");
  EXPECT_EQ(r.ports.at(17).chip.command, -1);
}

// ------------------------------------------------------------ fixed port

TEST_F(PortSelection, FixedPortThatDoesNotAnswerIsClosed) {
  struct Case {
    std::string fault;
    std::string verbose_line;
  };
  const std::vector<Case> cases = {
      {"no-chip", kShort},
      {"silent", kShort},
      {"answer-short=124", kShort},
      {"signature-wrong=17", kInvalid},
      {"signature-frame=3", kInvalid},
      {"version-short=2", ""},         // a version read fails
      {"bad-version-reply=8D", ""},    // a malformed version reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Result r = run({"-v", "-p", "17", "-t", "100", "x.binary"}, {{17, {c.fault}}, {18, {}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(from(r.err, kLoading), kLoading + kProbing + c.verbose_line + not_found_on(17));
    const sim::PortResult& port = r.ports.at(17);
    EXPECT_EQ(port.closes, 1);
    EXPECT_TRUE(port.restored);
    ASSERT_FALSE(port.events.empty());
    EXPECT_EQ(port.events.back().kind, sim::kPortClose);
    EXPECT_EQ(port.chip.command, -1);
    EXPECT_EQ(r.ports.at(18).opens, 0);  // no search after a fixed port
  }
}

TEST_F(PortSelection, FixedPortThatCannotOpen) {
  for (const Args& args : {Args{"-p", "5", "x.binary"}, Args{"-x", "-p", "5", "y.binary"}}) {
    SCOPED_TRACE(args[1]);
    sim::Result r = run(args, {{17, {}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(from(r.err, "Error"), "Error: Unable to initialize Propeller\n");
    EXPECT_EQ(r.out, kNoSuchDevice);  // reported whatever -d says
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }
}

// "check connections" only where the wiring can be why the port did not
// open: a device that failed (an adapter gone while its node is still
// there), not a name that leads nowhere, a file that is no serial device, a
// port this user may not open or a speed the port does not have.
TEST_F(PortSelection, CheckConnectionsOnlyWhereTheLineCanBeAtFault) {
  const std::string kCheck = "Error: Unable to initialize Propeller - check connections\n";
  const std::string kPlain = "Error: Unable to initialize Propeller\n";
  sim::Port denied{17, {}};
  denied.line = {"denied"};
  sim::Port failed{17, {}};
  failed.line = {"open-error=EIO"};
  sim::Port gone{17, {}};
  gone.line = {"open-error=ENODEV"};
  struct Case {
    const char* name;
    Args args;
    std::vector<sim::Port> ports;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"missing", {"-p", "17", "x.binary"}, {}, kNoSuchDevice, kPlain},
      {"/dev/null", {"-p", "/dev/null", "x.binary"}, {}, "unable to read portsettings : Inappropriate ioctl for device\n",
       kPlain},
      {"denied", {"-p", "17", "x.binary"}, {denied}, "unable to open comport : Permission denied\n", kPlain},
      {"speed not in the table", {"-p", "17", "-b", "20000", "x.binary"}, {{17, {}}}, "invalid baudrate\n", kPlain},
      {"device failed", {"-p", "17", "x.binary"}, {failed}, "unable to open comport : Input/output error\n", kCheck},
      {"device gone", {"-p", "17", "x.binary"}, {gone}, "unable to open comport : No such device\n", kCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Result r = run(c.args, c.ports);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(count_of(r.err, "check connections"), c.err == kCheck ? 1 : 0) << r.err;
  }
}

// ------------------------------------------------------------ the handshake

// A USB adapter hands the answer over in packets.
TEST_F(PortSelection, AnswerInPiecesIsGathered) {
  for (int pieces : {1, 3, 4, 40, 125}) {
    SCOPED_TRACE(pieces);
    sim::Result r = run({"-p", "17", "x.binary"}, {{17, {"answer-pieces=" + std::to_string(pieces)}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kProbing + using_propeller(17));
    EXPECT_TRUE(r.ports.at(17).chip.load_complete);
  }
}

TEST_F(PortSelection, ShortAnswerInPiecesIsNoPropeller) {
  sim::Result r = run({"-v", "-p", "17", "x.binary"}, {{17, {"answer-pieces=4", "answer-short=120"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(from(r.err, kProbing), kProbing + kShort + not_found_on(17));
  EXPECT_EQ(r.ports.at(17).chip.answer_sent.size(), 120u);
}

// With nothing attached the gathering ends after one read timeout: the port
// is closed about a second after the sequence went out with -t 1000 (three
// reads would take three seconds).
TEST_F(PortSelection, NothingAttachedCostsOneReadTimeout) {
  sim::Result r = run({"-p", "17", "-t", "1000", "x.binary"}, {{17, {"no-chip"}}});
  EXPECT_EQ(r.status, 1);
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(port.chip.received.size(), 251u);
  ASSERT_EQ(port.events.back().kind, sim::kPortClose);
  int64_t waited = port.events.back().t_ns - port.chip.received.back().t_ns;
  EXPECT_GE(waited, 1000 * kMs - kEarly);
  EXPECT_LT(waited, 2000 * kMs);
}

// Under -d the first wrong answer byte is named, and no later one; a byte
// that breaks the frame is named by its clocking bits first.
TEST_F(PortSelection, WrongSignatureByteIsNamedUnderDiagnose) {
  const std::vector<int> bits = sim::boot_sequence(500);
  auto signature_error = [&](int i, int received) {
    char line[80];
    snprintf(line, sizeof line, "Signature byte #%d error: Wanted %02X, but received %02X\n", i,
             0x8C + 3 * bits[250 + 2 * i] + 0x60 * bits[251 + 2 * i], received);
    return std::string(line);
  };
  struct Case {
    std::string fault;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"signature-wrong=17", signature_error(17, 0xEF)},  // answer byte 17 is EC; the chip sends EC ^ 03
      {"signature-frame=17",
       "Clocking bits of signature are incorrect:Expected 1??0:11??:(0x8C) Got 0x00\n" + signature_error(17, 0x00)},
      // a byte that comes during the reset is gathered as the first answer byte
      {"noise-at-reset=8c", signature_error(0, 0x8C)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::Result r = run({"-d", "-p", "17", "x.binary"}, {{17, {c.fault}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(from(r.err, kProbing), kProbing + c.lines + kInvalid + not_found_on(17));
  }
}

// ------------------------------------------------------------ the reset pulse

// The time between two moments, checked against what the program sleeps.
void expect_about(int64_t from_ns, int64_t to_ns, int ms, const std::string& what) {
  EXPECT_GE(to_ns - from_ns, ms * kMs - kEarly) << what;
  EXPECT_LE(to_ns - from_ns, ms * kMs + kLate) << what;
}

TEST_F(PortSelection, ResetPulseAtTheChip) {
  sim::Result r = run({"-p", "17", "x.binary"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.dtr_edges.size(), 2u);
  ASSERT_FALSE(chip.received.empty());
  EXPECT_TRUE(chip.dtr_edges[0].asserted);
  EXPECT_FALSE(chip.dtr_edges[1].asserted);
  expect_about(chip.dtr_edges[0].t_ns, chip.dtr_edges[1].t_ns, 15, "DTR asserted");
  expect_about(chip.dtr_edges[1].t_ns, chip.received.front().t_ns, 95, "from the reset to the handshake");
  EXPECT_EQ(chip.resets.size(), 1u);
}

TEST_F(PortSelection, DoubleResetPulsesTwice) {
  sim::Result r = run({"-z", "-p", "17", "x.binary"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::ChipRecord& chip = r.ports.at(17).chip;
  ASSERT_EQ(chip.dtr_edges.size(), 4u);
  ASSERT_FALSE(chip.received.empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chip.dtr_edges[i].asserted, i % 2 == 0) << i;
  expect_about(chip.dtr_edges[0].t_ns, chip.dtr_edges[1].t_ns, 15, "first pulse");
  expect_about(chip.dtr_edges[1].t_ns, chip.dtr_edges[2].t_ns, 15, "between the pulses");
  expect_about(chip.dtr_edges[2].t_ns, chip.dtr_edges[3].t_ns, 15, "second pulse");
  expect_about(chip.dtr_edges[3].t_ns, chip.received.front().t_ns, 95, "from the reset to the handshake");
  EXPECT_EQ(chip.resets.size(), 2u);
  EXPECT_TRUE(chip.handshake_ok);
}

TEST_F(PortSelection, ResetDelayComesBeforeThePulse) {
  sim::Result r = run({"-v", "-r", "200", "-p", "17", "x.binary"}, {{17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(from(r.err, kLoading),
            kLoading + "delaying before reset\nreset\n" + kProbing + using_propeller(17) + "Completed upload\n");
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_FALSE(port.chip.dtr_edges.empty());
  expect_about(port.events.front().t_ns, port.chip.dtr_edges[0].t_ns, 200, "from the open to the pulse");
  expect_about(port.chip.dtr_edges[0].t_ns, port.chip.dtr_edges[1].t_ns, 15, "DTR asserted");

  r = run({"-v", "-r", "0", "-p", "17", "x.binary"}, {{17, {}}});
  EXPECT_EQ(from(r.err, kLoading), kLoading + kProbing + using_propeller(17) + "Completed upload\n");
}

}  // namespace
