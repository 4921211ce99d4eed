// The option table is the one place an option is written: the usage text
// and the completion's words are made from it, and the manual page and the
// README, written by hand, must name every form it has. The completion is
// run in bash as a shell runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "option_table.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every form of every option: "-a", "--search-from", "-?".
std::vector<std::string> table_forms() {
  std::vector<std::string> forms;
  for (size_t i = 0; i < program_option_count; ++i) {
    const Option& option = program_options[i];
    for (const char* letter = option.letters; *letter; ++letter) forms.push_back(std::string("-") + *letter);
    if (option.name[0]) forms.push_back(std::string("--") + option.name);
  }
  return forms;
}

// The text between two lines that start with these, the first included.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = text.find("\n" + from);
  if (start == std::string::npos) return "";
  size_t end = text.find("\n" + to, start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A form as groff writes it in the manual page source: every '-' as "\-".
std::string in_groff(const std::string& form) {
  std::string text;
  for (char c : form) text += c == '-' ? std::string("\\-") : std::string(1, c);
  return text;
}

// Whether the form stands in the text as a word of its own (so "-a" is not
// found inside "--search-from", nor "--reset" inside "--reset-delay").
bool names(const std::string& text, const std::string& form) {
  for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
    char after = at + form.size() < text.size() ? text[at + form.size()] : ' ';
    bool continues = isalnum(static_cast<unsigned char>(after)) || after == '-' ||
                     (after == '\\' && text.compare(at + form.size(), 2, "\\-") == 0);
    char before = at > 0 ? text[at - 1] : ' ';
    bool begins_inside = before == '-' || (at >= 1 && before == '\\' && at >= 2 && text[at - 2] == '-') ||
                         isalnum(static_cast<unsigned char>(before));
    if (!continues && !begins_inside) return true;
  }
  return false;
}

// A line of the page without its font changes ("\\fR, \\fP").
std::string without_fonts(const std::string& line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "\\f") == 0 && i + 2 < line.size()) {
      i += 2;
      continue;
    }
    text += line[i];
  }
  return text;
}

TEST(Documentation, ManualPageNamesEveryForm) {
  const std::string page = read_file(KESTRIN_SOURCE_DIR "/doc/kestrin.1.in");
  const std::string options = section(page, ".SH OPTIONS", ".SH ");
  ASSERT_FALSE(options.empty());
  for (const std::string& form : table_forms()) {
    // each option's paragraph starts with a .TP header line that has the form
    bool in_header = false;
    std::istringstream lines(options);
    std::string line, previous;
    while (std::getline(lines, line)) {
      if (previous == ".TP" && names(without_fonts(line), in_groff(form))) in_header = true;
      previous = line;
    }
    EXPECT_TRUE(in_header) << form << " has no paragraph in the OPTIONS section";
  }
}

// Whitespace runs (line ends, the usage text's indent) as one space.
std::string one_line(const std::string& text) {
  std::string flat;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
  }
  return flat;
}

// --fast says which rate to choose, in its paragraph of the manual and in
// the usage text, and the manual quotes its warnings as the program prints
// them.
TEST(Documentation, FastSaysWhichRateToChooseAndQuotesItsWarnings) {
  const std::string page = one_line(section(read_file(KESTRIN_SOURCE_DIR "/doc/kestrin.1.in"), ".BR \\-\\-fast", ".TP"));
  ASSERT_FALSE(page.empty());
  for (const char* piece :
       {"\\(lqWarning: the fast loader did not answer at 2000000 bit/s; trying 921600\\(rq",
        "\\(lqWarning: prog.binary runs on the RC clock, which is not exact enough for the fast loader; loading "
        "through the ROM protocol\\(rq",
        "Which rate: 921600 (the default) for any FTDI adapter and most others; 2000000 for one with an FTDI FT232R "
        "or FT231X (the Prop Plug)",
        "the EEPROM's own write time (some 4 s for 32 KB) dominates"})
    EXPECT_NE(page.find(piece), std::string::npos) << piece << "\nin:\n" << page;

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  help(out, "kestrin");
  fclose(out);
  const std::string usage = one_line(std::string(text, size));
  free(text);
  EXPECT_NE(usage.find("921600 suits any FTDI adapter and most others; 2000000 an FTDI FT232R or FT231X one (the "
                       "Prop Plug); with -e the EEPROM's write time dominates"),
            std::string::npos)
      << usage;
}

TEST(Documentation, ReadmeUsageNamesEveryForm) {
  const std::string readme = read_file(KESTRIN_SOURCE_DIR "/README.md");
  const std::string usage = section(readme, "## Usage", "## ");
  ASSERT_FALSE(usage.empty());
  for (const std::string& form : table_forms()) EXPECT_TRUE(names(usage, form)) << form << " is not in the usage table";
}

// The text of the manual page as it reads: "\-" as "-", quotes and font
// changes gone.
std::string as_read(const std::string& page) {
  std::string text;
  for (size_t i = 0; i < page.size(); ++i) {
    if (page.compare(i, 2, "\\-") == 0) {
      text += '-';
      ++i;
    } else if (page.compare(i, 2, "\\f") == 0 && i + 2 < page.size()) {
      i += 2;
    } else if (page[i] != '"') {
      text += page[i];
    }
  }
  return text;
}

// The speeds the examples give to -b, glued or not, and to --baud or a
// beginning of it, with "=" or as the next word.
std::vector<long> example_speeds(const std::string& text) {
  std::vector<long> speeds;
  for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
    if (at > 0 && (text[at - 1] == '-' || isalnum(static_cast<unsigned char>(text[at - 1])))) continue;
    size_t value = std::string::npos;
    if (text.compare(at, 2, "-b") == 0) {
      value = at + 2;
    } else if (text.compare(at, 4, "--ba") == 0) {
      value = at + 4;
      while (value < text.size() && std::string("baud").find(text[value]) != std::string::npos) ++value;
      if (value < text.size() && text[value] == '=') ++value;
    } else {
      continue;
    }
    if (value < text.size() && text[value] == ' ') ++value;
    if (value < text.size() && isdigit(static_cast<unsigned char>(text[value])))
      speeds.push_back(strtol(text.c_str() + value, nullptr, 10));
  }
  return speeds;
}

// A reader copies the examples: each speed they give -b is one it takes.
TEST(Documentation, ExampleSpeedsAreSpeedsThatTheLoadTakes) {
  const std::string page = as_read(read_file(KESTRIN_SOURCE_DIR "/doc/kestrin.1.in"));
  const std::string readme = read_file(KESTRIN_SOURCE_DIR "/README.md");
  for (const std::string* text : {&page, &readme}) {
    std::vector<long> speeds = example_speeds(*text);
    EXPECT_FALSE(speeds.empty());
    for (long speed : speeds) EXPECT_TRUE(speed >= 19200 && speed <= 230400) << speed << " given to -b";
  }
}

// The README's commands run as written on any machine: a build limits its
// jobs, and the package's file name is the one built on that architecture.
TEST(Documentation, ReadmeCommandsRunOnAnyMachine) {
  const std::string readme = read_file(KESTRIN_SOURCE_DIR "/README.md");
  int builds = 0;
  for (size_t at = readme.find("cmake --build"); at != std::string::npos; at = readme.find("cmake --build", at + 1)) {
    std::string command = readme.substr(at, readme.find('\n', at) - at);
    command = command.substr(0, command.find("&&"));
    ++builds;
    EXPECT_NE(command.find("-j\"$(nproc)\""), std::string::npos) << command;
  }
  EXPECT_GE(builds, 3);
  const size_t deb = readme.find("apt-get install ./build/package/");
  ASSERT_NE(deb, std::string::npos);
  const std::string install = readme.substr(deb, readme.find('\n', deb) - deb);
  EXPECT_NE(install.find("_\"$(dpkg --print-architecture)\".deb"), std::string::npos) << install;
}

// What the completion offers: bash sources the built file and completes the
// words given, the last one being the word under the cursor.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + ("'" + w + "'");
  const std::string script = "source '" KESTRIN_COMPLETION "'; COMP_WORDS=(kestrin " + line +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrin kestrin; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  const std::string command = "cd /tmp && bash -c \"$KESTRIN_SCRIPT\"";
  setenv("KESTRIN_SCRIPT", script.c_str(), 1);
  FILE* out = popen(command.c_str(), "r");
  std::vector<std::string> replies;
  if (!out) return replies;
  char buf[4096];
  std::string text;
  while (fgets(buf, sizeof buf, out)) text += buf;
  pclose(out);
  std::istringstream lines(text);
  for (std::string reply; std::getline(lines, reply);)
    if (!reply.empty()) replies.push_back(reply);
  return replies;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
  for (const std::string& w : words)
    if (w == word) return true;
  return false;
}

TEST(Completion, OffersEveryFormOfTheTable) {
  std::vector<std::string> all = complete({"-"});
  for (const std::string& form : table_forms()) {
    const bool with_value = form.size() > 2;  // long names that take a value end in '='
    EXPECT_TRUE(has(all, form) || (with_value && has(all, form + "="))) << form;
  }
  EXPECT_TRUE(has(all, "--terminal") && has(all, "--terminal=")) << "an optional value: both";
}

TEST(Completion, ValuesByTheirKind) {
  const std::vector<std::string> speeds = {"19200", "38400", "57600", "115200", "230400"};
  const std::vector<std::string> lines = {"dtr", "rts", "none", "gpio:"};
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"--ba"}, {"--baud="}},
      {{"--sea"}, {"--search-from="}},
      {{"--qu"}, {"--quiet"}},
      {{"--exit-a"}, {"--exit-after="}},
      {{"-b", ""}, speeds},
      {{"--baud", ""}, speeds},
      {{"--baud", "=", ""}, speeds},  // bash splits "--baud=" at the '='
      {{"--reset", ""}, lines},
      {{"--reset", "=", "r"}, {"rts"}},
      {{"--terminal", "=", "960"}, {"9600"}},
      {{"--read-timeout", ""}, {}},  // a number: nothing to offer
      {{"--default-cpu", ""}, {}},
      {{"--search-from", "2"}, {"2", "20", "21", "22"}},
      {{"-a", "2"}, {"2", "20", "21", "22"}},
      {{"--eeprom-size", "=", ""}, {"32K", "64K"}},
      {{"--clock", "=", ""}, {"80000000:xtal1+pll16x"}},
      {{"--read-e"}, {"--read-eeprom="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(complete(c.words), c.expected);
  }
  std::vector<std::string> ports = complete({"--second-port", ""});
  EXPECT_TRUE(has(ports, "1") && has(ports, "22"));
  ports = complete({"--port", ""});
  EXPECT_TRUE(has(ports, "17"));
}

}  // namespace
