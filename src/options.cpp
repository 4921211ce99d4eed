// Long options, in the usual form and with the scan's usual messages.
#include "options.h"

#include <cstdio>
#include <cstring>

namespace {

const int kHelpColumn = 21;  // width of the usage column in the help text

const LongOption *find_option(const LongOption *table, size_t count, const char *name, size_t length) {
  for (size_t i = 0; i < count; ++i)
    if (strlen(table[i].name) == length && strncmp(table[i].name, name, length) == 0) return &table[i];
  return nullptr;
}

}  // namespace

const LongOption *find_long_option(const LongOption *table, size_t count, const char *arg) {
  const char *name = arg + 2;
  const char *equals = strchr(name, '=');
  return find_option(table, count, name, equals ? static_cast<size_t>(equals - name) : strlen(name));
}

int decode_long_option(const LongOption *table, size_t count, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const char *name = arg + 2;
  const char *equals = strchr(name, '=');
  size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
  const LongOption *option = find_option(table, count, name, length);
  if (!option) {
    fprintf(stderr, "\nError: unrecognized switch: %s\n", arg);
    return -1;
  }
  const char *value = equals ? equals + 1 : nullptr;
  switch (option->value) {
    case OptionValue::none:
      if (value) {
        fprintf(stderr, "Option --%s takes no parameter\n", option->name);
        return -1;
      }
      break;
    case OptionValue::required:
      if (!value && *at + 1 < argc) value = argv[++*at];
      if (!value) {
        fprintf(stderr, "Option --%s requires a parameter\n", option->name);
        return -1;
      }
      break;
    case OptionValue::optional:
      break;
  }
  return option->act(value);
}

void print_long_options(const LongOption *table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const LongOption &option = table[i];
    int width = static_cast<int>(strlen(option.usage));
    const char *line = option.help;
    // A usage wider than its column gets the help on the lines below it.
    if (width >= kHelpColumn) fprintf(stderr, "          %s\n", option.usage);
    bool first = width < kHelpColumn;
    for (;;) {
      const char *end = strchr(line, '\n');
      int length = end ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
      fprintf(stderr, "          %-*s%.*s\n", kHelpColumn, first ? option.usage : "", length, line);
      first = false;
      if (!end) break;
      line = end + 1;
    }
  }
}
