// The command line: the program's options (option_table.def), their
// actions on the settings, the scan and the usage text.
#ifndef KESTRIN_OPTION_TABLE_H
#define KESTRIN_OPTION_TABLE_H

#include <cstddef>
#include <cstdio>

#include "options.h"

extern const Option program_options[];
extern const size_t program_option_count;

// Returns 1 when the run goes on, 0 after a request for help or the
// version, -1 when the command line is unusable (an error, a refused value,
// or no file named).
int decode_arguments(int argc, char **argv);

// The usage text on `out`; with verbose, the port list too.
void help(FILE *out, const char *prog);

// The program name as invoked, or "kestrin".
const char *program_name(int argc, char **argv);

// A file beyond what the command line may name was ignored.
extern int files_ignored;

#endif
