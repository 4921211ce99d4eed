// --json on a run of one board, read with a real JSON parser line by line:
// the events of a load, and every kind of failure in its class, while the
// messages on standard error stay as they are without --json. And the
// manual page's table of the classes, held to the code's error sites.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "events.h"
#include "harness.h"
#include "json_lines.h"
#include "messages.h"
#include "sim/device_tree.h"
#include "sim/image.h"

namespace {

using nlohmann::json;

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("x.binary", sim::make_binary(2048, 3));
    dir_.write("prog.binary", sim::make_page_file(1200));
    dir_.write("odd.binary", std::vector<uint8_t>(30, 0));
  }
  sim::Run run(std::vector<std::string> args, std::vector<sim::Port> ports = {{17, {}}}) {
    return sim::Run{std::move(args), std::move(ports), dir_.path()};
  }
  sim::TempDir dir_;
};

TEST_F(Events, ALoadStartsProgressesAndEnds) {
  sim::Run r = run({"--json", "-f", "0", "-p", "17", "x.binary", "prog.binary"});
  r.paced = true;
  sim::Result res = sim::run_kestrin(r);
  ASSERT_EQ(res.status, 0) << res.err;
  std::vector<json> events;
  ASSERT_NO_THROW(events = json_lines(res.out)) << res.out;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "start"}, {"device", "/dev/ttyUSB0"}, {"image", "x.binary"},
                                  {"size", 2048}, {"mode", "ram"}}));
  const json& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["path"], "rom");
  EXPECT_FALSE(result.contains("error") || result.contains("rate"));
  const std::string last_line = res.out.substr(res.out.rfind("\n", res.out.size() - 2) + 1);
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(last_line);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "device", "ok", "seconds", "path"}));
  std::set<std::string> phases;
  int progress = 0;
  for (const json& e : events) {
    if (e["event"] != "progress") continue;
    ++progress;
    phases.insert(e["phase"].get<std::string>());
    EXPECT_EQ(e["device"], "/dev/ttyUSB0");
    EXPECT_LE(e["done"], e["total"]);
  }
  EXPECT_EQ(phases, (std::set<std::string>{"image", "pages"}));
  // At most ten in any second.
  EXPECT_LE(progress, 10 * static_cast<int>(std::ceil(result["seconds"].get<double>())));
  // The messages are those of the run without --json, on standard error.
  r.args.erase(r.args.begin());
  EXPECT_EQ(sim::run_kestrin(r).err, res.err);
}

// Every failure in its class, with its message as the text, and the
// messages on standard error as they are without --json (but for the
// serial module's report, which leaves standard output to the events).
TEST_F(Events, EveryFailureInItsClass) {
  sim::Port denied{17, {}};
  denied.line = {"denied"};
  denied.group = "dialout";
  denied.mode = 0660;
  sim::Port busy{17, {}};
  busy.locked_elsewhere = true;
  sim::Port dead_line{17, {"loader-running"}};
  dead_line.line = {"write-error=EIO@100"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<sim::Port> ports;
    std::string error_class, text;  // text: "" where it is not compared
  };
  const std::vector<Case> cases = {
      {"value", {"-b", "abc", "-p", "17", "x.binary"}, {{17, {}}}, "usage", "-b: 'abc' is not a number"},
      {"switch", {"--nosuch", "x.binary"}, {{17, {}}}, "usage", "unrecognized switch: --nosuch"},
      {"range", {"-c", "0", "x.binary"}, {{17, {}}}, "usage", "cpu must be in the range 1 to 255"},
      {"files", {"-f", "0", "-p", "17", "x.binary", "a", "b", "c"}, {{17, {"loader-running"}}}, "usage", ""},
      {"no file", {"-p", "17", "missing.binary"}, {{17, {}}}, "file", "Unable to open file missing.binary"},
      {"no image", {"-p", "17", "odd.binary"}, {{17, {}}}, "file", ""},
      {"no path", {"-p", "/dev/ttyACM7", "x.binary"}, {{17, {}}}, "port",
       "no such serial device: /dev/ttyACM7 (kestrin --list shows the ports present)"},
      {"denied", {"-p", "17", "x.binary"}, {denied}, "permission", ""},
      {"busy", {"-p", "17", "x.binary"}, {busy}, "busy", "/dev/ttyUSB0 is busy: another program is using it"},
      {"no chip", {"-p", "17", "x.binary"}, {{17, {"no-chip"}}}, "not-found", "No Propeller found on port /dev/ttyUSB0"},
      {"no chip anywhere", {"-a", "17", "x.binary"}, {{17, {"no-chip"}}}, "not-found", "No Propeller found on any port"},
      {"version", {"-p", "17", "x.binary"}, {{17, {"version=2"}}}, "version", "Unknown Propeller version"},
      {"checksum", {"-p", "17", "x.binary"}, {{17, {"checksum-reply=ff"}}}, "checksum",
       "Checksum failed after uploading ram memory program"},
      {"programming", {"-e", "-p", "17", "x.binary"}, {{17, {"program-reply=ff"}}}, "eeprom-program",
       "Propeller did not succeed in programming the eprom"},
      {"verify", {"-e", "-p", "17", "x.binary"}, {{17, {"verify-reply=ff"}}}, "eeprom-verify",
       "EEprom programming did not verify correctly"},
      {"pages", {"-f", "0", "-x", "-p", "17", "prog.binary"}, {{17, {"loader-running", "lrc-wrong"}}}, "pages",
       "too many retries for addr 00000000"},
      {"line", {"-f", "0", "-x", "-p", "17", "prog.binary"}, {dead_line}, "io", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Run plain = run(c.args, c.ports);
    sim::Run with_json = plain;
    with_json.args.insert(with_json.args.begin(), "--json");
    const sim::Result r = sim::run_kestrin(with_json);
    EXPECT_EQ(r.status, 1);
    std::vector<json> events;
    ASSERT_NO_THROW(events = json_lines(r.out)) << r.out;
    ASSERT_FALSE(events.empty());
    const json& result = events.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"]["class"], c.error_class) << r.err;
    if (!c.text.empty()) {
      EXPECT_EQ(result["error"]["text"], c.text);
    }
    EXPECT_NE(r.err.find(result["error"]["text"].get<std::string>()), std::string::npos) << r.err;
    const sim::Result p = sim::run_kestrin(plain);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(r.err, p.out + p.err);
  }
}

TEST_F(Events, AnInterruptedRunSaysSoInItsResult) {
  dir_.write("big.binary", sim::make_binary(32768, 7));
  sim::Run r = run({"--json", "-p", "17", "big.binary"});
  r.paced = true;
  r.interrupt.signal = SIGINT;
  r.interrupt.when = [](const sim::Progress& p) { return p.chip.record().image.size() > 2000; };
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 128 + SIGINT);
  std::vector<json> events;
  ASSERT_NO_THROW(events = json_lines(res.out)) << res.out;
  const json& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["device"], "/dev/ttyUSB0");
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"]["class"], "interrupted");
  const std::string text = result["error"]["text"];
  EXPECT_EQ(text.rfind("Interrupted during the load of big.binary", 0), 0u) << text;
  EXPECT_NE(res.err.find(text + "\n"), std::string::npos) << res.err;
  EXPECT_TRUE(result["seconds"].is_number());
}

// Any bytes of a device or file name are escaped as JSON requires.
TEST_F(Events, NamesOfAnyBytes) {
  const std::string path = std::string("/dev/serial-\xff\"\\\x01\xc3\xa9", 18);
  const std::string image = std::string("n\xe9\n\"q\".binary");
  dir_.write(image, sim::make_binary(64));
  sim::Port port{17, {}};
  port.path = path;
  sim::Result res = sim::run_kestrin(run({"--json", "-p", path, image}, {port}));
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<json> events;
  ASSERT_NO_THROW(events = json_lines(res.out)) << res.out;
  EXPECT_EQ(events.front()["device"], "/dev/serial-\xef\xbf\xbd\"\\\x01\xc3\xa9");
  EXPECT_EQ(events.front()["image"], "n\xef\xbf\xbd\n\"q\".binary");
  for (char c : res.out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n');
}

TEST_F(Events, EventsThatCannotBeWrittenFailTheRun) {
  sim::Run r = run({"--json", "-p", "17", "x.binary"});
  r.stdout_path = "/dev/full";
  sim::Result res = sim::run_kestrin(r);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("Error: cannot write to standard output: No space left on device\n"), std::string::npos)
      << res.err;
  EXPECT_TRUE(res.ports.at(17).chip.load_complete);
}

// --identify's line goes to standard error under --json; help and the
// version are no run and send no event.
TEST_F(Events, StandardOutputHoldsTheEventsAlone) {
  sim::Result identify = sim::run_kestrin(run({"--json", "--identify", "-p", "17"}));
  EXPECT_EQ(identify.status, 0) << identify.err;
  EXPECT_NE(identify.err.find("Propeller version 1 on /dev/ttyUSB0\n"), std::string::npos);
  EXPECT_EQ(json_lines(identify.out).back()["ok"], true);
  sim::Result version = sim::run_kestrin(run({"--json", "--version"}));
  EXPECT_EQ(version.out, "Orvane Kestrin " KESTRIN_VERSION "\n");
}

// ---- the manual page's table of the classes

// Every `from` in the text as `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string without_prefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// The classes and message formats at the code's error sites:
// report_error(ErrorClass::x, "format" ...), note_error(ErrorClass::x,
// "format" ...) for a message printed by other means, and board_failed(
// board, ErrorClass::x, "format" ...) for a board whose run said nothing:
// every class named before the call's first string, and that string.
std::multimap<std::string, std::string> classes_in_code() {
  std::multimap<std::string, std::string> found;
  DIR* dir = opendir(KESTRIN_SOURCE_DIR "/src");
  for (dirent* entry; dir && (entry = readdir(dir));) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp") continue;
    const std::string text = file_text(KESTRIN_SOURCE_DIR "/src/" + name);
    for (const char* call : {"report_error(", "note_error(", "board_failed("}) {
      for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
        const size_t quote = text.find('"', at), stop = text.find(';', at);
        if (quote == std::string::npos || quote > stop) continue;  // a declaration
        const std::string arguments = text.substr(at, quote - at);
        std::string format;
        for (size_t i = quote + 1; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') format += text[i++];
          format += text[i];
        }
        for (size_t c = arguments.find("ErrorClass::"); c != std::string::npos; c = arguments.find("ErrorClass::", c + 1)) {
          std::string cls;
          for (size_t i = c + 12; i < arguments.size() && (isalnum(static_cast<unsigned char>(arguments[i])) || arguments[i] == '_'); ++i)
            cls += arguments[i] == '_' ? '-' : arguments[i];
          found.emplace(cls, format);
        }
      }
    }
  }
  if (dir) closedir(dir);
  return found;
}

// A message as the table writes it, or as a format gives it: its words,
// with every conversion (%s, %08x) and every placeholder in italics or
// bold as "*".
std::string skeleton_of_format(std::string format) {
  format = replaced(replaced(replaced(format, "\\n", ""), "\\\"", "\""), "\\\\", "\\");
  format = without_prefix(format, "Error: ");
  std::string skeleton;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      skeleton += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && strchr("-0123456789.lz", format[j])) ++j;
    if (j < format.size() && strchr("sduxXc", format[j])) {
      skeleton += '*';
      i = j;
    } else {
      skeleton += format[i];
    }
  }
  return skeleton;
}

std::string skeleton_of_page(std::string line) {
  std::string skeleton;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 3, "\\fI") == 0 || line.compare(i, 3, "\\fB") == 0) {
      size_t end = line.find("\\f", i + 3);
      skeleton += '*';
      i = end == std::string::npos ? line.size() : end + 2;
      continue;
    }
    skeleton += line[i];
  }
  skeleton = replaced(replaced(replaced(skeleton, "\\-", "-"), "\\(aq", "'"), "\\&", "");
  return without_prefix(skeleton, "Error: ");
}

// Whether a message of the table is one a format can print: each "*" of
// the format stands for any text.
bool prints(const std::string& format, const std::string& message) {
  std::vector<std::vector<char>> match(format.size() + 1, std::vector<char>(message.size() + 1, 0));
  match[0][0] = 1;
  for (size_t f = 1; f <= format.size(); ++f)
    for (size_t m = 0; m <= message.size(); ++m)
      match[f][m] = format[f - 1] == '*' ? match[f - 1][m] || (m > 0 && match[f][m - 1])
                                         : m > 0 && match[f - 1][m - 1] && format[f - 1] == message[m - 1];
  return match[format.size()][message.size()];
}

// The table: ".TP" then "\fBclass\fR", then one line per message, each
// message's words as it prints them and its variable parts in italics.
std::multimap<std::string, std::string> classes_in_manual() {
  const std::string page = file_text(KESTRIN_SOURCE_DIR "/doc/kestrin.1.in");
  size_t start = page.find(".SS Error classes");
  size_t end = page.find("\n.S", start + 1);
  std::multimap<std::string, std::string> found;
  if (start == std::string::npos) return found;
  std::istringstream lines(page.substr(start, end - start));
  std::string line, cls;
  bool header = false;
  while (std::getline(lines, line)) {
    if (line == ".TP") {
      header = true;
      continue;
    }
    if (header) {
      const std::string title = replaced(line, "\\-", "-");
      const size_t close = title.find("\\fR");
      cls = title.compare(0, 3, "\\fB") == 0 && close != std::string::npos ? title.substr(3, close - 3) : "";
      header = false;
      continue;
    }
    if (cls.empty() || line.empty() || line[0] == '.') continue;
    found.emplace(cls, skeleton_of_page(line));
  }
  return found;
}

// Every error site is in the manual page's table under its class, and
// every message there is one an error site of that class prints, its
// words written in the code; the closed list of classes is the table's.
TEST(ErrorClassTable, ManualPageListsEveryClassWithItsMessages) {
  const std::multimap<std::string, std::string> code = classes_in_code();
  const std::multimap<std::string, std::string> manual = classes_in_manual();
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(manual.empty());
  std::string sources;
  DIR* dir = opendir(KESTRIN_SOURCE_DIR "/src");
  for (dirent* entry; dir && (entry = readdir(dir));)
    if (std::string(entry->d_name).find(".cpp") != std::string::npos)
      sources += file_text(std::string(KESTRIN_SOURCE_DIR "/src/") + entry->d_name);
  if (dir) closedir(dir);
  // Whether a site of the class prints the message; `any_text`: also a
  // site whose format is a message made elsewhere ("Error: %s").
  auto printed_by = [&code](const std::string& cls, const std::string& message, bool any_text) {
    auto range = code.equal_range(cls);
    for (auto it = range.first; it != range.second; ++it) {
      const std::string format = skeleton_of_format(it->second);
      if ((any_text || format != "*") && prints(format, message)) return true;
    }
    return false;
  };
  std::set<std::string> code_classes;
  for (const auto& [cls, format] : code) {
    code_classes.insert(cls);
    const std::string skeleton = skeleton_of_format(format);
    if (cls == "interrupted" || skeleton == "*") continue;  // the signal's line; texts made elsewhere
    bool listed = false;
    auto range = manual.equal_range(cls);
    for (auto it = range.first; it != range.second; ++it) listed = listed || prints(skeleton, it->second);
    EXPECT_TRUE(listed) << cls << ": \"" << skeleton << "\" is not in the manual page's table";
  }
  for (const auto& [cls, message] : manual) {
    if (cls == "interrupted") continue;
    EXPECT_TRUE(printed_by(cls, message, true))
        << cls << ": \"" << message << "\" is in the manual page, but no error site of the class prints it";
    if (printed_by(cls, message, false)) continue;
    // A text made elsewhere (the USB serial numbers' errors): its words are
    // in the code.
    std::istringstream pieces(replaced(message, "*", "\n"));
    for (std::string piece; std::getline(pieces, piece);) {
      if (piece.size() <= 3) continue;
      EXPECT_NE(sources.find(piece), std::string::npos) << cls << ": \"" << piece << "\"";
    }
  }
  std::set<std::string> listed;
  for (size_t i = 0; i < error_class_count; ++i) listed.insert(error_class_name(every_error_class[i]));
  EXPECT_EQ(listed, (std::set<std::string>{"usage", "file", "port", "permission", "busy", "not-found", "version",
                                           "checksum", "eeprom-program", "eeprom-verify", "pages", "interrupted",
                                           "io"}));
  std::set<std::string> in_manual;
  for (const auto& [cls, message] : manual) in_manual.insert(cls);
  EXPECT_EQ(in_manual, listed);
  EXPECT_EQ(code_classes, listed);
}

}  // namespace
