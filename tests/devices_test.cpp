// The device list on small fixture trees that have the shape of sysfs and of
// udev's /dev/serial links, and the real program's --list, which opens no
// port; the ports named by USB serial number, and the board adapters of a
// run over all boards, held to the udev rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "device_tree.h"
#include "devices.h"
#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

// The directory comes first, so that the tree is built in one that exists.
struct TreeDirectory {
  sim::TempDir dir;
};

// A device tree of its own, and the list kestrin's device list makes of it.
class DeviceTree : private TreeDirectory, public sim::DeviceTree {
 public:
  DeviceTree() : sim::DeviceTree(dir.path()) {}

  std::string list() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    count_ = list_serial_devices(root().c_str(), out);
    fclose(out);
    std::string lines(text, size);
    free(text);
    return lines;
  }

  int count() const { return count_; }

 private:
  int count_ = -1;
};

const std::vector<std::string> kFtdi = {"0403", "6015", "FTDI", "FT231X USB UART", "DN01ABCD"};
const std::string kFtdiById = "usb-FTDI_FT231X_USB_UART_DN01ABCD-if00-port0";

TEST(DeviceList, EveryKindOnItsLine) {
  DeviceTree tree;
  tree.usb_serial("ttyUSB0", "1-2", "ftdi_sio", kFtdi);
  tree.acm("ttyACM0", "1-3", {"2e8a", "000a", "Raspberry Pi", "Pico", "E6614104033F5A2B"});
  tree.uart("ttyS0", "00:00", "serial", "4");
  tree.uart("ttyS1", "00:01", "serial8250", "0");  // registered, no hardware
  tree.console("tty1");
  tree.by_id(kFtdiById, "ttyUSB0");
  tree.by_path("pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB0");
  tree.by_id("usb-Raspberry_Pi_Pico_E6614104033F5A2B-if00", "ttyACM0");
  EXPECT_EQ(tree.list(),
            "/dev/ttyACM0  by-id /dev/serial/by-id/usb-Raspberry_Pi_Pico_E6614104033F5A2B-if00  driver cdc_acm"
            "  usb 2e8a:000a  manufacturer \"Raspberry Pi\"  product \"Pico\"  serial \"E6614104033F5A2B\"\n"
            "/dev/ttyS0  port 1  driver serial\n"
            "/dev/ttyUSB0  port 17  by-id /dev/serial/by-id/" + kFtdiById +
            "  by-path /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0  driver ftdi_sio"
            "  usb 0403:6015  manufacturer \"FTDI\"  product \"FT231X USB UART\"  serial \"DN01ABCD\"\n");
  EXPECT_EQ(tree.count(), 3);
}

TEST(DeviceList, NamesInNumberOrder) {
  DeviceTree tree;
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyUSB0"}) tree.usb_serial(name, std::string("1-") + (name + 6), "pl2303", {});
  EXPECT_EQ(tree.list(),
            "/dev/ttyUSB0  port 17  driver pl2303\n"
            "/dev/ttyUSB2  port 19  driver pl2303\n"
            "/dev/ttyUSB10  driver pl2303\n");
}

TEST(DeviceList, NothingPresent) {
  DeviceTree tree;
  EXPECT_EQ(tree.list(), "");
  EXPECT_EQ(tree.count(), 0);
  tree.console("tty0");
  tree.uart("ttyS3", "00:03", "serial8250", "0");
  tree.by_id("usb-gone-if00-port0", "ttyUSB4");  // a link left behind by a device that went away
  EXPECT_EQ(tree.list(), "");
  EXPECT_EQ(tree.count(), 0);
}

TEST(DeviceList, NoAttributeBlocksTheList) {
  // An attribute that is a FIFO is taken as absent. Should the list still
  // open it, a writer opens it after a while, so the test fails instead of
  // hanging.
  DeviceTree tree;
  tree.usb_serial("ttyUSB0", "1-2", "ftdi_sio", {"0403", "6015", "FTDI", "FT231X USB UART"});
  const std::string serial = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/serial";
  tree.fifo(serial);
  tree.fifo("/sys/class/tty/ttyUSB0/type");
  std::atomic<bool> listed{false};
  std::atomic<int> released{0};
  std::thread watchdog([&] {
    for (int tenth = 0; tenth < 50 && !listed; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!listed) {
      for (const std::string& path : {serial, std::string("/sys/class/tty/ttyUSB0/type")}) {
        int writer = open((tree.root() + path).c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
          ++released;
          close(writer);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string lines = tree.list();
  listed = true;
  watchdog.join();
  EXPECT_EQ(released, 0) << "the list waited on a FIFO";
  EXPECT_EQ(lines, "/dev/ttyUSB0  port 17  driver ftdi_sio  usb 0403:6015  manufacturer \"FTDI\"  product "
                   "\"FT231X USB UART\"\n");
}

// A device's descriptors are its own to choose: no byte of them reaches the
// terminal as a control character, and every field stays one word or one
// quoted text.
TEST(DeviceList, DescriptorTextsAreShownSafely) {
  DeviceTree tree;
  tree.usb_serial("ttyUSB0", "1-2", "ftdi_sio", {"0403", "6001", "A \"B\"\\", "\x1b[2Jclear\x07", "s n\xc3\xa9"});
  EXPECT_EQ(tree.list(),
            "/dev/ttyUSB0  port 17  driver ftdi_sio  usb 0403:6001  manufacturer \"A \\x22B\\x22\\x5c\"  product "
            "\"\\x1b[2Jclear\\x07\"  serial \"s n\\xc3\\xa9\"\n");
}

// The program itself: the machine's own list (whatever this machine has),
// and not one port opened for it.
TEST(DeviceList, ProgramListsWithoutOpeningAnyPort) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, {"-l"}, {"-l", "x.binary"}}) {
    SCOPED_TRACE(args[0]);
    sim::Result r = sim::run_kestrin({args, {{1, {}}, {17, {}}}, ""});
    EXPECT_EQ(r.ports.at(1).opens, 0);
    EXPECT_EQ(r.ports.at(17).opens, 0);
    if (r.out.empty()) {
      EXPECT_EQ(r.err, "No serial device present\n");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
      EXPECT_EQ(r.out.back(), '\n');
    }
  }
  sim::Result r = sim::run_kestrin({{"--list=all"}, {}, ""});
  EXPECT_EQ(r.err, "Option --list takes no parameter\n");
  EXPECT_EQ(r.status, 1);
}

// The simulated ports published as a machine's only serial devices (as
// propsim runs kestrin): each as Linux publishes its kind, and not one port
// opened for the list.
TEST(DeviceList, ProgramListsThePublishedPortsWithoutOpeningAny) {
  const std::vector<sim::Port> ports = {
      {1, {}},
      {17, {}, "", sim::kAdapterFtdi},
      {18, {}, "", sim::kAdapterCp2102},
      {19, {}},
      {100, {}, "/dev/ttyACM0"},
      {101, {}, "/dev/serial0"},  // a udev name, no device of its own
  };
  const std::string list =
      "/dev/ttyACM0  by-id /dev/serial/by-id/usb-Raspberry_Pi_Pico_PROPSIM100-if00  driver cdc_acm  usb 2e8a:000a"
      "  manufacturer \"Raspberry Pi\"  product \"Pico\"  serial \"PROPSIM100\"\n"
      "/dev/ttyS0  port 1  driver serial\n"
      "/dev/ttyUSB0  port 17  by-id /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_PROPSIM17-if00-port0  driver ftdi_sio"
      "  usb 0403:6001  manufacturer \"FTDI\"  product \"FT232R USB UART\"  serial \"PROPSIM17\"\n"
      "/dev/ttyUSB1  port 18  by-id /dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_PROPSIM18"
      "-if00-port0  driver cp210x  usb 10c4:ea60  manufacturer \"Silicon Labs\"  product \"CP2102 USB to UART Bridge "
      "Controller\"  serial \"PROPSIM18\"\n"
      "/dev/ttyUSB2  port 19  by-id /dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_PROPSIM19"
      "-if00-port0  driver pl2303  usb 067b:2303  manufacturer \"Prolific Technology Inc.\"  product \"USB-Serial "
      "Controller\"  serial \"PROPSIM19\"\n";
  sim::TempDir tree;
  sim::publish_ports(ports, tree.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, {"-l"}, {"-l", "x.binary"}}) {
    SCOPED_TRACE(args[0]);
    sim::Run run{args, ports, ""};
    run.sysfs = tree.path();
    sim::Result r = sim::run_kestrin(run);
    EXPECT_EQ(r.out, list);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const auto& [number, port] : r.ports) EXPECT_EQ(port.opens, 0) << number;
  }
  // No port: nothing published.
  sim::TempDir empty;
  sim::publish_ports({}, empty.path());
  sim::Run run{{"--list"}, {}, ""};
  run.sysfs = empty.path();
  sim::Result r = sim::run_kestrin(run);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No serial device present\n");
  EXPECT_EQ(r.status, 1);
}

// ---- ports by USB serial number

// Adapters whose serial numbers are worth telling apart: two clones that
// share one, an adapter of three ports, one whose number is no plain text.
void serial_numbered_adapters(DeviceTree* tree) {
  tree->usb_serial("ttyUSB0", "1-2", "ftdi_sio", kFtdi);
  tree->usb_serial("ttyUSB1", "1-3", "ftdi_sio", {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
  tree->usb_serial("ttyUSB2", "1-4", "ftdi_sio", {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
  for (const char* name : {"ttyUSB5", "ttyUSB6", "ttyUSB7"})
    tree->usb_serial(name, "1-5", "ftdi_sio", {"0403", "6011", "FTDI", "Quad RS232-HS", "FT4QUAD"});
  tree->usb_serial("ttyUSB3", "1-6", "cp210x", {"10c4", "ea60", "Silicon Labs", "CP2102", "s n\xc3\xa9"});
  tree->usb_serial("ttyUSB4", "1-7", "pl2303", {"067b", "2303"});  // no serial number
  tree->acm("ttyACM0", "1-8", {"2e8a", "000a", "Raspberry Pi", "Pico", "E6614104033F5A2B"});
  tree->uart("ttyS0", "00:00", "serial", "4");
}

std::string not_found(const std::string& shown) {
  return "no serial device with USB serial number " + shown + " (kestrin --list shows them)";
}

TEST(UsbSerialPort, ResolvesToTheOneDeviceOrSaysWhyNot) {
  DeviceTree tree;
  serial_numbered_adapters(&tree);
  struct Case {
    std::string serial;
    std::string path;   // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DN01ABCD", "/dev/ttyUSB0", ""},
      {"E6614104033F5A2B", "/dev/ttyACM0", ""},  // any USB device, not only a board adapter
      {"s n\xc3\xa9", "/dev/ttyUSB3", ""},       // as sysfs holds it
      {"s n\\xc3\\xa9", "/dev/ttyUSB3", ""},   // as --list shows it
      {"dn01abcd", "", not_found("dn01abcd")},   // the number exactly, case and all
      {"DN01ABC", "", not_found("DN01ABC")},
      {"\x1b[2J", "", not_found("\\x1b[2J")},    // the user's text shown safely too
      {"", "", "usb: needs the USB serial number of an adapter (kestrin --list shows them)"},
      {"A50285BI", "",
       "more than one serial device has USB serial number A50285BI: /dev/ttyUSB1 and /dev/ttyUSB2 (name the port "
       "by its path)"},
      {"FT4QUAD", "",
       "more than one serial device has USB serial number FT4QUAD: /dev/ttyUSB5, /dev/ttyUSB6 and /dev/ttyUSB7 "
       "(name the port by its path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    std::string error = "untouched";
    EXPECT_EQ(usb_serial_port(tree.root().c_str(), c.serial, &error), c.path);
    EXPECT_EQ(error, c.path.empty() ? c.error : "untouched");
  }
}

// The real program, with the simulated tree in place of the machine's:
// every way of naming a port takes usb:SERIAL, the messages name the device
// path, and a number that names no single device opens nothing.
class UsbSerialRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.usb_serial("ttyUSB0", "1-2", "ftdi_sio", kFtdi);
    tree_.usb_serial("ttyUSB1", "1-3", "ftdi_sio", {"0403", "6015", "FTDI", "FT231X USB UART", "DN02EFGH"});
    tree_.usb_serial("ttyUSB2", "1-4", "ftdi_sio", {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
    tree_.usb_serial("ttyUSB3", "1-5", "ftdi_sio", {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
    files_.write("x.binary", sim::make_binary(64));
    files_.write("prog.binary", sim::make_binary(700, 3));
  }

  sim::Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    sim::Run run{args, {{17, {}}, {18, {"loader-running"}}}, files_.path()};
    run.env = env;
    run.sysfs = tree_.root();
    return sim::run_kestrin(run);
  }

  DeviceTree tree_;
  sim::TempDir files_;
};

TEST_F(UsbSerialRun, LoadsThroughTheAdapterOfThatNumber) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {{"-v", "-p", "usb:DN02EFGH", "x.binary"}, {}},
      {{"-v", "--port=usb:DN02EFGH", "x.binary"}, {}},
      {{"-v", "x.binary"}, {{"KESTRIN_PORT", "usb:DN02EFGH"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Result r = run(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("using port /dev/ttyUSB1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kProbing + "Using Propeller (version 1) on port /dev/ttyUSB1 for upload\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.ports.at(18).chip.load_complete);
    EXPECT_EQ(r.ports.at(18).opens, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }
}

TEST_F(UsbSerialRun, SecondPortBySerialNumber) {
  sim::Result r = run({"-f", "0", "-p", "usb:DN01ABCD", "-s", "usb:DN02EFGH", "x.binary", "prog.binary"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("on port /dev/ttyUSB0 for first upload\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Using port /dev/ttyUSB1 for subsequent uploads\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
  EXPECT_EQ(r.ports.at(18).chip.file().size(), 1024u);  // two whole pages
}

TEST_F(UsbSerialRun, NoSingleDeviceOpensNothing) {
  const std::string twice =
      "Error: more than one serial device has USB serial number A50285BI: /dev/ttyUSB2 and /dev/ttyUSB3 (name the "
      "port by its path)\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-p", "usb:NOSUCH", "x.binary"}, {}, "Error: " + not_found("NOSUCH") + "\n"},
      {{"-p", "usb:A50285BI", "x.binary"}, {}, twice},
      {{"-p", "17", "-s", "usb:A50285BI", "x.binary", "prog.binary"}, {}, twice},
      {{"x.binary"}, {{"KESTRIN_PORT", "usb:NOSUCH"}}, "Error: " + not_found("NOSUCH") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Result r = run(c.args, c.env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
    EXPECT_EQ(r.ports.at(18).opens, 0);
  }
}

// --list reads the same tree, so what it shows is what usb: takes.
TEST_F(UsbSerialRun, ListShowsTheNumbers) {
  sim::Result r = run({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "/dev/ttyUSB0  port 17  driver ftdi_sio  usb 0403:6015  manufacturer \"FTDI\"  product \"FT231X USB UART\""
            "  serial \"DN01ABCD\"\n"
            "/dev/ttyUSB1  port 18  driver ftdi_sio  usb 0403:6015  manufacturer \"FTDI\"  product \"FT231X USB UART\""
            "  serial \"DN02EFGH\"\n"
            "/dev/ttyUSB2  port 19  driver ftdi_sio  usb 0403:6001  manufacturer \"FTDI\"  product \"FT232R USB UART\""
            "  serial \"A50285BI\"\n"
            "/dev/ttyUSB3  port 20  driver ftdi_sio  usb 0403:6001  manufacturer \"FTDI\"  product \"FT232R USB UART\""
            "  serial \"A50285BI\"\n");
  EXPECT_EQ(r.ports.at(17).opens + r.ports.at(18).opens, 0);
}

// ---- the adapters of a run over all boards

TEST(BoardAdapterPorts, OnlyTheListedAdapters) {
  DeviceTree tree;
  tree.usb_serial("ttyUSB10", "1-2", "ftdi_sio", {"0403", "6001", "FTDI", "FT232R USB UART", "A1"});
  tree.usb_serial("ttyUSB2", "1-3", "ftdi_sio", kFtdi);
  tree.usb_serial("ttyUSB0", "1-4", "ftdi_sio", {"0403", "6010", "FTDI", "Dual RS232-HS"});    // another FTDI chip
  tree.usb_serial("ttyUSB1", "1-5", "option", {"12d1", "1506", "Huawei", "Mobile Broadband"});  // a modem
  tree.usb_serial("ttyUSB3", "1-6", "pl2303", {});
  tree.usb_serial("ttyUSB4", "1-7", "ftdi_sio", {"6001", "0403"});  // the ids the other way round
  tree.acm("ttyACM0", "1-8", {"2e8a", "000a", "Raspberry Pi", "Pico", "E6614104033F5A2B"});  // another board
  tree.uart("ttyS0", "00:00", "serial", "4");
  EXPECT_EQ(board_adapter_ports(tree.root().c_str()), (std::vector<std::string>{"/dev/ttyUSB2", "/dev/ttyUSB10"}));
  DeviceTree empty;
  EXPECT_EQ(board_adapter_ports(empty.root().c_str()), std::vector<std::string>{});
}

// The udev rule lists the same adapters as the code, no more and no fewer,
// each with the same settings.
TEST(BoardAdapterPorts, TheUdevRuleListsTheSameAdapters) {
  std::ifstream rule(KESTRIN_SOURCE_DIR "/doc/60-kestrin.rules");
  ASSERT_TRUE(rule.is_open());
  std::vector<std::string> adapter_lines;
  for (std::string line; std::getline(rule, line);)
    if (line.find("idVendor") != std::string::npos || line.find("idProduct") != std::string::npos)
      adapter_lines.push_back(line);
  std::vector<std::string> expected;
  for (size_t i = 0; i < board_adapter_count; ++i)
    expected.push_back(std::string("ATTRS{idVendor}==\"") + board_adapters[i].vendor + "\", ATTRS{idProduct}==\"" +
                       board_adapters[i].product_id + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", TAG+=\"uaccess\"");
  EXPECT_EQ(adapter_lines, expected);
}

}  // namespace
