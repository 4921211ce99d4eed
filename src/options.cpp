// Options by a table, in the usual forms and with the scan's usual messages.
#include "options.h"
#include "events.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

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

// Whether `name` (length letters) begins the option's long name, as an
// abbreviation it answers to.
bool begins(const Option &option, const char *name, size_t length) {
  if (!has_name(option) || strncmp(option.name, name, length) != 0) return false;
  return length >= option.shortest || strlen(option.name) == length;
}

// The entry of a long name or of an unambiguous prefix of one. An exact
// name wins over the longer names it begins ("--reset", "--reset-delay").
// *ambiguous is set when the prefix begins several.
const Option *by_name(const Option *table, size_t count, const char *name, size_t length, bool *ambiguous) {
  *ambiguous = false;
  if (length == 0) return nullptr;
  const Option *found = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (!begins(table[i], name, length)) continue;
    if (strlen(table[i].name) == length) {
      *ambiguous = false;
      return &table[i];
    }
    if (found) *ambiguous = true;
    found = &table[i];
  }
  return *ambiguous ? nullptr : found;
}

void report_ambiguous(const Option *table, size_t count, const char *arg, const char *name, size_t length) {
  std::string names;
  const char *separator = " ";
  for (size_t i = 0; i < count; ++i) {
    if (!begins(table[i], name, length)) continue;
    names = names + separator + "--" + table[i].name;
    separator = ", ";
  }
  report_error(ErrorClass::usage, "\nError: ambiguous switch: %s could be%s\n", arg, names.c_str());
}

// Digits only: an empty text, a sign or a space fails, so "-5" is not taken for a number.
bool whole_number(const char *text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

bool takes_value(const Option &option) { return option.value != OptionValue::none; }

// How a word of one dash and letters reads. A letter that takes a value
// takes the rest of the word, or the next argument (-b57600, -b 57600). A
// word made only of letters without a value is each of them in turn, as
// getopt reads it (-ve is -v -e). A word that spells the long name of its
// first letter's option is that option (-verbose, -help). Any other word
// would lose letters, and is refused.
enum class LetterWord { with_value, letters, long_name, refused };

LetterWord read_letters(const Option *table, size_t count, const char *arg) {
  const Option *first = by_letter(table, count, arg[1]);
  if (!first) return LetterWord::refused;
  if (takes_value(*first)) return LetterWord::with_value;
  if (has_name(*first) && strcmp(arg + 1, first->name) == 0) return LetterWord::long_name;
  for (const char *letter = arg + 1; *letter; ++letter) {
    const Option *option = by_letter(table, count, *letter);
    if (!option || takes_value(*option)) return LetterWord::refused;
  }
  return LetterWord::letters;
}

// The optimal string alignment distance of a and b, without regard to
// case: each insertion, deletion, change or swap of neighbours counts one.
size_t distance(const char *a, size_t la, const char *b, size_t lb) {
  std::vector<size_t> before(lb + 1), last(lb + 1), row(lb + 1);
  for (size_t j = 0; j <= lb; ++j) last[j] = j;
  auto same = [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  };
  for (size_t i = 1; i <= la; ++i) {
    row[0] = i;
    for (size_t j = 1; j <= lb; ++j) {
      size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    before.swap(last);
    last.swap(row);
  }
  return last[lb];
}

// The long name closest to a mistyped name, when it alone is that close
// and the slip is small: one letter in a short name, two in a longer one.
const Option *close_name(const Option *table, size_t count, const char *name, size_t length) {
  size_t best = length <= 4 ? 1 : 2;
  const Option *found = nullptr;
  bool tied = false;
  for (size_t i = 0; i < count && length > 0; ++i) {
    if (!has_name(table[i])) continue;
    size_t d = distance(name, length, table[i].name, strlen(table[i].name));
    if (d > best) continue;
    tied = found && d == best;
    if (!tied) found = &table[i];
    best = d;
  }
  return tied ? nullptr : found;
}

// Whether a single-dash word is a long name with one dash too few
// ("-version", "-identify").
bool long_name_with_one_dash(const Option *table, size_t count, const char *arg) {
  const char *name = arg + 1;
  const char *equals = strchr(name, '=');
  size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
  for (size_t i = 0; i < count; ++i)
    if (has_name(table[i]) && strlen(table[i].name) == length && strncmp(table[i].name, name, length) == 0)
      return true;
  return false;
}

// How a refused word of letters can be typed: as the long name it spells,
// as getopt would read it (-vb57600 as -v -b57600), or what stands in the
// way (-e1: -e takes no value; -vy: there is no -y). Nothing for a word
// whose first letter is no option and that spells no long name (-V).
void hint_letters(const Option *table, size_t count, const char *arg) {
  if (long_name_with_one_dash(table, count, arg)) {
    fprintf(stderr, "hint: type -%s\n", arg);
    return;
  }
  if (!by_letter(table, count, arg[1])) return;
  std::string split;
  for (const char *letter = arg + 1; *letter; ++letter) {
    const Option *option = by_letter(table, count, *letter);
    if (!option) {
      bool value_like = isdigit(static_cast<unsigned char>(*letter)) || *letter == '=';
      if (value_like)
        fprintf(stderr, "hint: -%c takes no value\n", letter[-1]);
      else
        fprintf(stderr, "hint: there is no option -%c\n", *letter);
      return;
    }
    split += split.empty() ? "-" : " -";
    split += *letter;
    if (takes_value(*option)) {
      split += letter[1] ? std::string(letter + 1) : std::string(" ") + option->metavar;
      break;
    }
  }
  fprintf(stderr, "hint: type %s\n", split.c_str());
}

// The action of a single letter, told the letter as its form ("-b").
int act_letter(const Option &option, char letter, const char *value) {
  char as[3] = {'-', letter, '\0'};
  return option.act(value, as);
}

int decode_letter(const Option *table, size_t count, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const Option *option = by_letter(table, count, arg[1]);
  switch (read_letters(table, count, arg)) {
    case LetterWord::refused:
      report_error(ErrorClass::usage, "\nError: unrecognized switch: %s\n", arg);
      hint_letters(table, count, arg);
      return -1;
    case LetterWord::long_name:
      return act_letter(*option, arg[1], nullptr);
    case LetterWord::letters:
      for (const char *letter = arg + 1; *letter; ++letter) {
        int result = act_letter(*by_letter(table, count, *letter), *letter, nullptr);
        if (result < 0) return result;
      }
      return 0;
    case LetterWord::with_value:
      break;
  }
  const char *value = nullptr;
  if (strlen(arg) > 2)
    value = arg + 2;
  else if (*at + 1 < argc)
    value = argv[++*at];  // whatever it looks like
  if (!value) {
    report_error(ErrorClass::usage, "Option -%c requires a parameter\n", arg[1]);
    if (option->missing_stops) return -1;
  }
  return act_letter(*option, arg[1], value);
}

int decode_long(const Option *table, size_t count, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const char *name = arg + 2;
  const char *equals = strchr(name, '=');
  size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
  bool ambiguous = false;
  const Option *option = by_name(table, count, name, length, &ambiguous);
  if (ambiguous) {
    report_ambiguous(table, count, arg, name, length);
    return -1;
  }
  if (!option) {
    report_error(ErrorClass::usage, "\nError: unrecognized switch: %s\n", arg);
    if (const Option *close = close_name(table, count, name, length))
      fprintf(stderr, "hint: did you mean --%s?\n", close->name);
    return -1;
  }
  char as[64];
  snprintf(as, sizeof as, "--%s", option->name);
  const char *value = equals ? equals + 1 : nullptr;
  switch (option->value) {
    case OptionValue::none:
      if (value) {
        report_error(ErrorClass::usage, "Option %s takes no parameter\n", as);
        return -1;
      }
      break;
    case OptionValue::required:
      if (!value && *at + 1 < argc) value = argv[++*at];
      if (!value) {
        report_error(ErrorClass::usage, "Option %s requires a parameter\n", as);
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

std::vector<const Option *> options_for(const Option *table, size_t count, int argc, char **argv, int at,
                                        int *taken) {
  const char *arg = argv[at];
  *taken = 1;
  if (arg[0] != '-' || arg[1] == '\0') return {};
  if (arg[1] != '-') {
    const Option *first = by_letter(table, count, arg[1]);
    switch (read_letters(table, count, arg)) {
      case LetterWord::refused:
        return {};
      case LetterWord::with_value:
        if (strlen(arg) == 2 && at + 1 < argc) *taken = 2;
        return {first};
      case LetterWord::long_name:
        return {first};
      case LetterWord::letters:
        break;
    }
    std::vector<const Option *> letters;
    for (const char *letter = arg + 1; *letter; ++letter) letters.push_back(by_letter(table, count, *letter));
    return letters;
  }
  const char *name = arg + 2;
  const char *equals = strchr(name, '=');
  bool ambiguous = false;
  const Option *option =
      by_name(table, count, name, equals ? static_cast<size_t>(equals - name) : strlen(name), &ambiguous);
  if (!option) return {};
  if (!equals && at + 1 < argc &&
      (option->value == OptionValue::required ||
       (option->value == OptionValue::optional && whole_number(argv[at + 1]))))
    *taken = 2;
  return {option};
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
