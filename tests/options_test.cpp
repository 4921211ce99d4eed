// The option scan in-process, on a table of its own: the single letters and
// the long names with their value forms, prefixes, what each consumes, the
// error lines, and the help lines the table gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

std::vector<std::string> seen;  // "as:value" per action, "as" without a value

int record(const char *as, const char *value, int result) {
  seen.push_back(value ? std::string(as) + ":" + value : std::string(as));
  return result;
}

int go_on(const char *value, const char *as) { return record(as, value, 0); }
int stop(const char *value, const char *as) { return record(as, value, -2); }

const Option table[] = {
    {"f", "flag", OptionValue::none, "", false, "a flag", "", go_on, 0},
    {"n", "number", OptionValue::required, "n", true, "a number", "", go_on, 0},
    {"m", "", OptionValue::required, "msec", false, "a delay", "", go_on, 0},
    {"", "numbers", OptionValue::required, "N", false, "", "more numbers", go_on, 0},
    {"", "speed", OptionValue::optional, "BAUD", false, "", "an optional speed", go_on, 0},
    {"", "reset", OptionValue::required, "LINE", false, "", "a line", go_on, 0},
    {"", "reset-delay", OptionValue::required, "MS", false, "", "a delay", go_on, 0},
    // added once the others' abbreviations were in use: "--fla" stays --flag
    {"", "flagged-later", OptionValue::none, "", false, "", "a later flag", go_on, 5},
    {"?s", "stop", OptionValue::none, "", false, "stops the scan", "", stop, 0},
};
const size_t kCount = sizeof table / sizeof table[0];

struct Outcome {
  int result;
  int at;                          // index of the last argument consumed
  std::vector<std::string> seen;
  std::string err;
};

std::vector<char *> argv_of(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

Outcome decode(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char *> argv = argv_of(args);
  seen.clear();
  int at = 1;
  testing::internal::CaptureStderr();
  int result = decode_option(table, kCount, static_cast<int>(args.size()), argv.data(), &at);
  return {result, at, seen, testing::internal::GetCapturedStderr()};
}

TEST(OptionScan, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    int at;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{"--flag", "x"}, 1, {"--flag"}},
      {{"--number=5"}, 1, {"--number:5"}},
      {{"--number", "5"}, 2, {"--number:5"}},
      {{"--number=", "5"}, 1, {"--number:"}},            // an empty value is a value
      {{"--number", "--flag"}, 2, {"--number:--flag"}},  // the next argument, whatever it looks like
      {{"--number=a=b"}, 1, {"--number:a=b"}},           // only the first '=' splits
      {{"--speed=9600"}, 1, {"--speed:9600"}},
      {{"--speed", "9600"}, 2, {"--speed:9600"}},        // an optional value: the next argument if a number
      {{"--speed", "x.binary"}, 1, {"--speed"}},
      {{"--speed", "-5"}, 1, {"--speed"}},
      {{"--speed"}, 1, {"--speed"}},
      // single letters: glued or the next argument; the action is told the form
      {{"-n5"}, 1, {"-n:5"}},
      {{"-n", "5"}, 2, {"-n:5"}},
      {{"-n", "-f"}, 2, {"-n:-f"}},
      {{"-flag"}, 1, {"-f"}},                            // its long name with one dash
      {{"-stop"}, 1, {"-s"}},
      {{"-ff", "x"}, 1, {"-f", "-f"}},                   // letters together: each in turn
      {{"-f?s"}, 1, {"-f", "-?"}},                       // up to one that stops the scan
      {{"-?"}, 1, {"-?"}},
      {{"-s"}, 1, {"-s"}},
      // a missing value that does not stop the scan: the action runs without one
      {{"-m"}, 1, {"-m"}},
  };
  for (const Case &c : cases) {
    Outcome o = decode(c.args);
    SCOPED_TRACE(c.args[0]);
    const bool stopped = c.seen.back() == "-?" || c.seen.back() == "-s";  // the action that stops the scan
    EXPECT_EQ(o.result, stopped ? -2 : 0);
    EXPECT_EQ(o.at, c.at);
    EXPECT_EQ(o.seen, c.seen);
    EXPECT_EQ(o.err, c.args[0] == "-m" ? "Option -m requires a parameter\n" : "");
  }
}

// An unambiguous prefix stands for its name; an exact name wins over the
// longer names it begins. The action is told the whole name.
TEST(OptionScan, Prefixes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{"--fl"}, {"--flag"}},
      {{"--f"}, {"--flag"}},
      {{"--sp=300"}, {"--speed:300"}},
      {{"--st"}, {"--stop"}},
      {{"--reset", "rts"}, {"--reset:rts"}},
      {{"--reset-d=5"}, {"--reset-delay:5"}},
      {{"--number", "1"}, {"--number:1"}},   // exact, though "numbers" begins with it
      {{"--numbers", "1"}, {"--numbers:1"}},
      {{"--fla"}, {"--flag"}},               // too short for the later option
      {{"--flagg"}, {"--flagged-later"}},
  };
  for (const Case &c : cases) {
    Outcome o = decode(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_GE(o.result, -2);
    EXPECT_EQ(o.seen, c.seen);
    EXPECT_EQ(o.err, "");
  }
}

TEST(OptionScan, ActionResultIsTheScansResult) {
  Outcome o = decode({"--stop", "--flag"});
  EXPECT_EQ(o.result, -2);
  EXPECT_EQ(o.seen, std::vector<std::string>{"--stop"});
}

TEST(OptionScan, ErrorsRunNoAction) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--number"}, "Option --number requires a parameter\n"},
      {{"--num"}, "\nError: ambiguous switch: --num could be --number, --numbers\n"},
      {{"--res=1"}, "\nError: ambiguous switch: --res=1 could be --reset, --reset-delay\n"},
      {{"--s"}, "\nError: ambiguous switch: --s could be --speed, --stop\n"},
      {{"--flag=1"}, "Option --flag takes no parameter\n"},
      {{"--fl=1"}, "Option --flag takes no parameter\n"},
      {{"--stop="}, "Option --stop takes no parameter\n"},
      {{"--flags"}, "\nError: unrecognized switch: --flags\nhint: did you mean --flag?\n"},
      {{"--nUmber=1"}, "\nError: unrecognized switch: --nUmber=1\nhint: did you mean --number?\n"},
      {{"--numbr"}, "\nError: unrecognized switch: --numbr\nhint: did you mean --number?\n"},  // the closest
      {{"--numberz"}, "\nError: unrecognized switch: --numberz\n"},  // as close to --numbers: no hint
      {{"--spede"}, "\nError: unrecognized switch: --spede\nhint: did you mean --speed?\n"},
      {{"--zz"}, "\nError: unrecognized switch: --zz\n"},
      {{"--=flag"}, "\nError: unrecognized switch: --=flag\n"},
      {{"-x"}, "\nError: unrecognized switch: -x\n"},
      // letters together that would lose one: no action, a hint
      {{"-fn5"}, "\nError: unrecognized switch: -fn5\nhint: type -f -n5\n"},
      {{"-ffm", "5"}, "\nError: unrecognized switch: -ffm\nhint: type -f -f -m msec\n"},
      {{"-fx"}, "\nError: unrecognized switch: -fx\nhint: there is no option -x\n"},
      {{"-f7"}, "\nError: unrecognized switch: -f7\nhint: -f takes no value\n"},
      {{"-speed"}, "\nError: unrecognized switch: -speed\nhint: type --speed\n"},
      {{"-reset=rts"}, "\nError: unrecognized switch: -reset=rts\nhint: type --reset=rts\n"},
      {{"-n"}, "Option -n requires a parameter\n"},  // this one stops the scan
  };
  for (const Case &c : cases) {
    Outcome o = decode(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(o.seen.empty());
    EXPECT_EQ(o.err, c.err);
  }
}

// What the look-ahead of a scan sees: the entries and the arguments they use.
TEST(OptionScan, ArgumentsAnOptionTakes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // each entry's long name, or its letters when it has none
    int taken;
  };
  const std::vector<Case> cases = {
      {{"--number", "5"}, {"number"}, 2}, {{"--number=5", "x"}, {"number"}, 1}, {{"-n", "5"}, {"number"}, 2},
      {{"-n5", "x"}, {"number"}, 1},      {{"--speed", "5"}, {"speed"}, 2},     {{"--speed", "x"}, {"speed"}, 1},
      {{"--flag", "x"}, {"flag"}, 1},     {{"--bogus", "x"}, {}, 1},            {{"--num", "5"}, {}, 1},
      {{"x.binary"}, {}, 1},              {{"-n"}, {"number"}, 1},
      // letters together: each of them, in order; a word that would lose one: none
      {{"-fs", "x"}, {"flag", "stop"}, 1}, {{"-ff"}, {"flag", "flag"}, 1}, {{"-flag", "x"}, {"flag"}, 1},
      {{"-fn5"}, {}, 1},                  {{"-fx"}, {}, 1},                     {{"-f1"}, {}, 1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.args[0]);
    c.args.insert(c.args.begin(), "prog");
    std::vector<char *> argv = argv_of(c.args);
    int taken = 0;
    std::vector<std::string> names;
    for (const Option *option : options_for(table, kCount, static_cast<int>(c.args.size()), argv.data(), 1, &taken))
      names.push_back(option->name[0] ? option->name : option->letters);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(OptionScan, HelpLinesAlignAndWrap) {
  const Option help_table[] = {
      {"?h", "help", OptionValue::none, "", false, "print help", "same as -h, elsewhere", go_on, 0},
      {"b", "baud", OptionValue::required, "baud", true, "use specified baudrate", "", go_on, 0},
      {"T", "", OptionValue::none, "", false, "a terminal", "", go_on, 0},
      {"", "speed", OptionValue::optional, "BAUD", false, "", "first line\nsecond line", go_on, 0},
      {"", "a-very-long-option", OptionValue::required, "VALUE", false, "", "below it", go_on, 0},
  };
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  print_letter_options(out, help_table, 5);
  print_long_options(out, help_table, 5);
  rewind(out);
  std::string text;
  for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
  fclose(out);
  EXPECT_EQ(text,
            "options:  -? or -h  print help\n"
            "          -b baud   use specified baudrate\n"
            "          -T        a terminal\n"
            "          --help               same as -h, elsewhere\n"
            "          --baud=BAUD          same as -b\n"
            "          --speed[=BAUD]       first line\n"
            "                               second line\n"
            "          --a-very-long-option=VALUE\n"
            "                               below it\n");
}

}  // namespace
