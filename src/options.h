// Options by a table: single letters ("-b 57600", "-b57600", letters
// without a value together, "-ve") and long names ("--baud=57600",
// "--baud 57600", or any unambiguous prefix, "--ba 57600").
// One entry per option is the source of the scan and of the help lines.
#ifndef KESTRIN_OPTIONS_H
#define KESTRIN_OPTIONS_H

#include <cstddef>
#include <cstdio>
#include <vector>

enum class OptionValue {
  none,      // the option alone
  required,  // -x VALUE, -xVALUE, --name=VALUE or --name VALUE
  optional,  // --name or --name=VALUE; the next argument is taken only when
             // it is a whole number (--terminal 9600)
};

struct Option {
  const char *letters;  // its single letters ("b", or "?h" for two), or ""
  const char *name;     // its long name without the dashes, or ""
  OptionValue value;
  const char *metavar;  // its value in the help text ("baud"), or ""
  // For a single letter with a value: a missing value stops the scan (else
  // it is reported and the action runs without one).
  bool missing_stops;
  const char *help;       // the single letter's help line, or ""
  const char *long_help;  // the long name's help lines, separated by '\n';
                          // "" for "same as -x"
  // Acts on the option; value is null when none was given, `as` is the
  // option as the user wrote it ("-b", "--baud"). Returns 0 for the scan to
  // go on, negative to stop it.
  int (*act)(const char *value, const char *as);
  // The fewest letters of the long name that stand for it, for an option
  // added once abbreviations of the older ones were in use, so that each
  // of those keeps its meaning ("--b" stays --baud beside --boards); 0 or
  // 1: any unambiguous beginning.
  size_t shortest;
};

// Decodes the option at argv[*at] (it starts with "-" and is more than "-"
// and "--"), takes its value from the same argument or the next one, and
// runs its action (a word of letters runs each letter's in turn, until one
// returns a negative result). Returns the action's result, or -1 after the
// error line (and a hint where one helps) for an unknown or ambiguous
// option, a word that would lose letters, or a misplaced value.
int decode_option(const Option *table, size_t count, int argc, char **argv, int *at);

// The entries the option argument argv[at] stands for, in order: one, or
// one per letter of a word of letters ("-ve"); none for a word the scan
// refuses. *taken is the number of arguments it uses (1, or 2 when its
// value is the next one).
std::vector<const Option *> options_for(const Option *table, size_t count, int argc, char **argv, int at,
                                        int *taken);

// The help lines of the table: the single letters (first line led by
// "options:"), then the long names.
void print_letter_options(FILE *out, const Option *table, size_t count);
void print_long_options(FILE *out, const Option *table, size_t count);

// A long name's usage: "--baud=BAUD", "--terminal[=BAUD]", "--help".
void long_usage(const Option &option, char *text, size_t size);

#endif
