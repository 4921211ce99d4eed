// Long options: "--name", "--name=value" and "--name value", looked up in a
// table. Each capability adds its own entries to the program's table; the
// single-letter options keep their own scan.
#ifndef KESTRIN_OPTIONS_H
#define KESTRIN_OPTIONS_H

#include <cstddef>

enum class OptionValue {
  none,      // --name only
  required,  // --name=value or --name value
  optional,  // --name or --name=value (the next argument is never taken)
};

struct LongOption {
  const char *name;   // without the dashes
  OptionValue value;
  const char *usage;  // as the help text shows it, e.g. "--reset=LINE"
  const char *help;   // its meaning; several lines separated by '\n'
  // Acts on the option; value is null when none was given. Returns what a
  // single-letter option returns to the scan: 0 to go on, negative to stop.
  int (*act)(const char *value);
};

// Decodes the long option at argv[*at] (it starts with "--" and is more than
// "--"), takes its value from the next argument where one is needed, and runs
// its action. Returns the action's result, or -1 after the error line for an
// unknown option or a missing or unwanted value.
int decode_long_option(const LongOption *table, size_t count, int argc, char **argv, int *at);

// The entry for the long option argument arg ("--name" or "--name=value"),
// or null when the table has none.
const LongOption *find_long_option(const LongOption *table, size_t count, const char *arg);

// The help lines of the table, one entry after the other.
void print_long_options(const LongOption *table, size_t count);

#endif
