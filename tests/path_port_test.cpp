// Ports named by their device path, end to end: -p and -s with a path, as
// given or through symbolic links (a udev by-id name), the messages with the
// path the user gave, a path that is not there, and the interposer's refusal
// of the machine's own serial devices under any name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using Args = std::vector<std::string>;

const std::string kAcm = "/dev/ttyACM0";
const std::string kById = "usb-FTDI_FT231X_USB_UART_DN01ABCD-if00-port0";
const int kAcmKey = 100;  // the ACM port's key in Result::ports

std::string no_such(const std::string& path) {
  return "Error: no such serial device: " + path + " (kestrin --list shows the ports present)\n";
}

std::string using_propeller(const std::string& path) {
  return "Using Propeller (version 1) on port " + path + " for upload\n";
}

class PathPort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("x.binary", sim::make_binary(64));
    dir_.write("prog.binary", sim::make_binary(1500, 5));
  }

  // A symbolic link in the fixture directory; returns its path.
  std::string link(const std::string& name, const std::string& target) {
    std::string path = dir_.file(name);
    std::string parent = path.substr(0, path.rfind('/'));
    std::string mkdir = "mkdir -p '" + parent + "'";
    EXPECT_EQ(system(mkdir.c_str()), 0);
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  sim::Result run(const Args& args, const std::vector<sim::Port>& ports) {
    return sim::run_kestrin({args, ports, dir_.path()});
  }

  void expect_missing(const Args& args, const std::string& err) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim::Result r = run(args, {{17, {}}});
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }

  sim::TempDir dir_;
};

// The load goes to the device by whichever name reaches it, and every
// message names it as the user did.
TEST_F(PathPort, LoadsThroughThePathOrALinkToIt) {
  const std::string absolute = link("serial/by-id/" + kById, kAcm);
  const std::string relative_target = dir_.file("ttyUSB7");  // udev's links are relative: ../../ttyUSB7
  const std::string relative = link("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB7");
  struct Case {
    std::string given;   // the -p value
    std::string device;  // the port it reaches
  };
  const std::vector<Case> cases = {
      {kAcm, kAcm},
      {absolute, kAcm},
      {relative, relative_target},
      {"/dev/ttyAMA0", "/dev/ttyAMA0"},
      {"/dev/serial0", "/dev/serial0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    sim::Result r = run({"-v", "-p", c.given, "x.binary"}, {{kAcmKey, {}, c.device}, {17, {}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("using port " + c.given + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kProbing + using_propeller(c.given)), std::string::npos) << r.err;
    const sim::PortResult& port = r.ports.at(kAcmKey);
    EXPECT_TRUE(port.chip.load_complete);
    EXPECT_EQ(port.opens, 1);
    EXPECT_EQ(r.ports.at(17).opens, 0);
  }
}

// -s with a path: the first stage on a table port, the follow-on file on the
// path, announced by the path.
TEST_F(PathPort, SecondPortByPath) {
  const std::string by_id = link("by-id/" + kById, kAcm);
  for (const std::string& given : {kAcm, by_id}) {
    SCOPED_TRACE(given);
    sim::Result r = run({"-f", "0", "-p", "17", "-s", given, "x.binary", "prog.binary"},
                        {{17, {}}, {kAcmKey, {"loader-running"}, kAcm}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Using port " + given + " for subsequent uploads\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.ports.at(17).chip.load_complete);
    std::vector<uint8_t> stored = sim::make_binary(1500, 5);
    stored.resize(1536, 0);  // whole pages
    EXPECT_EQ(r.ports.at(kAcmKey).chip.file(), stored);
    EXPECT_TRUE(r.ports.at(kAcmKey).restored);
  }
}

// The same path for -p and -s is one port: no switch, no second open.
TEST_F(PathPort, SamePathForBothIsOnePort) {
  sim::Result r = run({"-x", "-f", "0", "-p", kAcm, "-s", kAcm, "x.binary", "prog.binary"},
                      {{kAcmKey, {"loader-running"}, kAcm}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(kAcmKey).opens, 1);
  EXPECT_EQ(r.ports.at(kAcmKey).chip.eof_frames.size(), 2u);
  EXPECT_EQ(r.err.find("subsequent uploads"), std::string::npos) << r.err;
}

// A path that leads nowhere gets one line and status 1, after the first file
// was checked and before anything is opened.
TEST_F(PathPort, MissingPath) {
  const std::string dangling = link("by-id/" + kById, "/dev/ttyACM9");
  expect_missing({"-p", "/dev/ttyACM9", "x.binary"}, no_such("/dev/ttyACM9"));
  expect_missing({"-p", dangling, "x.binary"}, no_such(dangling));
  expect_missing({"-p", "./ttyUSB9", "x.binary"}, no_such("./ttyUSB9"));
  expect_missing({"-p", "17/", "x.binary"}, no_such("17/"));   // a '/' makes it a path
  expect_missing({"-p", "x.binary/ttyS0", "x.binary"}, no_such("x.binary/ttyS0"));  // not a directory
  expect_missing({"-p", "/dev/ttyACM9", "-x", "x.binary"}, "xmm only mode (boot loader already loaded)\n" +
                                                               no_such("/dev/ttyACM9"));
  // a bad first file is reported first, and no device is looked for
  expect_missing({"-p", "/dev/ttyACM9", "none.binary"}, "Error: Unable to open file none.binary\n");
}

TEST_F(PathPort, MissingSecondPath) {
  sim::Result r = run({"-f", "0", "-p", "17", "-s", "/dev/ttyACM9", "x.binary", "prog.binary"}, {{17, {}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing + "Using Propeller (version 1) on port /dev/ttyUSB0 for first upload\n" +
                       no_such("/dev/ttyACM9"));
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
  EXPECT_EQ(r.ports.at(17).closes, 1);  // closed for the switch, as for a table port
}

// A path that is there but is no serial device fails as a table port does.
TEST_F(PathPort, PathThatIsNoSerialDevice) {
  sim::Result r = run({"-p", "/dev/null", "x.binary"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unable to read portsettings : Inappropriate ioctl for device\n");
  EXPECT_EQ(r.err, "Error: Unable to initialize Propeller\n");
}

// A pty master takes no notice of VTIME: its reads wait for a byte, for
// ever. Every wait is bounded all the same, and the run ends as with a
// port that nothing answers on, with a word on its missing modem lines.
TEST_F(PathPort, DeviceThatIgnoresTheReadTimeoutEndsWithinIt) {
  sim::Run setup{{"-p", "/dev/ptmx", "x.binary"}, {}, dir_.path()};
  setup.timeout_ms = 10000;
  sim::Result r = sim::run_kestrin(setup);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kProbing +
                       "Warning: cannot drive DTR on /dev/ptmx: Inappropriate ioctl for device (try --reset=none)\n"
                       "No Propeller found on port /dev/ptmx\n");
}

// One command line names at most four device paths; the fifth is refused
// with that number.
TEST_F(PathPort, FifthDevicePathIsRefusedWithTheLimit) {
  sim::Result r = run({"-p", "/dev/ttyACM1", "-p", "/dev/ttyACM2", "-p", "/dev/ttyACM3", "-s", "/dev/ttyACM4", "-p",
                       "/dev/ttyACM5", "x.binary"},
                      {{17, {}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot use the device path /dev/ttyACM5: one command line may name at most 4 device paths\n");
  EXPECT_EQ(r.ports.at(17).opens, 0);
}

// Values without a '/' keep their meaning as numbers; a later value without a
// number keeps the path, a later number replaces it.
TEST_F(PathPort, NumbersAndPathsTogether) {
  // A missing value keeps the path, as it keeps a number.
  sim::Result r = run({"-p", kAcm, "x.binary", "-p"}, {{kAcmKey, {}, kAcm}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(kAcmKey).chip.load_complete);

  // A later value that is no number names a device under /dev.
  r = run({"-p", kAcm, "-p", "abc", "x.binary"}, {{kAcmKey, {}, kAcm}});
  EXPECT_EQ(r.err, "Error: no such serial device: /dev/abc (kestrin --list shows the ports present)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(kAcmKey).opens, 0);

  r = run({"-p", kAcm, "-p", "17", "x.binary"}, {{kAcmKey, {}, kAcm}, {17, {}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(17).chip.load_complete);
  EXPECT_EQ(r.ports.at(kAcmKey).opens, 0);

  r = run({"-p", kAcm, "-p", "23", "x.binary"}, {{kAcmKey, {}, kAcm}});
  EXPECT_EQ(r.err, "Error: port must be between 1 and 22\n");
  EXPECT_EQ(r.status, 1);

  r = run({"-x", "-f", "0", "-p", "17", "-s", "18", "-s", kAcm, "x.binary", "prog.binary"},
          {{17, {"loader-running"}}, {kAcmKey, {"loader-running"}, kAcm}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.ports.at(kAcmKey).chip.eof_frames.size(), 1u);  // the second file went to the path

  r = run({"-v", "-p", kAcm, "-a", "3"}, {});
  EXPECT_EQ(r.err, "Orvane Kestrin 2.7\nverbose mode\nusing port /dev/ttyACM0\nOption -p overrides -a (-a ignored)\n" +
                       r.err.substr(r.err.find("usage:")));
  EXPECT_EQ(r.status, 1);

  r = run({"-v", "-s", kAcm}, {});
  EXPECT_EQ(r.err.find("Orvane Kestrin 2.7\nverbose mode\nusing /dev/ttyACM0 as second port\nusage:"), 0u) << r.err;

  r = run({"-p", "/" + std::string(5000, 'x'), "x.binary"}, {});
  EXPECT_EQ(r.err, "Error: cannot use the device path /" + std::string(5000, 'x') + ": File name too long\n");
  EXPECT_EQ(r.status, 1);
}

// The search covers the table only: a board on a path is found only by -p.
TEST_F(PathPort, SearchLeavesPathsAlone) {
  sim::Result r = run({"-t", "100", "x.binary"}, {{kAcmKey, {}, kAcm}});
  EXPECT_EQ(r.err, kNoPropeller);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(kAcmKey).opens, 0);
}

// The machine's own serial devices stay out of reach under every name: as a
// path, through a link, and through a link to a link.
TEST_F(PathPort, RealSerialDevicesAreRefusedUnderAnyName) {
  const std::string to_s0 = link("s0", "/dev/ttyS0");
  const std::string to_link = link("again", to_s0);
  const std::string to_dev = link("devdir", "/dev");
  for (const std::string& path : {std::string("/dev/ttyS0"), to_s0, to_link, to_dev + "/ttyS0",
                                  std::string("/dev/../dev/ttyS0"), std::string("/dev/ttyUSB0"),
                                  std::string("/dev/serial/by-id/x")}) {
    SCOPED_TRACE(path);
    sim::Result r = run({"-p", path, "x.binary"}, {});
    EXPECT_EQ(r.err, no_such(path));
    EXPECT_EQ(r.status, 1);
  }
}

// A device name with a line end and an escape sequence in it: every message
// shows it as --list would, "\x0a" and "\x1b", and the device is still
// opened by its real name.
TEST_F(PathPort, NamesWithControlsAreEscapedInEveryMessage) {
  const std::string raw = "/dev/tty\033[2JACM\n0";
  const std::string shown = "/dev/tty\\x1b[2JACM\\x0a0";
  dir_.write("prog.bin", sim::make_page_file(512));
  sim::Port denied{kAcmKey, {}, raw};
  denied.line = {"denied"};
  denied.group = "dialout";
  denied.mode = 0660;
  struct Case {
    const char* name;
    Args args;
    std::vector<sim::Port> ports;
    std::map<std::string, std::string> env;
    std::vector<std::string> err;  // lines the run's standard error holds
    std::string out;               // and its standard output
  };
  const std::vector<Case> cases = {
      {"-p", {"-v", "-p", raw, "x.binary"}, {{kAcmKey, {}, raw}}, {},
       {"using port " + shown + "\n", kProbing + using_propeller(shown)}, ""},
      {"KESTRIN_PORT", {"-v", "x.binary"}, {{kAcmKey, {}, raw}}, {{"KESTRIN_PORT", raw}},
       {"using port " + shown + " (KESTRIN_PORT)\n"}, ""},
      {"-s", {"-v", "-f", "0", "-p", "17", "-s", raw, "x.binary", "prog.bin"},
       {{17, {}}, {kAcmKey, {"loader-running"}, raw}}, {},
       {"using " + shown + " as second port\n", "Using port " + shown + " for subsequent uploads\n"}, ""},
      {"missing", {"-p", raw, "x.binary"}, {}, {}, {no_such(shown)}, ""},
      {"no chip", {"-t", "100", "-p", raw, "x.binary"}, {{kAcmKey, {"no-chip"}, raw}}, {},
       {"No Propeller found on port " + shown + "\n"}, ""},
      {"--identify", {"--identify", "-p", raw}, {{kAcmKey, {}, raw}}, {}, {}, "Propeller version 1 on " + shown + "\n"},
      {"no loader", {"-x", "-t", "100", "-n", "20", "-p", raw, "prog.bin"}, {{kAcmKey, {"loader-running", "loader-silent"}, raw}},
       {}, {no_loader_hint(shown)}, ""},
      {"denied", {"-p", raw, "x.binary"}, {denied}, {},
       {"hint: " + shown + " belongs to group dialout; add yourself with: sudo usermod -aG dialout $USER, then log "
        "in again\n"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Run setup{c.args, c.ports, dir_.path()};
    setup.env = c.env;
    sim::Result r = sim::run_kestrin(setup);
    for (const std::string& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    for (const std::string* text : {&r.err, &r.out}) {
      EXPECT_EQ(text->find('\033'), std::string::npos) << *text;
      EXPECT_EQ(text->find(raw.substr(raw.find('\n'))), std::string::npos) << *text;
    }
  }
  // Opened by the real name: the load reached the device.
  sim::Result r = run({"-p", raw, "x.binary"}, {{kAcmKey, {}, raw}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.ports.at(kAcmKey).chip.load_complete);
}

}  // namespace
