// Low latency on USB adapters, end to end: kestrin asks the driver for
// ASYNC_LOW_LATENCY on open and puts the driver's own flags back on close;
// where the driver has no such setting it goes on without a word (under -d
// it says so). The adapter models hold received bytes in packets, as an
// FTDI chip does, and loads still work through them.
#include <gtest/gtest.h>

#include <linux/serial.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;
using Flags = std::vector<int>;

const int kUserFlag = ASYNC_CALLOUT_NOHUP;  // a setting of the user's own, kept
const std::string kNotAvailable = "Low latency is not available on /dev/ttyUSB0\n";

class LowLatency : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("x.binary", sim::make_binary(2000));
    dir_.write("prog.binary", sim::make_binary(3000, 9));
  }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports) {
    return sim::run_kestrin({args, ports, dir_.path()});
  }

  static sim::Port port(int number, const std::string& adapter, int flags, const std::vector<std::string>& chip) {
    sim::Port p{number, chip};
    p.adapter = adapter;
    p.serial_flags = flags;
    return p;
  }

  sim::TempDir dir_;
};

// Asked for on open, the driver's flags as they were put back on close.
TEST_F(LowLatency, SetOnOpenAndRestoredOnClose) {
  for (const char* adapter : {sim::kAdapterFtdi, sim::kAdapterUart}) {
    SCOPED_TRACE(adapter);
    sim::Result r = run({"-d", "-f", "0", "-p", "17", "x.binary", "prog.binary"},
                        {port(17, adapter, kUserFlag, {})});
    EXPECT_EQ(r.status, 0) << r.err;
    const sim::PortResult& p = r.ports.at(17);
    EXPECT_EQ(p.serial_flags, (Flags{kUserFlag | ASYNC_LOW_LATENCY, kUserFlag}));
    EXPECT_EQ(p.serial_flags_after, kUserFlag);
    EXPECT_EQ(p.chip.file(0).size(), 3072u);
    EXPECT_EQ(r.err.find("Low latency"), std::string::npos) << r.err;
  }
}

// A driver that already has it is left alone, and keeps it.
TEST_F(LowLatency, AlreadySetIsLeftAlone) {
  sim::Result r = run({"-x", "-f", "0", "-p", "17", "prog.binary"},
                      {port(17, sim::kAdapterFtdi, ASYNC_LOW_LATENCY, {"loader-running"})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(17).serial_flags.empty());
  EXPECT_EQ(r.ports.at(17).serial_flags_after, ASYNC_LOW_LATENCY);
}

// Without the setting the run is the same, only slower: not a word, except
// one line under -d, and the load still goes through the 16 ms packets.
TEST_F(LowLatency, UnavailableIsSaidOnlyUnderDiagnose) {
  const std::vector<sim::Port> fixed = {port(17, sim::kAdapterFixedLatency, 0, {})};
  sim::Result quiet = run({"-f", "0", "-p", "17", "x.binary", "prog.binary"}, fixed);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "Resetting DTR and probing for a Propeller Version1\n"
                       "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n"
                       "Using port /dev/ttyUSB0 for subsequent uploads\n");
  EXPECT_TRUE(quiet.ports.at(17).chip.load_complete);
  EXPECT_EQ(quiet.ports.at(17).chip.file(0).size(), 3072u);

  sim::Result traced = run({"-d", "-f", "0", "-p", "17", "x.binary", "prog.binary"}, fixed);
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_NE(traced.err.find("interfile delay = 0\n" + kNotAvailable +
                            "Resetting DTR and probing for a Propeller Version1\n"),
            std::string::npos)
      << traced.err;
}

// The search asks on every port it opens and undoes it on every port it
// closes again; under -d the trace says where it was not available.
TEST_F(LowLatency, SearchRestoresEveryPortItLeaves) {
  sim::Result r = run({"-d", "-t", "100", "-x", "-f", "0", "-a", "3", "prog.binary"},
                      {port(3, sim::kAdapterUart, kUserFlag, {"loader-running"}),
                       port(17, sim::kAdapterFixedLatency, 0, {})});
  EXPECT_EQ(r.status, 0) << r.err;
  // -x takes the first port that opens: port 3, which is closed after the file
  EXPECT_EQ(r.ports.at(3).serial_flags, (Flags{kUserFlag | ASYNC_LOW_LATENCY, kUserFlag}));
  EXPECT_EQ(r.err.find("Low latency"), std::string::npos) << r.err;

  r = run({"-d", "-t", "100", "x.binary"},
          {port(3, sim::kAdapterUart, kUserFlag, {"no-chip"}), port(17, sim::kAdapterFixedLatency, 0, {})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(3).serial_flags, (Flags{kUserFlag | ASYNC_LOW_LATENCY, kUserFlag}));
  EXPECT_EQ(r.ports.at(3).serial_flags_after, kUserFlag);
  EXPECT_NE(r.err.find("Trying /dev/ttyUSB0 ... opened port\n" + kNotAvailable), std::string::npos) << r.err;
}

// The port left at the switch to -s gets its flags back then; the second
// port gets low latency of its own.
TEST_F(LowLatency, SecondPortSwitch) {
  sim::Result r = run({"-f", "0", "-p", "17", "-s", "18", "x.binary", "prog.binary"},
                      {port(17, sim::kAdapterFtdi, 0, {}), port(18, sim::kAdapterFtdi, kUserFlag, {"loader-running"})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(17).serial_flags, (Flags{ASYNC_LOW_LATENCY, 0}));
  EXPECT_EQ(r.ports.at(18).serial_flags, (Flags{kUserFlag | ASYNC_LOW_LATENCY, kUserFlag}));
  EXPECT_EQ(r.ports.at(18).chip.file(0).size(), 3072u);
}

// The adapter models on a paced line: the chip's answer comes in packets,
// and a load of the first stage and a follow-on file works through each.
TEST_F(LowLatency, LoadsThroughEveryAdapterOnAPacedLine) {
  for (const char* adapter : {sim::kAdapterFtdi, sim::kAdapterFixedLatency, sim::kAdapterUart}) {
    SCOPED_TRACE(adapter);
    sim::Run paced{{"-f", "0", "-p", "17", "x.binary", "prog.binary"}, {port(17, adapter, 0, {})}, dir_.path()};
    paced.paced = true;
    paced.tx_buffer = sim::kUsbDriverBuffer;
    sim::Result r = sim::run_kestrin(paced);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.ports.at(17).chip.load_complete);
    EXPECT_EQ(r.ports.at(17).chip.file(0).size(), 3072u);
  }
}

// The latency timer is paid once per page: each page's reply is held 16 ms
// before the host sees it, so the pages can come no faster than their line
// time plus 16 ms (a lower bound: a busy machine only adds to it).
TEST_F(LowLatency, LatencyTimerHoldsEveryReply) {
  sim::Run paced{{"-x", "-f", "0", "-p", "17", "prog.binary"},
                 {port(17, sim::kAdapterFixedLatency, 0, {"loader-running"})}, dir_.path()};
  paced.paced = true;
  paced.tx_buffer = sim::kUsbDriverBuffer;
  sim::Result r = sim::run_kestrin(paced);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& pages = r.ports.at(17).chip.pages;
  ASSERT_EQ(pages.size(), 6u);
  const int64_t frame_ns = 520 * 10 * INT64_C(1000000000) / 115200;  // at least: header and data, unstuffed
  for (size_t i = 1; i < pages.size(); ++i)
    EXPECT_GE(pages[i].t_ns - pages[i - 1].t_ns, frame_ns + sim::kAdapterLatencyMs * INT64_C(1000000)) << i;
}

}  // namespace
