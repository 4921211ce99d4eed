// --boards: several simulated boards at once through the FTDI adapter
// model, each in a child of its own. What each board's line carries is what
// a run of that board alone carries; a board without a chip, one that fails
// its checksum and one unplugged mid-load fail alone; the messages, the
// logs, the retries, a signal and the ports named by list, by USB serial
// number and as all.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "json_lines.h"
#include "messages.h"
#include "sim/image.h"

namespace {

using nlohmann::json;

const std::string kLoader = "loader.binary";
const std::string kProg = "prog.binary";

sim::Port ftdi(int number, std::vector<std::string> chip = {}) {
  sim::Port port{number, std::move(chip)};
  port.adapter = sim::kAdapterFtdi;
  return port;
}

// What a board's line carried, but for the ROM's poll bytes, whose number
// depends on how soon the chip answered.
struct LineContent {
  bool handshake_ok;
  int64_t command, count;
  std::vector<uint8_t> image;
  int checksum;
  std::vector<std::vector<uint8_t>> pages;
  size_t eof_frames;
  size_t bytes_but_polls;

  bool operator==(const LineContent& o) const {
    return handshake_ok == o.handshake_ok && command == o.command && count == o.count && image == o.image &&
           checksum == o.checksum && pages == o.pages && eof_frames == o.eof_frames &&
           bytes_but_polls == o.bytes_but_polls;
  }
};

LineContent line_content(const sim::PortResult& port) {
  const sim::ChipRecord& chip = port.chip;
  LineContent content{chip.handshake_ok, chip.command, chip.count, chip.image, chip.checksum, {},
                      chip.eof_frames.size(), chip.received.size() - static_cast<size_t>(chip.poll_bytes)};
  for (const auto& page : chip.pages) content.pages.push_back(page.data);
  return content;
}

void PrintTo(const LineContent& c, std::ostream* os) {
  *os << "handshake " << c.handshake_ok << ", command " << c.command << ", count " << c.count << ", checksum "
      << c.checksum << ", " << c.pages.size() << " pages, " << c.eof_frames << " ends, " << c.bytes_but_polls
      << " bytes but polls";
}

class Boards : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write(kLoader, sim::make_binary(2048, 5));
    dir_.write(kProg, sim::make_page_file(1300));
  }

  sim::Run run(std::vector<std::string> args, std::vector<sim::Port> ports) {
    sim::Run r{std::move(args), std::move(ports), dir_.path()};
    r.paced = true;
    r.tx_buffer = sim::kUsbDriverBuffer;
    return r;
  }

  // The same files through one board, as a run of its own.
  LineContent alone(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-f", "0", "-p", "17"};
    args.insert(args.end(), files.begin(), files.end());
    sim::Result r = sim::run_kestrin(run(args, {ftdi(17)}));
    EXPECT_EQ(r.status, 0) << r.err;
    return line_content(r.ports.at(17));
  }

  sim::TempDir dir_;
};

void expect_ports_put_back(const sim::Result& r, const std::vector<int>& numbers) {
  for (int n : numbers) {
    SCOPED_TRACE(n);
    const sim::PortResult& port = r.ports.at(n);
    EXPECT_EQ(port.opens, port.closes);
    if (port.unplugged) continue;  // gone with its settings
    EXPECT_TRUE(port.restored);
    EXPECT_FALSE(port.exclusive_after);
    EXPECT_TRUE(port.lock_free_after);
  }
}

TEST_F(Boards, AllLoadEachLineAsAlone) {
  const LineContent single = alone({kLoader, kProg});
  sim::Result r = sim::run_kestrin(
      run({"-f", "0", "--boards=17,18,19,20", kLoader, kProg}, {ftdi(17), ftdi(18), ftdi(19), ftdi(20)}));
  EXPECT_EQ(r.status, 0) << r.err;
  for (int n : {17, 18, 19, 20}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(line_content(r.ports.at(n)), single);
    EXPECT_EQ(r.ports.at(n).opens, 1);
    EXPECT_EQ(r.ports.at(n).chip.resets.size(), 1u);
    const std::string device = sim::port_path(n);
    EXPECT_NE(r.err.find(device + ": " + kProbing), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(device + ": loaded in "), std::string::npos) << r.err;
  }
  expect_ports_put_back(r, {17, 18, 19, 20});
  const std::string summary = "\nLoaded 4 of 4 boards\n";
  EXPECT_EQ(r.err.rfind(summary), r.err.size() - summary.size()) << r.err;
  EXPECT_EQ(r.out, "");
  // The boards go at once: together they take about as long as one.
  int64_t first = INT64_MAX, last = 0;
  for (int n : {17, 18, 19, 20}) {
    first = std::min(first, r.ports.at(n).chip.resets.front().asserted_ns);
    last = std::max(last, r.ports.at(n).chip.resets.front().asserted_ns);
  }
  EXPECT_LT(last - first, INT64_C(500000000));
}

// A board without a chip, one whose chip fails the checksum, one unplugged
// while its follow-on file goes out: each fails alone, with its own
// message, and the good board's line is what it would be alone.
TEST_F(Boards, FailuresStayWithTheirBoard) {
  const LineContent single = alone({kLoader, kProg});
  sim::Result r = sim::run_kestrin(run({"-f", "0", "--boards=17,18,19,20", kLoader, kProg},
                                       {ftdi(17), ftdi(18, {"no-chip"}), ftdi(19, {"checksum-reply=ff"}),
                                        ftdi(20, {"unplug-at-byte=6200"})}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_content(r.ports.at(17)), single);
  EXPECT_NE(r.err.find("/dev/ttyUSB1: No Propeller found on port /dev/ttyUSB1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/ttyUSB2: " + kRamChecksum), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/ttyUSB3: Error: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.ports.at(20).unplugged);
  EXPECT_TRUE(r.ports.at(20).chip.pages.size() < single.pages.size());
  EXPECT_EQ(r.ports.at(19).chip.pages.size(), 0u);  // no follow-on file after a failed first stage
  expect_ports_put_back(r, {17, 18, 19, 20});
  EXPECT_NE(r.err.find("/dev/ttyUSB0: loaded in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/ttyUSB1: failed: No Propeller found on port /dev/ttyUSB1\n"), std::string::npos)
      << r.err;
  const std::string summary_start =
      "Loaded 1 of 4 boards; failed: /dev/ttyUSB1 (No Propeller found on port /dev/ttyUSB1), /dev/ttyUSB2 "
      "(Checksum failed after uploading ram memory program), /dev/ttyUSB3 (";
  EXPECT_NE(r.err.find(summary_start), std::string::npos) << r.err;
}

// The JSON stream, parsed line by line: each board's start, progress and
// one result, in its order, and the summary last.
TEST_F(Boards, JsonEventsOfEveryBoard) {
  sim::Result r = sim::run_kestrin(run({"--json", "--boards=17,18,19", kLoader},
                                       {ftdi(17), ftdi(18, {"checksum-reply=ff"}), ftdi(19, {"no-chip"})}));
  EXPECT_EQ(r.status, 1);
  std::vector<json> events;
  ASSERT_NO_THROW(events = json_lines(r.out)) << r.out;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(events.back().dump()));
  const json& summary = events.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["boards"], 3);
  EXPECT_EQ(summary["loaded"], 1);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["ok"], false);
  std::map<std::string, std::vector<std::string>> kinds;
  std::map<std::string, json> results;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const json& e = events[i];
    ASSERT_TRUE(e.contains("device")) << e;
    const std::string device = e["device"];
    kinds[device].push_back(e["event"]);
    if (e["event"] == "result") results[device] = e;
    if (e["event"] == "progress") {
      EXPECT_EQ(e["phase"], "image");
      EXPECT_LE(e["done"], e["total"]);
      EXPECT_EQ(e["total"], 2048);
    }
  }
  EXPECT_EQ(kinds["/dev/ttyUSB0"].front(), "start");
  EXPECT_EQ(kinds["/dev/ttyUSB0"].back(), "result");
  EXPECT_EQ(std::count(kinds["/dev/ttyUSB0"].begin(), kinds["/dev/ttyUSB0"].end(), "result"), 1);
  EXPECT_EQ(kinds["/dev/ttyUSB2"], std::vector<std::string>{"result"});  // no chip: nothing started
  EXPECT_EQ(results["/dev/ttyUSB0"]["ok"], true);
  EXPECT_FALSE(results["/dev/ttyUSB0"].contains("error"));
  EXPECT_EQ(results["/dev/ttyUSB0"]["path"], "rom");
  EXPECT_EQ(results["/dev/ttyUSB1"]["error"], (json{{"class", "checksum"}, {"text", "Checksum failed after uploading ram memory program"}}));
  EXPECT_EQ(results["/dev/ttyUSB2"]["error"]["class"], "not-found");
  EXPECT_EQ(results["/dev/ttyUSB2"]["error"]["text"], "No Propeller found on port /dev/ttyUSB2");
  for (const auto& [device, result] : results) EXPECT_TRUE(result["seconds"].is_number()) << device;
  // The messages stay on standard error, each after its board's device.
  EXPECT_NE(r.err.find("/dev/ttyUSB1: " + kRamChecksum), std::string::npos) << r.err;
}

TEST_F(Boards, RetryResetsAgainUntilTheBoardAnswers) {
  sim::Result r = sim::run_kestrin(run({"--json", "--retry=2", "--boards=17,18,19", kLoader},
                                       {ftdi(17), ftdi(18, {"answers-from-reset=3"}), ftdi(19, {"no-chip"})}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ports.at(17).chip.resets.size(), 1u);   // a good board is tried once
  EXPECT_EQ(r.ports.at(18).chip.resets.size(), 3u);   // a new reset for each try
  EXPECT_TRUE(r.ports.at(18).chip.load_complete);
  EXPECT_EQ(r.ports.at(19).opens, 3);
  EXPECT_NE(r.err.find("/dev/ttyUSB1: trying again (try 2 of 3)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/ttyUSB1: trying again (try 3 of 3)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/ttyUSB1: loaded in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(3 tries)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Loaded 2 of 3 boards; failed: /dev/ttyUSB2 (No Propeller found on port /dev/ttyUSB2)\n"),
            std::string::npos)
      << r.err;
  // One result for each board, after a warning for each try again.
  std::map<std::string, int> results, warnings;
  for (const json& e : json_lines(r.out)) {
    if (e["event"] == "result") ++results[e["device"]];
    if (e["event"] == "warning") ++warnings[e["device"]];
  }
  EXPECT_EQ(results, (std::map<std::string, int>{{"/dev/ttyUSB0", 1}, {"/dev/ttyUSB1", 1}, {"/dev/ttyUSB2", 1}}));
  EXPECT_EQ(warnings, (std::map<std::string, int>{{"/dev/ttyUSB1", 2}, {"/dev/ttyUSB2", 2}}));
  expect_ports_put_back(r, {17, 18, 19});
}

// A signal to kestrin reaches every board's child: each puts its port back
// and says what it was doing, and kestrin ends by the signal.
TEST_F(Boards, SignalStopsEveryBoard) {
  dir_.write("big.binary", sim::make_binary(32768, 9));
  sim::Run r = run({"--json", "--boards=17,18,19", "big.binary"}, {ftdi(17), ftdi(18), ftdi(19)});
  r.interrupt.signal = SIGTERM;
  r.interrupt.when = [](const sim::Progress& p) { return p.chip.record().image.size() > 4000; };
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 128 + SIGTERM);
  expect_ports_put_back(res, {17, 18, 19});
  for (int n : {17, 18, 19}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(res.ports.at(n).chip.load_complete);
    EXPECT_NE(res.err.find(sim::port_path(n) + ": Interrupted during the load of big.binary"), std::string::npos)
        << res.err;
  }
  EXPECT_NE(res.err.find("Loaded 0 of 3 boards; failed: /dev/ttyUSB0 (Interrupted during the load of big.binary"),
            std::string::npos)
      << res.err;
  std::vector<json> events = json_lines(res.out);
  int interrupted = 0;
  for (const json& e : events)
    if (e["event"] == "result" && e["error"]["class"] == "interrupted") ++interrupted;
  EXPECT_EQ(interrupted, 3) << res.out;
  EXPECT_EQ(events.back()["event"], "summary");
}

// On a terminal: a line for each board, drawn again in place, and no
// message lines between them; the final lines and the summary stay.
TEST_F(Boards, TerminalShowsALinePerBoard) {
  sim::Run r = run({"--boards=17,18", kLoader}, {ftdi(17), ftdi(18, {"no-chip"})});
  r.stderr_is_terminal = true;
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("\033[2A"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("\r/dev/ttyUSB0: loaded in "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("\r/dev/ttyUSB1: failed: No Propeller found on port /dev/ttyUSB1\033[K\r\n"),
            std::string::npos)
      << res.err;
  EXPECT_NE(res.err.find("\r\nLoaded 1 of 2 boards; failed: /dev/ttyUSB1 (No Propeller found on port /dev/ttyUSB1)\r\n"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(res.err.find("/dev/ttyUSB0: /dev/ttyUSB0"), std::string::npos);
  EXPECT_EQ(res.err.find("\n/dev/ttyUSB0: Resetting"), std::string::npos) << res.err;
}

// The logs: one per board, named after the adapter's serial number, with
// -v's detail, whatever the screen shows.
TEST_F(Boards, LogPerBoardBySerialNumber) {
  std::vector<sim::Port> ports = {ftdi(17), ftdi(18, {"checksum-reply=ff"})};
  sim::TempDir devices;
  sim::publish_ports(ports, devices.path());
  sim::Run r = run({"-q", "--log-dir=logs", "--boards=17,18", kLoader}, ports);
  r.sysfs = devices.path();
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 1);
  const std::string good = file_text(dir_.file("logs/PROPSIM17.log"));
  const std::string bad = file_text(dir_.file("logs/PROPSIM18.log"));
  EXPECT_NE(good.find("Loading Propeller binary loader.binary\n"), std::string::npos) << good;  // -v's
  EXPECT_NE(good.find("Completed upload\n"), std::string::npos) << good;
  EXPECT_NE(good.find("/dev/ttyUSB0: loaded in "), std::string::npos) << good;
  EXPECT_NE(bad.find(kRamChecksum), std::string::npos) << bad;
  EXPECT_EQ(bad.find("Completed upload"), std::string::npos) << bad;
  EXPECT_NE(bad.find("/dev/ttyUSB1: failed: Checksum failed"), std::string::npos) << bad;
  // -q: only the failure on the screen.
  EXPECT_EQ(res.err.find("/dev/ttyUSB0: loaded"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Loaded 1 of 2 boards; failed: /dev/ttyUSB1 (Checksum failed"), std::string::npos)
      << res.err;
}

TEST_F(Boards, LogNamedAfterTheDeviceWithoutSerialNumber) {
  sim::Result res = sim::run_kestrin(run({"--log-dir=logs", "--boards=/dev/ttyUSB0", kLoader}, {ftdi(17)}));
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_NE(file_text(dir_.file("logs/ttyUSB0.log")).find(kProbing), std::string::npos);
}

// The ports by USB serial number, and all: every adapter the udev rule
// lists, and no other device (here a PL2303 and a CP2102 adapter).
TEST_F(Boards, SerialNumbersAndAll) {
  std::vector<sim::Port> ports = {ftdi(17), sim::Port{18, {}}, sim::Port{19, {}}, ftdi(20)};
  ports[2].adapter = sim::kAdapterCp2102;
  sim::TempDir devices;
  sim::publish_ports(ports, devices.path());
  struct Case {
    std::string list;
    std::vector<int> loaded;
  };
  const std::vector<Case> cases = {
      {"all", {17, 20}},
      {"usb:PROPSIM18,usb:PROPSIM20", {18, 20}},
      {"usb:PROPSIM19,ttyUSB0", {17, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    sim::Run r = run({"--boards=" + c.list, kLoader}, ports);
    r.paced = false;
    r.sysfs = devices.path();
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 0) << res.err;
    for (int n : {17, 18, 19, 20}) {
      const bool listed = std::find(c.loaded.begin(), c.loaded.end(), n) != c.loaded.end();
      EXPECT_EQ(res.ports.at(n).opens, listed ? 1 : 0) << n;
      EXPECT_EQ(res.ports.at(n).chip.load_complete, listed) << n;
    }
    EXPECT_NE(res.err.find("Loaded 2 of 2 boards\n"), std::string::npos) << res.err;
  }
}

// A list that cannot be used, and options that cannot go with --boards
// (or --json), are refused before any port is opened.
TEST_F(Boards, RefusedBeforeAnyPort) {
  std::vector<sim::Port> ports = {ftdi(17), sim::Port{18, {}}};
  sim::TempDir devices;
  sim::publish_ports({sim::Port{18, {}}}, devices.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--boards=17,18", "-T", kLoader}, "Error: -T (--terminal) cannot be used with --boards\n"},
      {{"--terminal", "--json", "-p", "17", kLoader}, "Error: -T (--terminal) cannot be used with --json\n"},
      {{"-p", "17", "--boards=18", kLoader}, "Error: -p (--port) cannot be used with --boards\n"},
      {{"--boards=18", "-a", "3", kLoader}, "Error: -a (--search-from) cannot be used with --boards\n"},
      {{"--boards=17", "-s", "18", kLoader, kProg}, "Error: -s (--second-port) cannot be used with --boards\n"},
      {{"--boards=17", "-w", kLoader}, "Error: -w (--wait) cannot be used with --boards\n"},
      {{"--boards=17", "--reset=gpio:17", kLoader}, "Error: --reset=gpio cannot be used with --boards\n"},
      {{"--retry=1", "-p", "17", kLoader}, "Error: --retry cannot be used without --boards\n"},
      {{"--log-dir=x", "-p", "17", kLoader}, "Error: --log-dir cannot be used without --boards\n"},
      {{"--boards=17,,18", kLoader}, "Error: --boards: the list has an empty entry\n"},
      {{"--boards=17,23", kLoader}, "Error: --boards: port must be between 1 and 22\n"},
      {{"--boards=17x", kLoader}, "Error: --boards: '17x' is not a number\n"},
      {{"--boards=17,/dev/ttyUSB0", kLoader}, "Error: --boards names /dev/ttyUSB0 twice\n"},
      {{"--boards=usb:NOSUCH", kLoader},
       "Error: no serial device with USB serial number NOSUCH (kestrin --list shows them)\n"},
      {{"--boards=all", kLoader},
       "Error: --boards=all: no board adapter is present (kestrin --list shows the serial devices)\n"},
      {{"--retry=101", "--boards=17", kLoader}, "Error: retry must be in the range 0 to 100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim::Run r = run(c.args, ports);
    r.sysfs = devices.path();
    sim::Result res = sim::run_kestrin(r);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.ports.at(17).opens + res.ports.at(18).opens, 0);
  }
}

// Abbreviations that meant an older option keep meaning it.
TEST_F(Boards, OlderAbbreviationsKeepTheirMeaning) {
  sim::Result baud = sim::run_kestrin(run({"--b", "57600", "-p", "17", kLoader}, {ftdi(17)}));
  EXPECT_EQ(baud.status, 0) << baud.err;
  const std::vector<int>& speeds = baud.ports.at(17).chip.speeds;
  EXPECT_NE(std::find(speeds.begin(), speeds.end(), 57600), speeds.end());
  sim::Result boards = sim::run_kestrin(run({"--bo=17", kLoader}, {ftdi(17)}));
  EXPECT_EQ(boards.status, 0) << boards.err;
  EXPECT_NE(boards.err.find("Loaded 1 of 1 boards\n"), std::string::npos) << boards.err;
  sim::Result re = sim::run_kestrin(run({"--re", "5", "-p", "17", kLoader}, {ftdi(17)}));
  EXPECT_EQ(re.err, "\nError: ambiguous switch: --re could be --reset-delay, --read-timeout, --reset\n");
}

}  // namespace
