// The long-option scan in-process, on a table of its own: the three value
// forms, what each consumes, and the error lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

std::vector<std::string> seen;  // "name:value" per action, "name" without a value

int record(const char *name, const char *value, int result) {
  seen.push_back(value ? std::string(name) + ":" + value : std::string(name));
  return result;
}

int flag(const char *value) { return record("flag", value, 0); }
int number(const char *value) { return record("number", value, 0); }
int speed(const char *value) { return record("speed", value, 0); }
int stop(const char *value) { return record("stop", value, -2); }

const LongOption table[] = {
    {"flag", OptionValue::none, "--flag", "a flag", flag},
    {"number", OptionValue::required, "--number=N", "a number", number},
    {"speed", OptionValue::optional, "--speed[=BAUD]", "an optional speed", speed},
    {"stop", OptionValue::none, "--stop", "stops the scan", stop},
};

struct Outcome {
  int result;
  int at;                          // index of the last argument consumed
  std::vector<std::string> seen;
  std::string err;
};

Outcome decode(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  seen.clear();
  int at = 1;
  testing::internal::CaptureStderr();
  int result = decode_long_option(table, sizeof table / sizeof table[0], static_cast<int>(args.size()),
                                  argv.data(), &at);
  return {result, at, seen, testing::internal::GetCapturedStderr()};
}

TEST(LongOptionScan, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    int at;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{"--flag", "x"}, 1, {"flag"}},
      {{"--number=5"}, 1, {"number:5"}},
      {{"--number", "5"}, 2, {"number:5"}},
      {{"--number=", "5"}, 1, {"number:"}},         // an empty value is a value
      {{"--number", "--flag"}, 2, {"number:--flag"}},  // the next argument, whatever it looks like
      {{"--number=a=b"}, 1, {"number:a=b"}},       // only the first '=' splits
      {{"--speed", "9600"}, 1, {"speed"}},          // an optional value is never the next argument
      {{"--speed=9600"}, 1, {"speed:9600"}},
  };
  for (const Case &c : cases) {
    Outcome o = decode(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.at, c.at);
    EXPECT_EQ(o.seen, c.seen);
    EXPECT_EQ(o.err, "");
  }
}

TEST(LongOptionScan, ActionResultIsTheScansResult) {
  Outcome o = decode({"--stop", "--flag"});
  EXPECT_EQ(o.result, -2);
  EXPECT_EQ(o.seen, std::vector<std::string>{"stop"});
}

TEST(LongOptionScan, ErrorsRunNoAction) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--number"}, "Option --number requires a parameter\n"},
      {{"--flag=1"}, "Option --flag takes no parameter\n"},
      {{"--stop="}, "Option --stop takes no parameter\n"},
      {{"--flags"}, "\nError: unrecognized switch: --flags\n"},
      {{"--fla"}, "\nError: unrecognized switch: --fla\n"},
      {{"--nUmber=1"}, "\nError: unrecognized switch: --nUmber=1\n"},
  };
  for (const Case &c : cases) {
    Outcome o = decode(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(o.seen.empty());
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(LongOptionScan, HelpLinesAlignAndWrap) {
  const LongOption help_table[] = {
      {"a", OptionValue::none, "--a", "one line", flag},
      {"b", OptionValue::none, "--b=X", "first line\nsecond line", flag},
      {"c", OptionValue::none, "--a-very-long-option=VALUE", "below it", flag},
  };
  testing::internal::CaptureStderr();
  print_long_options(help_table, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "          --a                  one line\n"
            "          --b=X                first line\n"
            "                               second line\n"
            "          --a-very-long-option=VALUE\n"
            "                               below it\n");
}

}  // namespace
