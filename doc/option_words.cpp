// Writes the bash completion from its template: the line "# @OPTION_WORDS@"
// becomes the option words and value kinds of the option table, so that a
// new option is completed as soon as it is in the table.
//
//   option_words TEMPLATE OUTPUT
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

// One row of the option table with the kind of value to complete; an empty `completes` keeps the
// option out of the value-kind function.
struct Entry {
  Option option;
  const char *completes;
};

// Each table row expands to one Entry initializer. `act` is accepted but left out, so nothing the
// table puts there is compiled here.
#define OPTION(letters, name, value, metavar, stops, completes, help, long_help, act) \
  {{letters, name, OptionValue::value, metavar, stops, help, long_help, nullptr, 0}, completes},
// Drops the extra first argument and passes the rest on, so these rows become ordinary entries.
#define NEWER_OPTION(shortest, ...) OPTION(__VA_ARGS__)
const Entry entries[] = {
#include "option_table.def"
};
#undef OPTION
#undef NEWER_OPTION

const char kMarker[] = "# @OPTION_WORDS@";

// The forms of an option as the user types them, for the case patterns.
std::vector<std::string> forms(const Option &option) {
  // Each character of `letters` is a short option of its own; an empty `letters` or `name` adds no
  // form.
  std::vector<std::string> all;
  for (const char *letter = option.letters; *letter; ++letter) all.push_back(std::string("-") + *letter);
  if (option.name[0]) all.push_back(std::string("--") + option.name);
  return all;
}

// An unquoted ? is a wildcard in bash, in a case pattern as in an array, so -? would match any
// two-character word starting with a dash.
std::string quoted(const std::string &word) { return word == "-?" ? "'-?'" : word; }

// "-a | --search-from", broken into lines of at most about 100 columns.
std::string pattern(const std::vector<std::string> &words) {
  std::string text;
  size_t line_start = 0;
  for (const std::string &word : words) {
    if (!text.empty() && text.size() - line_start + word.size() > 90) {
      text += " | \\\n            ";
      // Counting restarts after the indent, so the limit covers only the words and separators of
      // the current line.
      line_start = text.size();
    } else if (!text.empty()) {
      text += " | ";
    }
    text += quoted(word);
  }
  return text;
}

void write_words(FILE *out) {
  fprintf(out, "# Written by the build from the option table (src/option_table.def).\n");
  fprintf(out, "_kestrin_options=(");
  std::string line;
  for (const Entry &entry : entries) {
    const Option &option = entry.option;
    for (const std::string &form : forms(option)) {
      std::string word = quoted(form);
      // A short form has its letter at index 1, a long one its second dash.
      bool is_long = form[1] == '-';
      if (is_long && option.value == OptionValue::required) word += "=";
      // An optional value gives two words, as in "--name --name=", since the option is also
      // complete without one.
      if (is_long && option.value == OptionValue::optional) word += " " + form + "=";
      if (line.size() + word.size() > 100) {
        fprintf(out, "%s\n    ", line.c_str());
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
  }
  // Flushes the last unfinished line and adds the bare --, which is appended here rather than
  // taken from the entries.
  fprintf(out, "%s --)\n\n", line.c_str());

  fprintf(out, "# What an option's value is: port, table-port, boards, speed, terminal-speed,\n");
  fprintf(out, "# fast-speed, line, directory, file, image, eeprom-size, clock or number;\n");
  fprintf(out, "# nothing for an option without a value.\n");
  fprintf(out, "_kestrin_value_kind() {\n    case $1 in\n");
  for (const Entry &entry : entries)
    if (entry.completes[0]) fprintf(out, "        %s) echo %s ;;\n", pattern(forms(entry.option)).c_str(), entry.completes);
  fprintf(out, "    esac\n}\n\n");

  fprintf(out, "# Whether the word after the option is its value (not for an optional one).\n");
  fprintf(out, "_kestrin_takes_next() {\n    case $1 in\n");
  // All forms that need a value share a single case branch.
  std::vector<std::string> taking;
  for (const Entry &entry : entries)
    if (entry.option.value == OptionValue::required)
      for (const std::string &form : forms(entry.option)) taking.push_back(form);
  fprintf(out, "        %s) return 0 ;;\n", pattern(taking).c_str());
  fprintf(out, "    esac\n    return 1\n}\n\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: option_words TEMPLATE OUTPUT\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  // Opened only once the template is open, so a missing template doesn't truncate an existing
  // output.
  FILE *out = fopen(argv[2], "w");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  char line[4096];
  bool replaced = false;
  while (fgets(line, sizeof line, in)) {
    // Only the start of the line is compared, so the newline doesn't matter and anything after the
    // marker is dropped.
    if (strncmp(line, kMarker, strlen(kMarker)) == 0) {
      write_words(out);
      replaced = true;
    } else {
      fputs(line, out);
    }
  }
  fclose(in);
  // fclose comes first in the condition so that it runs even without a marker; it flushes buffered
  // text, and a failure there shows only now.
  if (fclose(out) != 0 || !replaced) {
    fprintf(stderr, "option_words: %s\n", replaced ? "cannot write the completion" : "no marker line in the template");
    return 1;
  }
  return 0;
}
