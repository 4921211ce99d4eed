// The device list on small fixture trees that have the shape of sysfs and of
// udev's /dev/serial links, and the real program's --list, which opens no
// port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "device_tree.h"
#include "devices.h"
#include "harness.h"
#include "image.h"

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

// The program itself, under the harness: the simulated ports are the
// machine's only serial devices, each published as Linux would publish its
// kind, and not one port is opened for the list.
TEST(DeviceList, ProgramListsTheSimulatedPortsWithoutOpeningAny) {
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
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, {"-l"}, {"-l", "x.binary"}}) {
    SCOPED_TRACE(args[0]);
    sim::Result r = sim::run_kestrin({args, ports, ""});
    EXPECT_EQ(r.out, list);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const auto& [number, port] : r.ports) EXPECT_EQ(port.opens, 0) << number;
  }
  sim::Result r = sim::run_kestrin({{"--list"}, {}, ""});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No serial device present\n");
  EXPECT_EQ(r.status, 1);
  r = sim::run_kestrin({{"--list=all"}, {}, ""});
  EXPECT_EQ(r.err, "Option --list takes no parameter\n");
  EXPECT_EQ(r.status, 1);
}

// A udev name the list shows leads to its port, as on a machine.
TEST(DeviceList, AListedByIdNameLoads) {
  sim::TempDir dir;
  dir.write("x.binary", sim::make_binary(64));
  const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_PROPSIM17-if00-port0";
  sim::Result r = sim::run_kestrin({{"-q", "-p", by_id, "x.binary"}, {{17, {}, "", sim::kAdapterFtdi}}, dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
}

}  // namespace
