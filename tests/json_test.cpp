// The JSON lines of --json, read back with a real JSON parser: the escaping
// of any bytes, the members in their order, the numbers, and whole lines
// from processes that share one pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What a reader gets from `bytes` where it holds invalid UTF-8: the
// parser's own replacement, each invalid sequence by U+FFFD.
std::string as_replaced(const std::string& bytes) {
  // Dumping with the replace handler is what keeps invalid bytes from throwing, as the default
  // strict handler would. Parsing the dump again undoes its escapes, so what comes back is plain
  // text, with U+FFFD where the bad sequences stood.
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Each case is checked twice: the exact escaped text, then its meaning, by parsing it and
// comparing with what the parser's own replacement makes of the same bytes. The second check
// catches an expected text that is itself wrong.
TEST(JsonString, EscapesWhatItMustAndKeepsValidText) {
  struct Case {
    std::string bytes;
    std::string text;  // json_string's output
  };
  // A literal is split where a hex escape meets a letter such as b, which the compiler would
  // otherwise take as another hex digit. The case that begins with a NUL gives its length, 8,
  // since a plain literal would end at once. For the replacements, E2 82 could begin a character
  // and gives one U+FFFD, but after E0 no character continues with 80, so E0 80 AF gives three.
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
      {"", "\"\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1b[2J\x1f\x7f", 8), "\"\\u0000\\u0001\\u001b[2J\\u001f\\u007f\""},
      {"\xc2\x85 \xc2\x9f \xc2\xa0", "\"\\u0085 \\u009f \xc2\xa0\""},  // C1 controls, then the first non-control
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""},       // line breaks to some readers
      {"n\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf",
       "\"n\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf\""},  // valid, to U+10FFFF
      // invalid: each longest part that could begin a character, or a byte
      {"\xff\xfe", "\"\\ufffd\\ufffd\""},
      {"\x80x", "\"\\ufffdx\""},                                  // a stray continuation byte
      {"\xc3", "\"\\ufffd\""},                                    // cut off at the end
      {"\xc3(", "\"\\ufffd(\""},
      {"\xe2\x82", "\"\\ufffd\""},
      {"\xf0\x9f\x98z", "\"\\ufffdz\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                         // an overlong '/'
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},              // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},   // above U+10FFFF
      {"prog\xe9.binary", "\"prog\\ufffd.binary\""},              // a Latin-1 file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const std::string text = json_string(c.bytes);
    EXPECT_EQ(text, c.text);
    // Declared outside the assertion because the macro runs its statement in a block of its own,
    // where a declaration would be lost to the lines below.
    json value;
    ASSERT_NO_THROW(value = json::parse(text));
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(value.get<std::string>(), as_replaced(c.bytes));
  }
}

// The event of the example, byte for byte, and as a reader sees it.
TEST(JsonObject, MembersInTheirOrderWithNestedObject) {
  JsonObject error;
  error.text("class", "checksum").text("text", "Checksum failed after uploading ram memory program");
  JsonObject event;
  event.text("event", "result")
      .text("device", "/dev/ttyUSB0")
      .boolean("ok", false)
      .object("error", error)
      .seconds("seconds", 0.54)
      .text("path", "fast")
      .integer("rate", 2000000);
  // The spaces after colons and commas are part of the expected bytes, so a change of spacing
  // fails here even though a parser would not notice it.
  EXPECT_EQ(event.str(),
            "{\"event\": \"result\", \"device\": \"/dev/ttyUSB0\", \"ok\": false, \"error\": {\"class\": \"checksum\", "
            "\"text\": \"Checksum failed after uploading ram memory program\"}, \"seconds\": 0.54, \"path\": \"fast\", "
            "\"rate\": 2000000}");
  // The plain json type sorts its keys, which would hide a wrong order; ordered_json keeps them as
  // they were read.
  ordered_json value = ordered_json::parse(event.str());
  std::vector<std::string> keys;
  for (const auto& member : value.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "device", "ok", "error", "seconds", "path", "rate"}));
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["error"]["class"], "checksum");
  EXPECT_DOUBLE_EQ(value["seconds"].get<double>(), 0.54);
  EXPECT_EQ(value["rate"].get<int64_t>(), 2000000);
  // An object without members must still give both braces, alone and as a nested value.
  EXPECT_EQ(JsonObject().str(), "{}");
  EXPECT_EQ(JsonObject().boolean("ok", true).object("error", JsonObject()).str(), "{\"ok\": true, \"error\": {}}");
}

TEST(JsonObject, Numbers) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Seconds carry two decimals, so 93.456 becomes 93.46 and 12 becomes 12.00. A small negative
  // such as -0.004 rounds to zero and must lose its sign. JSON has no form for NaN or infinity,
  // hence null.
  const std::vector<Case> cases = {
      {0.54, "0.54"},  {12, "12.00"},   {0.004, "0.00"}, {-0.004, "0.00"},  // never "-0.00"
      {93.456, "93.46"}, {-1.5, "-1.50"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    JsonObject object;
    object.seconds("seconds", c.seconds);
    EXPECT_EQ(object.str(), "{\"seconds\": " + c.text + "}");
    EXPECT_NO_THROW(json::parse(object.str()));
  }
  // The largest double, written out whole.
  json large = json::parse(JsonObject().seconds("s", std::numeric_limits<double>::max()).str());
  EXPECT_EQ(large["s"].get<double>(), std::numeric_limits<double>::max());
  // The extremes show that integers do not pass through a double: 9223372036854775807 would be
  // rounded to 9223372036854775808 there.
  for (int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    json value = json::parse(JsonObject().integer("n", n).str());
    EXPECT_EQ(value["n"].get<int64_t>(), n);
  }
  // A key is escaped as any text.
  json value = json::parse(JsonObject().integer("a\"\n\xff", 1).str());
  // The quote and the newline come back as they were, while the invalid byte FF has become U+FFFD,
  // the three bytes EF BF BD.
  EXPECT_EQ(value.begin().key(), "a\"\n\xef\xbf\xbd");
}

// Children that write to one pipe at once: every line arrives whole.
TEST(WriteJsonLine, LinesOfSeveralProcessesNeverInterleave) {
  // Together the children write 400 lines of about 3 KB, some 1.2 MB. That is far more than a pipe
  // holds by default on Linux, so the writers block and compete for room.
  const int kChildren = 4, kLines = 100;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Lines of about 3 KB, below PIPE_BUF, as long as an event with a
      // long file name gets.
      JsonObject event;
      // Each child repeats a letter of its own, from a for child 0 to d for child 3, so a piece of
      // another child's line shows up in the name.
      event.text("event", "progress").integer("child", child).text("name", std::string(3000, 'a' + child));
      for (int line = 0; line < kLines; ++line)
        if (write_json_line(fds[1], event) != 0) _exit(1);
      // The child must leave by _exit: returning would carry on with the test run in a second
      // process, and exit would flush stdio buffers copied from the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  // The parent's own write end has to be closed before reading, or read would never report the end
  // of the pipe and the loop below would hang.
  close(fds[1]);
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // The children are waited for after the pipe is drained; the other way round, they would block
  // on a full pipe and the parent on them.
  for (pid_t pid : children) {
    // Starting from -1 makes a failed waitpid fail the check, since it leaves the status
    // untouched.
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  std::vector<int> lines_of(kChildren, 0);
  size_t at = 0;
  for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    json value;
    ASSERT_NO_THROW(value = json::parse(all.substr(at, end - at))) << "line at byte " << at;
    int child = value["child"].get<int>();
    // This has to be an assertion that stops the test, because child is used as an index into
    // lines_of below.
    ASSERT_TRUE(child >= 0 && child < kChildren);
    EXPECT_EQ(value["name"], std::string(3000, 'a' + child));
    ++lines_of[child];
  }
  // The loop moves past a line at its newline, so this holds just when the output ends with one
  // and no partial line is left over.
  EXPECT_EQ(at, all.size());
  EXPECT_EQ(lines_of, std::vector<int>(kChildren, kLines));
}

TEST(WriteJsonLine, AFailedWriteIsReported) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Cleared first, so that the ENOSPC below must come from this write; on Linux /dev/full refuses
  // each write with that error.
  errno = 0;
  EXPECT_EQ(write_json_line(full, JsonObject().text("event", "start")), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

// ---- the bounded escaper, for a signal handler

TEST(JsonStringInto, AsJsonStringWhereItFitsCutAtACharacterWhereNot) {
  const std::vector<std::string> texts = {"/dev/ttyUSB0", "Interrupted during the load of a\"b\n.binary",
                                          "n\xc3\xa9 \xe6\x97\xa5 \xff\x01", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string whole = json_string(text);
    char out[512];
    // The returned length leaves out the terminating NUL, which the next line relies on to read
    // the buffer as a C string.
    EXPECT_EQ(json_string_into(text.data(), text.size(), out, sizeof out), whole.size());
    EXPECT_EQ(std::string(out), whole);
    // Every smaller buffer holds a string that parses and begins the text.
    for (size_t capacity = 3; capacity <= whole.size(); ++capacity) {
      // Three bytes, the smallest capacity here, hold two quotes and the NUL. The largest,
      // whole.size(), is still one short of the full string and its NUL, so each pass must cut.
      // For the empty text whole is just two quotes and the loop does not run.
      size_t length = json_string_into(text.data(), text.size(), out, capacity);
      ASSERT_LT(length, capacity);
      ASSERT_EQ(out[length], '\0');
      json value;
      ASSERT_NO_THROW(value = json::parse(std::string(out, length))) << capacity;
      const std::string read = value.get<std::string>();
      // A cut inside an escape or a UTF-8 sequence would already have failed the parse; this
      // checks that what remains is a prefix of the text, not something altered.
      EXPECT_EQ(as_replaced(text).compare(0, read.size(), read), 0) << capacity;
    }
  }
  char tiny[2] = {'x', 'x'};
  // Two bytes cannot hold both quotes and the NUL, so the result is 0 instead of a broken string.
  EXPECT_EQ(json_string_into("a", 1, tiny, sizeof tiny), 0u);
}

// ---- the reader of kestrin's own events

TEST(JsonRead, ReadsBackWhatTheWriterWrites) {
  const std::string name = std::string("prog \"\\\n\t\x01\x7f n\xc3\xa9 \xf0\x9f\x98\x80 \xff.binary", 27);
  JsonObject error;
  error.text("class", "checksum").text("text", name);
  JsonObject event;
  event.text("event", "result").boolean("ok", false).object("error", error).seconds("seconds", 0.54)
      .integer("rate", -2000000).text("empty", "");
  std::map<std::string, std::string> members;
  ASSERT_TRUE(json_read_object(event.str(), &members)) << event.str();
  // The reader flattens a nested object into dotted keys and gives each value as text: strings
  // decoded, numbers and literals as they were written. The map therefore does not tell the
  // literal false from a string with those letters.
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"event", "result"},
                                                         {"ok", "false"},
                                                         {"error.class", "checksum"},
                                                         {"error.text", as_replaced(name)},
                                                         {"seconds", "0.54"},
                                                         {"rate", "-2000000"},
                                                         {"empty", ""}}));
}

TEST(JsonRead, TakesAnyValidLineOfItsShape) {
  struct Case {
    std::string line;
    std::map<std::string, std::string> members;
  };
  // The pair D83D DE00 joins to U+1F600, 0x10000 + 0x3D * 0x400 + 0x200, while a half without its
  // partner becomes U+FFFD and the character after it is kept. Numbers keep their spelling, the
  // last of two equal keys wins, and an empty nested object adds no member.
  const std::vector<Case> cases = {
      {"{}", {}},
      {" { \"a\" :\t1 ,\"b\":{\"c\":null}} \r\n", {{"a", "1"}, {"b.c", "null"}}},
      {"{\"a\": \"\\u00e9\\ud83d\\ude00\\/\"}", {{"a", "\xc3\xa9\xf0\x9f\x98\x80/"}}},
      {"{\"a\": \"\\ud800x\\udc00\"}", {{"a", "\xef\xbf\xbdx\xef\xbf\xbd"}}},  // lone surrogates
      {"{\"a\": \"\\ud800\\u0041\"}", {{"a", "\xef\xbf\xbd" "A"}}},
      {"{\"n\": -0.5e+3, \"m\": 0, \"t\": true}", {{"n", "-0.5e+3"}, {"m", "0"}, {"t", "true"}}},
      {"{\"a\": 1, \"a\": 2}", {{"a", "2"}}},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{}}}}}}}}", {}},  // 8 deep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The stale entry shows that the reader replaces the map's contents and does not add to them.
    std::map<std::string, std::string> members = {{"stale", "x"}};
    EXPECT_TRUE(json_read_object(c.line, &members));
    EXPECT_EQ(members, c.members);
  }
}

TEST(JsonRead, RefusesAnythingElse) {
  const std::vector<std::string> lines = {
      "", "[]", "\"a\"", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1}x", "{\"a\":1}{}",
      "{\"a\":[1]}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":-}", "{\"a\":1e}", "{\"a\":+1}",
      "{\"a\":tru}", "{\"a\":True}", "{\"a\":\"b}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\u12g4\"}", std::string("{\"a\":\"\x01\"}"), "{\"a\":\"\n\"}", "{a:1}", "{'a':1}",
      "{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{}}}}}}}}}",  // 9 deep
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    std::map<std::string, std::string> members = {{"stale", "x"}};
    EXPECT_FALSE(json_read_object(line, &members));
    // The map must be empty after a refusal too, even for a line like {"a":1}x, where a whole
    // member comes before the error.
    EXPECT_TRUE(members.empty());
    // What a JSON parser takes here is of another shape: no object, an
    // array, nesting too deep.
    if (json::accept(line)) {
      // This guards the list itself: a line the real parser accepts may stand here only if its
      // shape is refused on purpose, so a valid flat object added by mistake fails the test.
      EXPECT_TRUE(!json::parse(line).is_object() || line.find('[') != std::string::npos ||
                  line.find("\"h\"") != std::string::npos);
    }
  }
}

}  // namespace
