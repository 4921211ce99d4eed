// Options by a table, in the usual forms and with the scan's usual messages.
#include "options.h"

#include <cctype>
#include <cstring>

namespace {

// Finds command-line options in a table the caller passes in, runs their actions and prints their
// help. decode_option picks the letter or the long-name path by the second character; each path
// finds the entry, gathers its value, moves *at forward when that value is the next argument, and
// returns what the action returned. option_for applies the same lookup and value rules without
// acting or moving the index, so a change to one side must be made on the other too. Nothing is
// kept between calls.
const int kLetterColumn = 10;  // width of a single letter's usage ("-a port")
const int kLongColumn = 21;    // width of a long name's usage
// As wide as the "options:  " lead, so later lines align under the first.
const char kIndent[] = "          ";

bool has_letters(const Option &option) { return option.letters[0] != '\0'; }
bool has_name(const Option &option) { return option.name[0] != '\0'; }

const Option *by_letter(const Option *table, size_t count, char letter) {
  // strchr also finds a string's terminating null, so without this test a '\0' would match the
  // first entry.
  if (letter == '\0') return nullptr;
  for (size_t i = 0; i < count; ++i)
    if (strchr(table[i].letters, letter)) return &table[i];
  return nullptr;
}

// The entry of a long name or of an unambiguous prefix of one. An exact
// name wins over the longer names it begins ("--reset", "--reset-delay").
// *ambiguous is set when the prefix begins several.
const Option *by_name(const Option *table, size_t count, const char *name, size_t length, bool *ambiguous) {
  *ambiguous = false;
  // Zero characters match every name, so "--=5" would otherwise count as a prefix of them all.
  if (length == 0) return nullptr;
  const Option *found = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (!has_name(table[i]) || strncmp(table[i].name, name, length) != 0) continue;
    // Equal over length characters and no longer than that means an exact match, which also
    // cancels any ambiguity noted from earlier entries.
    if (strlen(table[i].name) == length) {
      *ambiguous = false;
      return &table[i];
    }
    if (found) *ambiguous = true;
    found = &table[i];
  }
  return *ambiguous ? nullptr : found;
}

// Uses the same prefix test as by_name, so the names listed are the ones that collided.
void report_ambiguous(const Option *table, size_t count, const char *arg, const char *name, size_t length) {
  fprintf(stderr, "\nError: ambiguous switch: %s could be", arg);
  const char *separator = " ";
  for (size_t i = 0; i < count; ++i) {
    if (!has_name(table[i]) || strncmp(table[i].name, name, length) != 0) continue;
    fprintf(stderr, "%s--%s", separator, table[i].name);
    separator = ", ";
  }
  fprintf(stderr, "\n");
}

// Digits only: an empty text, a sign or a space fails, so "-5" is not taken for a number.
bool whole_number(const char *text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

int decode_letter(const Option *table, size_t count, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const Option *option = by_letter(table, count, arg[1]);
  if (!option) {
    fprintf(stderr, "\nError: unrecognized switch: %s\n", arg);
    return -1;
  }
  // Only the letter counts: without a value the rest is ignored (-verbose
  // is -v).
  char as[3] = {'-', arg[1], '\0'};
  if (option->value == OptionValue::none) return option->act(nullptr, as);
  const char *value = nullptr;
  // "-b9600" is longer than 2, so the value is "9600"; a bare "-b" turns to the next argument
  // instead.
  if (strlen(arg) > 2)
    value = arg + 2;
  else if (*at + 1 < argc)
    value = argv[++*at];  // whatever it looks like
  if (!value) {
    fprintf(stderr, "Option %s requires a parameter\n", as);
    // When the scan is not stopped here the action gets a null value, so such an entry needs an
    // action that accepts null.
    if (option->missing_stops) return -1;
  }
  return option->act(value, as);
}

int decode_long(const Option *table, size_t count, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const char *name = arg + 2;
  // Only the first '=' splits, so a value may contain more of them. "--baud=9600" gives length 4
  // and the value "9600".
  const char *equals = strchr(name, '=');
  size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
  bool ambiguous = false;
  const Option *option = by_name(table, count, name, length, &ambiguous);
  // Must come before the null test: by_name returns null for an ambiguous prefix as well.
  if (ambiguous) {
    report_ambiguous(table, count, arg, name, length);
    return -1;
  }
  if (!option) {
    fprintf(stderr, "\nError: unrecognized switch: %s\n", arg);
    return -1;
  }
  // Holds the full name from the table even when a prefix was typed: "--ba" is passed on as
  // "--baud". It is a local buffer, so an action must not keep the pointer.
  char as[64];
  snprintf(as, sizeof as, "--%s", option->name);
  // "--baud=" yields an empty string, not null, so it counts as a value given.
  const char *value = equals ? equals + 1 : nullptr;
  switch (option->value) {
    case OptionValue::none:
      if (value) {
        fprintf(stderr, "Option %s takes no parameter\n", as);
        return -1;
      }
      break;
    case OptionValue::required:
      // The next argument is taken even if it begins with a dash.
      if (!value && *at + 1 < argc) value = argv[++*at];
      if (!value) {
        fprintf(stderr, "Option %s requires a parameter\n", as);
        return -1;
      }
      break;
    case OptionValue::optional:
      if (!value && *at + 1 < argc && whole_number(argv[*at + 1])) value = argv[++*at];
      break;
  }
  return option->act(value, as);
}

void print_lines(FILE *out, const char *lead, int column, const char *usage, const char *text) {
  int width = static_cast<int>(strlen(usage));
  // A usage wider than its column gets the text on the lines below it.
  if (width >= column) fprintf(out, "%s%s\n", lead, usage);
  // False when the usage already had a line to itself; all text lines then start with the indent
  // and a blank column.
  bool first = width < column;
  for (;;) {
    const char *end = strchr(text, '\n');
    int length = end ? static_cast<int>(end - text) : static_cast<int>(strlen(text));
    // The precision stops the output at the line's end, since text runs on past the '\n'.
    fprintf(out, "%s%-*s%.*s\n", first ? lead : kIndent, column, first ? usage : "", length, text);
    first = false;
    if (!end) break;
    text = end + 1;
  }
}

}  // namespace

int decode_option(const Option *table, size_t count, int argc, char **argv, int *at) {
  if (argv[*at][1] == '-') return decode_long(table, count, argc, argv, at);
  return decode_letter(table, count, argc, argv, at);
}

const Option *option_for(const Option *table, size_t count, int argc, char **argv, int at, int *taken) {
  const char *arg = argv[at];
  *taken = 1;
  // A lone "-" or a plain argument is no option; *taken is still 1, so a caller can step over it.
  if (arg[0] != '-' || arg[1] == '\0') return nullptr;
  if (arg[1] != '-') {
    const Option *option = by_letter(table, count, arg[1]);
    if (option && option->value != OptionValue::none && strlen(arg) == 2 && at + 1 < argc) *taken = 2;
    return option;
  }
  const char *name = arg + 2;
  const char *equals = strchr(name, '=');
  bool ambiguous = false;
  const Option *option =
      by_name(table, count, name, equals ? static_cast<size_t>(equals - name) : strlen(name), &ambiguous);
  // A value after '=' sits in the same argument, so the count stays 1.
  if (!option || equals || at + 1 >= argc) return option;
  if (option->value == OptionValue::required ||
      (option->value == OptionValue::optional && whole_number(argv[at + 1])))
    *taken = 2;
  return option;
}

void long_usage(const Option &option, char *text, size_t size) {
  char metavar[32];
  size_t i = 0;
  // Stops at 31 characters to leave room for the terminator.
  for (; option.metavar[i] && i + 1 < sizeof metavar; ++i)
    metavar[i] = static_cast<char>(toupper(static_cast<unsigned char>(option.metavar[i])));
  metavar[i] = '\0';
  switch (option.value) {
    case OptionValue::none:
      snprintf(text, size, "--%s", option.name);
      break;
    case OptionValue::required:
      snprintf(text, size, "--%s=%s", option.name, metavar);
      break;
    case OptionValue::optional:
      snprintf(text, size, "--%s[=%s]", option.name, metavar);
      break;
  }
}

void print_letter_options(FILE *out, const Option *table, size_t count) {
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const Option &option = table[i];
    if (!has_letters(option)) continue;
    char usage[64];
    // An entry with two letters shows both and no metavar, even if it takes a value.
    if (strlen(option.letters) == 2)
      snprintf(usage, sizeof usage, "-%c or -%c", option.letters[0], option.letters[1]);
    else if (option.value == OptionValue::none)
      snprintf(usage, sizeof usage, "-%c", option.letters[0]);
    else
      snprintf(usage, sizeof usage, "-%c %s", option.letters[0], option.metavar);
    print_lines(out, first ? "options:  " : kIndent, kLetterColumn, usage, option.help);
    first = false;
  }
}

void print_long_options(FILE *out, const Option *table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Option &option = table[i];
    if (!has_name(option)) continue;
    char usage[64];
    long_usage(option, usage, sizeof usage);
    char same[16];
    // Names the last letter, so "?h" gives "same as -h".
    snprintf(same, sizeof same, "same as -%c", has_letters(option) ? option.letters[strlen(option.letters) - 1] : '?');
    print_lines(out, kIndent, kLongColumn, usage, option.long_help[0] ? option.long_help : same);
  }
}
