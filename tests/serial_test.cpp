// The serial module: its port table and the checks that come before any
// device is opened, called in-process; then the line settings of an opened
// port as the real kestrin leaves them on a simulated port.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "rs232.h"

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

}  // namespace
