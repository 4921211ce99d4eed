// The serial module: its port table and the checks that come before any
// device is opened, called in-process; then the line settings of an opened
// port as the real kestrin leaves them on a simulated port.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <termios.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "rs232.h"
#include "sim/image.h"

namespace {

// ------------------------------------------------------------ in-process

// While it lives the process can get no new descriptor: an open() fails with
// EMFILE before it looks at the path, so no call made here can reach one of
// the machine's serial devices, even by mistake. An errno of EMFILE
// afterwards shows that an open was tried.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit none = {0, saved_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  struct rlimit saved_;
};

struct Opened {
  int result;
  std::string out;  // what the module printed
  int error;        // errno after the call
};

Opened open_port(int index, int rate, int report) {
  testing::internal::CaptureStdout();
  Opened opened{};
  {
    NoNewDescriptors guard;
    errno = 0;
    opened.result = OpenComport(index, rate, 250, report);
    opened.error = errno;
  }
  opened.out = testing::internal::GetCapturedStdout();
  return opened;
}

std::string table_path(int index) {
  return index < 16 ? "/dev/ttyS" + std::to_string(index) : "/dev/ttyUSB" + std::to_string(index - 16);
}

const std::vector<int> kRates = {50,   75,    110,   134,   150,   200,    300,    600,
                                 1200, 1800,  2400,  4800,  9600,  19200,  38400,  57600,
                                 115200, 230400, 460800, 500000, 576000, 921600, 1000000};

const std::vector<int> kIndexesOutsideTable = {-1, 22, 23, 1000, INT_MIN, INT_MAX};

TEST(PortTable, HasTwentyTwoPorts) { EXPECT_EQ(ComportCount(), 22); }

TEST(PortTable, NamesEveryIndexByItsDevicePath) {
  testing::internal::CaptureStdout();
  for (int index = 0; index < 22; ++index) {
    SCOPED_TRACE(index);
    ASSERT_NE(ShortportName(index), nullptr);
    ASSERT_NE(ComportName(index), nullptr);
    EXPECT_EQ(ShortportName(index), table_path(index));
    EXPECT_EQ(ComportName(index), table_path(index));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(ShortportName(0), "/dev/ttyS0");
  EXPECT_STREQ(ShortportName(16), "/dev/ttyUSB0");
  EXPECT_STREQ(ShortportName(21), "/dev/ttyUSB5");
}

TEST(PortTable, IndexOutsideTheTableHasNoName) {
  for (int index : kIndexesOutsideTable) {
    SCOPED_TRACE(index);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ShortportName(index), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal comport number\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ComportName(index), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal comport number\n");
  }
}

// The index is checked before the rate, and its message depends on the
// report flag.
TEST(OpenComport, IndexOutsideTheTableFailsBeforeAnythingElse) {
  for (int index : kIndexesOutsideTable) {
    for (int rate : {115200, 20000}) {
      for (int report : {0, 1}) {
        SCOPED_TRACE("index " + std::to_string(index) + " rate " + std::to_string(rate) + " report " +
                     std::to_string(report));
        Opened o = open_port(index, rate, report);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, report ? "illegal comport number\n" : "");
        EXPECT_NE(o.error, EMFILE) << "an open was tried";
      }
    }
  }
}

TEST(OpenComport, RateOutsideTheSpeedTableIsReportedAlwaysAndOpensNothing) {
  for (int rate : {20000, 0, -1, 49, 135, 14400, 28800, 38399, 115201, 128000, 256000, 1000001, INT_MAX}) {
    for (int index : {0, 16, 21}) {
      for (int report : {0, 1}) {
        SCOPED_TRACE("rate " + std::to_string(rate) + " index " + std::to_string(index) + " report " +
                     std::to_string(report));
        Opened o = open_port(index, rate, report);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "invalid baudrate\n");
        EXPECT_NE(o.error, EMFILE) << "an open was tried";
      }
    }
  }
}

// Every rate of the table passes the check and goes on to the open, which
// fails here for want of a descriptor (the device itself is never reached).
TEST(OpenComport, EveryRateOfTheSpeedTableGoesOnToTheOpen) {
  for (int rate : kRates) {
    SCOPED_TRACE(rate);
    Opened o = open_port(21, rate, 1);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out, "unable to open comport : Too many open files\n");
    EXPECT_EQ(o.error, EMFILE);

    o = open_port(21, rate, 0);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out, "");
  }
}

// An operation on a port that is not open, or on an index outside the table,
// gives its failure result, prints nothing and reaches no descriptor.
TEST(ClosedPort, EveryOperationFailsAndTouchesNothing) {
  unsigned char buf[8] = {};
  struct Operation {
    const char* name;
    std::function<int(int)> call;
    int failure;
  };
  const std::vector<Operation> operations = {
      {"PollComport", [&](int p) { return PollComport(p, buf, sizeof buf); }, -1},
      {"SendByte", [](int p) { return SendByte(p, 0x55); }, 0},
      {"ReceiveByte", [](int p) { return ReceiveByte(p); }, -1},
      {"ByteReady", [](int p) { return ByteReady(p); }, 0},
      {"SendBuf", [&](int p) { return SendBuf(p, buf, sizeof buf); }, -1},
      {"SetDTR", [](int p) { return SetDTR(p); }, 0},
      {"ClrDTR", [](int p) { return ClrDTR(p); }, 0},
      {"IsCTSEnabled", [](int p) { return IsCTSEnabled(p); }, 0},
      {"ClearInput", [](int p) { ClearInput(p); return 0; }, 0},
      {"CloseComport", [](int p) { CloseComport(p); return 0; }, 0},
      {"cprintf", [](int p) { cprintf(p, "text"); return 0; }, 0},
      {"DrainOutput", [](int p) { return DrainOutput(p); }, -1},
      {"PendingOutput", [](int p) { return PendingOutput(p); }, -1},
      {"ClearOutput", [](int p) { ClearOutput(p); return 0; }, 0},
      {"WaitByteReady", [](int p) { return WaitByteReady(p, 1000); }, 0},
  };
  std::vector<int> indexes = {0, 16, 21};
  indexes.insert(indexes.end(), kIndexesOutsideTable.begin(), kIndexesOutsideTable.end());
  for (const Operation& op : operations) {
    for (int index : indexes) {
      SCOPED_TRACE(std::string(op.name) + " on " + std::to_string(index));
      testing::internal::CaptureStdout();
      errno = 0;
      EXPECT_EQ(op.call(index), op.failure);
      EXPECT_EQ(errno, EBADF);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
  }
}

// ------------------------------------------------------------ end to end

const int64_t kMs = 1000000;

class OpenedPort : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("x.binary", sim::make_binary(64)); }

  // A run against one chip on port 17. Paced, so that the polls of the
  // first-stage load keep to the line's speed.
  sim::Result run(std::vector<std::string> args, const std::vector<std::string>& chip = {}) {
    args.push_back("x.binary");
    sim::Run run{args, {{17, chip}}, dir_.path()};
    run.paced = true;
    return sim::run_kestrin(run);
  }

  sim::TempDir dir_;
};

std::vector<sim::PortEvent> of_kind(const sim::PortResult& port, int kind) {
  std::vector<sim::PortEvent> found;
  for (const sim::PortEvent& e : port.events)
    if (e.kind == kind) found.push_back(e);
  return found;
}

// The settings of the open port: those seen when its real speed was set.
// (The harness read them on that event; a speed of B9600 would mean it
// read them only after the close had put back the slave's own.)
struct termios open_settings(const sim::PortResult& port) {
  std::vector<sim::PortEvent> speeds = of_kind(port, sim::kPortSpeed);
  for (const sim::PortEvent& e : speeds) {
    if (e.value == 0) continue;
    EXPECT_NE(cfgetospeed(&e.settings), static_cast<speed_t>(B9600)) << "settings read too late";
    return e.settings;
  }
  ADD_FAILURE() << "the port's speed was never set";
  return {};
}

TEST_F(OpenedPort, ReadTimeoutIsSetInTenthsOfASecond) {
  struct Case {
    int timeout_ms;
    int vtime;
  };
  // Under a tenth still waits a tenth: VTIME 0 would make reads return at once.
  for (Case k : {Case{250, 2}, Case{99, 1}, Case{50, 1}, Case{1, 1}, Case{100, 1}, Case{199, 1}, Case{1000, 10},
                 Case{10000, 100}}) {
    SCOPED_TRACE(k.timeout_ms);
    sim::Result r = run({"-p", "17", "-t", std::to_string(k.timeout_ms)});
    struct termios settings = open_settings(r.ports.at(17));
    EXPECT_EQ(settings.c_cc[VTIME], k.vtime);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
  }
}

// Every accepted timeout finds the chip: under a tenth the read still waits
// for the answer, which is not there right after the sequence was sent.
TEST_F(OpenedPort, ReadTimeoutBelowATenthStillFindsTheChip) {
  for (const char* timeout : {"1", "50", "99"}) {
    SCOPED_TRACE(timeout);
    sim::Result r = run({"-p", "17", "-t", timeout});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.ports.at(17).chip.load_complete);
    EXPECT_EQ(r.err.find("No Propeller"), std::string::npos) << r.err;
  }
}

TEST_F(OpenedPort, LineIsRawEightBitsNoParityOneStopBit) {
  sim::Result r = run({"-p", "17"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct termios settings = open_settings(r.ports.at(17));
  EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(settings.c_oflag, 0u);
  EXPECT_EQ(settings.c_lflag, 0u);
  EXPECT_EQ(settings.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));  // no PARENB, no CSTOPB, no CRTSCTS, no HUPCL
  for (int i = 0; i < NCCS; ++i) {
    if (i == VTIME) continue;
    EXPECT_EQ(settings.c_cc[i], 0) << "c_cc[" << i << "]";
  }
}

// The B0 step comes first (it drops DTR and RTS), then the real speed.
TEST_F(OpenedPort, SpeedIsSetAfterTheHangUpStep) {
  struct Case {
    int baud;
    speed_t code;
  };
  for (Case k : {Case{115200, B115200}, Case{230400, B230400}, Case{19200, B19200}, Case{57600, B57600}}) {
    SCOPED_TRACE(k.baud);
    sim::Result r = run({"-p", "17", "-b", std::to_string(k.baud)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.ports.at(17).chip.load_complete);
    const sim::PortResult& port = r.ports.at(17);
    ASSERT_GE(port.events.size(), 3u);
    EXPECT_EQ(port.events[0].kind, sim::kPortOpen);
    EXPECT_EQ(port.events[1].kind, sim::kPortSpeed);
    EXPECT_EQ(port.events[1].value, 0);
    EXPECT_EQ(port.events[2].kind, sim::kPortSpeed);
    EXPECT_EQ(port.events[2].value, k.baud);
    EXPECT_EQ(cfgetospeed(&port.events[2].settings), k.code);
    EXPECT_EQ(cfgetispeed(&port.events[2].settings), k.code);
    ASSERT_GE(port.chip.speeds.size(), 2u);
    EXPECT_EQ(port.chip.speeds[port.chip.speeds.size() - 2], k.baud);
    EXPECT_EQ(port.chip.speeds.back(), 9600) << "the port's own speed, put back at the end";
  }
}

// A speed outside the command line's range is refused before any port is
// opened, also where the port's table has it: the run ends with status 1.
TEST_F(OpenedPort, SpeedOutsideTheRangeOpensNothing) {
  for (int baud : {9600, 460800, 134}) {
    SCOPED_TRACE(baud);
    sim::Result r = run({"-p", "17", "-t", "100", "-b", std::to_string(baud)}, {"no-chip"});
    EXPECT_EQ(r.err, "Error: baudrate must be in the range 19200 to 230400\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
    EXPECT_TRUE(r.ports.at(17).events.empty());
  }
}

TEST_F(OpenedPort, SpeedNotInTheTableOpensNothing) {
  sim::Result r = run({"-p", "17", "-b", "20000"});
  EXPECT_EQ(r.out, "invalid baudrate\n");
  EXPECT_EQ(r.err, "Error: Unable to initialize Propeller\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(17).opens, 0);

  r = run({"-a", "17", "-b", "20000"});
  EXPECT_EQ(r.out, "invalid baudrate\ninvalid baudrate\ninvalid baudrate\ninvalid baudrate\n"
                   "invalid baudrate\ninvalid baudrate\n");  // ports 17 to 22
  EXPECT_EQ(r.err, "No Propeller found on any port\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(17).opens, 0);
}

// The emulated DTR starts low at the open; it must stay low until the reset
// pulse (and with -x there is no pulse at all).
TEST_F(OpenedPort, DtrStaysLowFromTheOpenUntilTheReset) {
  sim::Result r = run({"-p", "17", "-t", "100", "-r", "100"}, {"no-chip"});
  const sim::PortResult& port = r.ports.at(17);
  std::vector<sim::PortEvent> dtr = of_kind(port, sim::kPortDtr);
  ASSERT_FALSE(dtr.empty());
  EXPECT_EQ(dtr[0].value, 1);
  EXPECT_GE(dtr[0].t_ns - port.events[0].t_ns, 100 * kMs);

  r = run({"-x", "-p", "17", "-f", "0"}, {"loader-running"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(of_kind(r.ports.at(17), sim::kPortDtr).empty());
  EXPECT_TRUE(r.ports.at(17).chip.resets.empty());
}

TEST_F(OpenedPort, CloseRestoresTheSettingsTheDeviceHadBefore) {
  sim::Result r = run({"-p", "17", "-t", "100"}, {"no-chip"});
  EXPECT_EQ(r.status, 1);
  const sim::PortResult& port = r.ports.at(17);
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.closes, 1);
  EXPECT_TRUE(port.restored);
  ASSERT_GE(port.events.size(), 2u);
  EXPECT_EQ(port.events.back().kind, sim::kPortClose);
  const sim::PortEvent& restore = port.events[port.events.size() - 2];
  EXPECT_EQ(restore.kind, sim::kPortSpeed);
  EXPECT_EQ(restore.value, 9600);  // the slave's speed before the run
}

}  // namespace
