// kestrin: Propeller 1 loader.
//
// The run: read the command line, read and encode the first image, find the
// chip (DTR reset and ROM handshake), send the image to the ROM boot loader
// and await its replies, then send any further files page by page to the
// second-stage loader that the image started.
#include "kestrin.h"
#include "fast.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
#include "clock.h"
#include "devices.h"
#include "options.h"
#include "progress.h"
#include "rs232.h"
#include "signals.h"
#include "terminal.h"

// ---------------------------------------------------------------- settings

namespace settings {
int32_t auto_port = 1;
int32_t port = 0;
int32_t second_port = -1;
int32_t baudrate = 115200;
int32_t fast = 0;
int32_t timeout = 250;
int32_t synctime = 100;
int32_t reset_delay = 0;
int32_t interfile_delay = 1000;
int32_t cpu = 1;
int32_t eeprom = 0;
int32_t wait = 0;
int32_t xmm_only = 0;
int32_t double_reset = 0;
int32_t reset_line = kResetDtr;
int32_t verbose = 0;
int32_t diagnose = 0;
int32_t file_count = 0;
char *file_name[kMaxFiles];
int32_t file_cpu[kMaxFiles];
int32_t cpu_per_file = 0;
int32_t terminal = 0;
int32_t terminal_baud = 0;
int32_t exit_code = 0;
}  // namespace settings

using namespace settings;

int transfer_failed = 0;

namespace {

const char kVersion[] = KESTRIN_VERSION;  // from the build
const char kDefaultProgramName[] = "kestrin";
const int kNameCapacity = 1000;
const int kMaxImage = 32768;
const uint32_t kMaxPagedFile = 1u << 24;  // the page offset has 24 bits

const char *program_name(int argc, char **argv) {
  if (argc > 0 && argv[0] && argv[0][0]) return argv[0];
  return kDefaultProgramName;
}

void banner() { fprintf(stderr, "Orvane Kestrin %s\n", kVersion); }

// Tells the signal handler what is under way: `what` and then `name`.
void under_way(const char *what, const char *name) {
  char text[kNameCapacity + 100];
  snprintf(text, sizeof text, "%s%s", what, name ? name : "");
  signals_set_activity(text);
}

}  // namespace

void announce(const char *what, const char *name) { under_way(what, name); }

// ------------------------------------------------------------ command line

namespace {

// The scan stops, but not for an error: help or version shown.
const int kStopped = -2;

const char *invoked_as = kDefaultProgramName;  // for the usage line

int help_option(const char *) {
  help(invoked_as);
  return kStopped;
}

int version_option(const char *) {
  printf("Orvane Kestrin %s\n", kVersion);
  return kStopped;
}

// The ports present, from what Linux publishes: opening one would reset
// the board behind it.
int list_option(const char *) {
  if (list_serial_devices("", stdout) > 0) return kStopped;
  fprintf(stderr, "No serial device present\n");
  return -1;
}

const char *const reset_line_names[] = {"dtr", "rts", "none"};  // by ResetLine

int reset_option(const char *value) {
  for (int32_t line = kResetDtr; line <= kResetNone; ++line) {
    if (strcmp(value, reset_line_names[line]) != 0) continue;
    reset_line = line;
    if (verbose) fprintf(stderr, "using reset line %s\n", value);
    return 0;
  }
  fprintf(stderr, "Error: reset line must be dtr, rts or none\n");
  return -1;
}

// A cpu number for --cpu: plain decimal digits, nothing else, since a file
// sent to the wrong processor is worse than a refused command line.
bool parse_cpu(const char *text, int32_t *value) {
  if (!*text) return false;
  int32_t number = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + (*p - '0');
    if (number > 255) return false;
  }
  *value = number;
  return number >= 1;
}

void confirm_terminal() {
  if (!verbose) return;
  if (terminal_baud > 0)
    fprintf(stderr, "terminal mode at %d bit/s\n", terminal_baud);
  else
    fprintf(stderr, "terminal mode\n");
}

int terminal_option(const char *value) {
  terminal = 1;
  if (value) {
    char *end = nullptr;
    errno = 0;
    long rate = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || rate <= 0 || rate > INT32_MAX ||
        !IsComportSpeed(static_cast<int>(rate))) {
      fprintf(stderr, "Error: terminal baudrate %s is not a speed of the serial port\n", value);
      return -1;
    }
    terminal_baud = static_cast<int32_t>(rate);
  }
  confirm_terminal();
  return 0;
}

int fast_option(const char *value) {
  fast = kFastDefaultRate;
  if (value) {
    char *end = nullptr;
    errno = 0;
    long rate = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || rate <= 0 || rate > INT32_MAX ||
        !fast_rate_valid(static_cast<int>(rate))) {
      fprintf(stderr,
              "Error: --fast takes 460800, 921600, 1000000, 1500000, 2000000 or 3000000 bit/s, not %s\n", value);
      return -1;
    }
    fast = static_cast<int32_t>(rate);
  }
  if (verbose) fprintf(stderr, "fast loader at %d bit/s\n", fast);
  return 0;
}

int exit_code_option(const char *) {
  exit_code = 1;
  if (verbose) fprintf(stderr, "exit code from the chip enabled\n");
  return 0;
}

int32_t switched_cpu = 0;  // the cpu of the latest --cpu; 0 before the first

// --cpu=N among the file names: the follow-on files after it go to cpu N.
int cpu_option_long(const char *value) {
  if (!parse_cpu(value, &switched_cpu)) {
    fprintf(stderr, "Error: cpu must be in the range 1 to %d\n", 255);
    return -1;
  }
  cpu_per_file = 1;
  if (verbose) fprintf(stderr, "files that follow go to cpu %d\n", switched_cpu);
  return 0;
}

// The long options. A capability adds its own entry here; its action
// returns what a single-letter option's does. Actions run in command-line
// order, among the files kept before and after them, so an option can
// apply to the files that follow it.
const LongOption long_options[] = {
    {"help", OptionValue::none, "--help", "same as -h", help_option},
    {"version", OptionValue::none, "--version", "print the version and exit", version_option},
    {"list", OptionValue::none, "--list", "same as -l", list_option},
    {"reset", OptionValue::required, "--reset=LINE",
     "reset the board through LINE: dtr (default),\n"
     "rts, or none for a board without a reset\n"
     "circuit: the handshake then starts at once,\n"
     "so reset the board by hand just before",
     reset_option},
    {"cpu", OptionValue::required, "--cpu=N",
     "send the follow-on files after it to cpu N (1 to 255);\nwith --cpu, up to 64 follow-on files", cpu_option_long},
    {"terminal", OptionValue::optional, "--terminal[=BAUD]",
     "after the load, show what the chip sends and send it\nstdin (Ctrl-] ends it); BAUD switches the speed first",
     terminal_option},
    {"exit-code", OptionValue::none, "--exit-code",
     "in the terminal, the chip's bytes FF 00 S end the run\nwith exit status S", exit_code_option},
    {"fast", OptionValue::optional, "--fast[=BAUD]",
     "load the first file through kestrin's own fast loader\n"
     "at BAUD (921600; also 460800, 1000000, 1500000,\n"
     "2000000, 3000000); steps down when it does not answer",
     fast_option},
};

const size_t kLongOptionCount = sizeof long_options / sizeof long_options[0];

}  // namespace

void help(const char *prog) {
  fprintf(stderr, "usage: %s [options] propeller_file [orvane_file]\n\n", prog);
  fprintf(stderr, "options:  -? or -h  print this helpful message and exit (-v for more help)\n");
  fprintf(stderr, "          -a port   find propeller port automatically, starting at port\n");
  fprintf(stderr, "          -b baud   use specified baudrate (default is %d)\n", 115200);
  fprintf(stderr, "          -c cpu    cpu destination for orvane upload (default is %d)\n", 1);
  fprintf(stderr, "          -d        diagnostic mode (-d again for more diagnostics)\n");
  fprintf(stderr, "          -e        program the EEPROM with the program loaded\n");
  fprintf(stderr, "          -f msec   set interfile delay in milliseconds (default is %d)\n", 1000);
  fprintf(stderr, "          -l        list the serial devices present (opens none, resets no board)\n");
  fprintf(stderr, "          -n msec   set sync timeout in milliseconds (default is %d)\n", 100);
  fprintf(stderr, "          -p port   use port for uploads (just first upload if -s used)\n");
  fprintf(stderr, "          -r msec   set reset delay in milliseconds (default is %d)\n", 0);
  fprintf(stderr, "          -s port   switch to port for second and subsequent uploads\n");
  fprintf(stderr, "          -t msec   set read timeout in milliseconds (default is %d)\n", 250);
  fprintf(stderr, "          -T        terminal after the load (same as --terminal)\n");
  fprintf(stderr, "          -v        verbose mode (or include port numbers in help message)\n");
  fprintf(stderr, "          -w        wait for a keypress between each load\n");
  fprintf(stderr, "          -x        do orvane upload only (boot loader already loaded)\n");
  fprintf(stderr, "          -z        double reset\n");
  print_long_options(long_options, kLongOptionCount);
  fprintf(stderr, "          --                   end of options: all later arguments are files\n");
  fprintf(stderr, "\nport is a number (-v shows them) or a device path, such as /dev/ttyACM0\n");
  fprintf(stderr, "\non a terminal (stderr), each transfer shows a progress line, not the dots of -v\n");
  fprintf(stderr, "\na board of several processors in one run: the loader first, then each cpu's files\n");
  fprintf(stderr, "          kestrin -p 17 loader.binary --cpu 2 a.bin --cpu 3 b.bin c.bin\n");
  if (!verbose) return;
  fprintf(stderr, "\nport can be:\n");
  for (int i = 0; i < ComportCount(); ++i)
    fprintf(stderr, "          %s%d = %s\n", i < 9 ? " " : "", i + 1, ShortportName(i));
}

namespace {

// Reads a decimal number the way "%d" does (leading blanks, a sign, digits up
// to the first non-digit), but saturates at the 32-bit limits instead of
// overflowing. Without a number the setting keeps its value (false).
bool parse_decimal(const char *text, int32_t *setting) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  *setting = static_cast<int32_t>(value);
  return true;
}

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// The parameter of the option at argv[*at]: glued (-b9600) or the next
// argument, which is then consumed. Null when none follows.
const char *option_parameter(int argc, char **argv, int *at) {
  const char *option = argv[*at];
  if (strlen(option) > 2) return option + 2;
  if (*at + 1 < argc) return argv[++*at];
  return nullptr;
}

// The option's parameter, or null after the line that says it is missing.
const char *take_parameter(int argc, char **argv, int *at) {
  char letter = argv[*at][1];
  const char *parameter = option_parameter(argc, argv, at);
  if (!parameter) fprintf(stderr, "Option -%c requires a parameter\n", letter);
  return parameter;
}

// Takes a number option's parameter into *setting; false when it is missing.
bool take_number(int argc, char **argv, int *at, int32_t *setting) {
  const char *parameter = take_parameter(argc, argv, at);
  if (!parameter) return false;
  parse_decimal(parameter, setting);
  return true;
}

// A port is a number of the table, or a device named by its path. Every
// value without a '/' keeps its meaning as a number.
bool is_device_path(const char *value) { return strchr(value, '/') != nullptr; }

// Whether port and second_port hold a device path's number. A later value
// without a number keeps the path, as it keeps a number.
bool port_by_path = false;
bool second_port_by_path = false;

// The command-line number (index + 1) of a device path; false after the
// error line.
bool path_port_number(const char *path, int32_t *number) {
  int index = PathPort(path);
  if (index < 0) {
    fprintf(stderr, "Error: cannot use the device path %s: %s\n", path, strerror(errno));
    return false;
  }
  *number = index + 1;
  return true;
}

// Options whose missing parameter is reported but does not stop the scan:
// the setting keeps its value and is checked as usual.
struct DelayOption {
  char letter;
  int32_t *setting;
  int32_t low;
  const char *range_error;
  const char *confirmation;
};

const DelayOption delay_options[] = {
    {'f', &interfile_delay, 0, "Error: interfile delay must be in the range 0 to %d\n",
     "using interfile delay %d\n"},
    {'n', &synctime, 0, "Error: sync timeout must be in the range 0 to %d\n",
     "using sync timeout %d\n"},
    {'r', &reset_delay, 0, "Error: reset delay must be in the range 0 to %d\n",
     "using reset_delay %d\n"},
    {'t', &timeout, 1, "Error: timeout must be in the range 1 to %d\n", "using timeout %d\n"},
};

int delay_option(const DelayOption &option, int argc, char **argv, int *at) {
  take_number(argc, argv, at, option.setting);
  if (!in_range(*option.setting, option.low, 10000)) {
    fprintf(stderr, option.range_error, 10000);
    return -1;
  }
  if (verbose) fprintf(stderr, option.confirmation, *option.setting);
  return 0;
}

int auto_port_option(int argc, char **argv, int *at) {
  int32_t value = auto_port;
  if (!take_number(argc, argv, at, &value)) return -1;
  if (port != 0) {
    fprintf(stderr, "Option -p overrides -a (-a ignored)\n");
    return 0;
  }
  auto_port = value;
  if (!in_range(auto_port, 1, ComportCount())) {
    fprintf(stderr, "Error: auto port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  if (verbose) fprintf(stderr, "auto mode will start at port %s\n", ShortportName(auto_port - 1));
  return 0;
}

int baudrate_option(int argc, char **argv, int *at) {
  if (!take_number(argc, argv, at, &baudrate)) return -1;
  if (!in_range(baudrate, 19200, 230400))
    fprintf(stderr, "Error: baudrate must be in the range %d to %d\n", 19200, 230400);
  else if (verbose)
    fprintf(stderr, "using baudrate %d\n", baudrate);
  return 0;
}

int cpu_option(int argc, char **argv, int *at) {
  if (!take_number(argc, argv, at, &cpu)) return -1;
  if (!in_range(cpu, 1, 255)) {
    fprintf(stderr, "Error: cpu must be in the range 1 to %d\n", 255);
    return -1;
  }
  if (verbose) fprintf(stderr, "loading cpu %d\n", cpu);
  return 0;
}

int port_option(int argc, char **argv, int *at) {
  const char *parameter = take_parameter(argc, argv, at);
  if (parameter && is_device_path(parameter)) {
    if (!path_port_number(parameter, &port)) return -1;
    port_by_path = true;
  } else if (parameter && parse_decimal(parameter, &port)) {
    port_by_path = false;
  }
  if (!port_by_path && !in_range(port, 1, ComportCount())) {
    fprintf(stderr, "Error: port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  if (auto_port > 1 && verbose) fprintf(stderr, "Option -p overrides -a\n");
  auto_port = 0;
  if (verbose) fprintf(stderr, "using port %s\n", ShortportName(port - 1));
  return 0;
}

int second_port_option(int argc, char **argv, int *at) {
  const char *parameter = take_parameter(argc, argv, at);
  if (!parameter) return -1;
  bool by_path = is_device_path(parameter);
  if (by_path) {
    if (!path_port_number(parameter, &second_port)) return -1;
  } else if (parse_decimal(parameter, &second_port)) {
    second_port_by_path = false;
  } else if (second_port_by_path) {
    by_path = true;
    second_port += 1;  // the kept index, as a number again
  }
  if (!by_path && !in_range(second_port, 1, ComportCount())) {
    fprintf(stderr, "Error: second port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  second_port -= 1;
  second_port_by_path = by_path;
  if (verbose) fprintf(stderr, "using %s as second port\n", ShortportName(second_port));
  return 0;
}

// One option argument; returns -1 when the scan must stop, else 0.
// A request for help stops it as well (kStopped), but is not an error.
int decode_option(int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  if (arg[1] == '-') return decode_long_option(long_options, kLongOptionCount, argc, argv, at);
  for (const DelayOption &option : delay_options)
    if (arg[1] == option.letter) return delay_option(option, argc, argv, at);

  switch (arg[1]) {
    case 'a':
      return auto_port_option(argc, argv, at);
    case 'b':
      return baudrate_option(argc, argv, at);
    case 'c':
      return cpu_option(argc, argv, at);
    case 'p':
      return port_option(argc, argv, at);
    case 's':
      return second_port_option(argc, argv, at);
    case '?':
    case 'h':
      help(program_name(argc, argv));
      return kStopped;
    case 'd':
      ++diagnose;
      verbose = 1;
      if (diagnose == 1) banner();
      fprintf(stderr, "diagnostic level %d\n", diagnose);
      return 0;
    case 'l':
      return list_option(nullptr);
    case 'e':
      eeprom = 1;
      if (verbose) fprintf(stderr, "eeprom mode\n");
      return 0;
    case 'v':
      verbose = 1;
      if (diagnose == 0) banner();
      fprintf(stderr, "verbose mode\n");
      return 0;
    case 'w':
      wait = 1;
      if (verbose) fprintf(stderr, "wait mode enabled\n");
      return 0;
    case 'x':
      xmm_only = 1;
      fprintf(stderr, "xmm only mode (boot loader already loaded)\n");
      return 0;
    case 'T':
      terminal = 1;
      confirm_terminal();
      return 0;
    case 'z':
      double_reset = 1;
      if (verbose) fprintf(stderr, "double reset enabled\n");
      return 0;
    default:
      fprintf(stderr, "\nError: unrecognized switch: %s\n", arg);
      return -1;
  }
}

bool takes_parameter(const char *arg) {
  return arg[0] == '-' && strlen(arg) == 2 && strchr("abcfnprst", arg[1]) != nullptr;
}

// How many files the command line may name. --cpu raises the limit to 64
// follow-on files wherever it stands, so the line is looked through first,
// skipping option parameters the way the scan takes them.
int file_capacity(int argc, char **argv) {
  bool cpus = false, xmm = false;
  for (int at = 1; at < argc; ++at) {
    const char *arg = argv[at];
    if (strcmp(arg, "--") == 0) break;
    if (arg[0] == '-' && arg[1] == '-') {
      const LongOption *option = find_long_option(long_options, kLongOptionCount, arg);
      if (!option) continue;
      if (option->act == cpu_option_long) cpus = true;
      if (option->value == OptionValue::required && !strchr(arg, '=')) ++at;
    } else if (arg[0] == '-' && arg[1] == 'x') {
      xmm = true;
    } else if (takes_parameter(arg)) {
      ++at;
    }
  }
  if (!cpus) return 3;
  return xmm ? kMaxFiles - 1 : kMaxFiles;
}

void keep_file(const char *arg, int capacity) {
  if (file_count >= capacity) {
    fprintf(stderr, "\ntoo many files specified - file %s will be ignored\n", arg);
    return;
  }
  file_cpu[file_count] = switched_cpu;
  file_name[file_count++] = strdup(arg);
}

}  // namespace

// Returns 1 when the run goes on, 0 after a request for help, -1 when the
// command line is unusable (an error, or no file named).
int decode_arguments(int argc, char **argv) {
  // The scan's own state starts afresh, so that a command line means the
  // same whatever was scanned before it (a harness scans many).
  switched_cpu = 0;
  port_by_path = second_port_by_path = false;
  invoked_as = program_name(argc, argv);
  int result = 0;
  bool stopped = false;
  bool options_ended = false;
  const int capacity = file_capacity(argc, argv);
  for (int at = 0; result >= 0 && at < argc; ++at) {
    const char *arg = argv[at];
    if (diagnose) fprintf(stderr, "arg: %s\n", arg);
    if (at == 0) continue;
    if (!options_ended && strcmp(arg, "--") == 0) {
      options_ended = true;
    } else if (!options_ended && arg[0] == '-') {
      if (diagnose) fprintf(stderr, "switch: %s\n", arg);
      int action = decode_option(argc, argv, &at);
      stopped = action == kStopped;
      if (action < 0) result = -1;
    } else {
      keep_file(arg, capacity);
      result = 1;
    }
  }
  if (result < 0) return stopped ? 0 : -1;
  if (diagnose) fprintf(stderr, "executable name = %s\n", program_name(argc, argv));
  if (file_count == 0) {
    if (!verbose) banner();
    help(program_name(argc, argv));
    return -1;
  }
  return 1;
}

// ---------------------------------------------------------- shared helpers

void safecpy(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  strncpy(dest, src, static_cast<size_t>(capacity));
}

void safecat(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  size_t used = strlen(dest);
  strncat(dest, src, static_cast<size_t>(capacity) - used);
}

namespace {

// The file-name rule: a name without a known extension gets ".binary".
// Returns false when the prepared name does not fit, since opening a
// truncated name could load some other file.
bool prepare_file_name(char *path, const char *name) {
  safecpy(path, name, kNameCapacity);
  if (strlen(name) > static_cast<size_t>(kNameCapacity)) return false;
  if (strstr(path, ".binary") || strstr(path, ".bin") || strstr(path, ".eeprom")) return true;
  safecat(path, ".binary", kNameCapacity);
  return strlen(name) + strlen(".binary") <= static_cast<size_t>(kNameCapacity);
}

FILE *open_image(const char *name, char *path) {
  if (!prepare_file_name(path, name)) {
    fprintf(stderr, "Error: file name too long: %s\n", name);
    return nullptr;
  }
  if (verbose) fprintf(stderr, "Loading Propeller binary %s\n", path);
  FILE *file = fopen(path, "rb");
  if (!file) fprintf(stderr, "Error: Unable to open file %s\n", path);
  return file;
}

}  // namespace

// ------------------------------------------------------------------- ports

int prop_open(int port, int baudrate, int timeout_ms, int report) {
  if (OpenComport(port, baudrate, timeout_ms, report) != 0) return 1;
  // The open raises RTS too; a board reset through it must not stay in reset.
  if (reset_line == kResetRts) ClrRTS(port);
  return 0;
}

void prop_close(int port) { CloseComport(port); }

// ---------------------------------------------------------- boot handshake

namespace {

// The Propeller's boot sequence generator: an 8-bit shift register from 'P';
// each step outputs bit 0 and feeds back bits 7, 5, 4 and 1.
constexpr std::array<unsigned char, 500> boot_sequence_bits() {
  std::array<unsigned char, 500> bits{};
  unsigned reg = 0x50;
  for (unsigned char &bit : bits) {
    bit = reg & 1;
    unsigned feedback = ((reg >> 7) ^ (reg >> 5) ^ (reg >> 4) ^ (reg >> 1)) & 1;
    reg = ((reg << 1) | feedback) & 0xFF;
  }
  return bits;
}

constexpr std::array<unsigned char, 251> make_lfsr_out() {
  constexpr auto bits = boot_sequence_bits();
  std::array<unsigned char, 251> out{};
  out[0] = 0xCF;  // a short and a long pulse to calibrate on
  for (int j = 0; j < 125; ++j) out[1 + j] = 0xCE + bits[2 * j] + 16 * bits[2 * j + 1];
  for (int j = 126; j < 251; ++j) out[j] = 0x6B;  // clocks for the answer
  return out;
}

constexpr std::array<unsigned char, 125> make_lfsr_in() {
  constexpr auto bits = boot_sequence_bits();
  std::array<unsigned char, 125> in{};
  for (int j = 0; j < 125; ++j) in[j] = 0x8C + 3 * bits[250 + 2 * j] + 0x60 * bits[251 + 2 * j];
  return in;
}

static_assert(make_lfsr_out()[0] == 0xCF && make_lfsr_out()[1] == 0xDE && make_lfsr_out()[4] == 0xCE &&
                  make_lfsr_out()[125] == 0xDE && make_lfsr_out()[126] == 0x6B,
              "host half of the boot sequence");
static_assert(make_lfsr_in()[0] == 0xEC && make_lfsr_in()[3] == 0x8F && make_lfsr_in()[124] == 0x8F,
              "chip half of the boot sequence");

const unsigned char kClockByte = 0x6B;

}  // namespace

const std::array<unsigned char, 251> lfsrOut = make_lfsr_out();
const std::array<unsigned char, 125> lfsrIn = make_lfsr_in();

int SendBlockData(int port, const unsigned char *data, int length) {
  if (length < 0) return -1;
  errno = 0;
  int sent = 0;
  while (sent != length) {
    int chunk = length - sent < 1024 ? length - sent : 1024;
    int written = SendBuf(port, data + sent, chunk);
    if (written > 0) sent += written;
    if (errno != 0 && errno != EAGAIN) return -1;
  }
  return length;
}

void ESendByte(int port, unsigned char byte) {
  if (SendByte(port, byte) == 0) {
    perror("Sending of serial data failed:");
    exit(1);
  }
}

int Get2Unaligned(int port) {
  errno = 0;
  ESendByte(port, kClockByte);
  int reply = ReceiveByte(port);
  if (reply < 0) return -1;
  bool framed = (reply & 0x9C) == 0x8C;
  bool low_pair = (reply & 0x03) == 0x00 || (reply & 0x03) == 0x03;
  bool high_pair = (reply & 0x60) == 0x00 || (reply & 0x60) == 0x60;
  if (framed && low_pair && high_pair) return ((reply & 0x03) ? 1 : 0) + ((reply & 0x60) ? 2 : 0);
  if (diagnose) fprintf(stderr, "Invalid reply %02X\n", reply);
  if (diagnose && !framed) fprintf(stderr, "Expected frame 1??0:11??, got %02X\n", reply & 0x9C);
  return -1;
}

namespace {

void assert_reset(int port) {
  if (reset_line == kResetRts)
    SetRTS(port);
  else
    SetDTR(port);
}

void release_reset(int port) {
  if (reset_line == kResetRts)
    ClrRTS(port);
  else
    ClrDTR(port);
}

// A pulse on the board's reset line; the ROM listens 95 ms after its end.
void reset_chip(int port) {
  if (double_reset) {
    assert_reset(port);
    mdelay(15);
    release_reset(port);
    mdelay(15);
  }
  assert_reset(port);
  mdelay(15);
  release_reset(port);
  mdelay(95);
}

// Gathers the chip's answer. USB adapters hand it over in packets of their
// own size, so read until it is complete or the line falls quiet.
int gather_answer(int port, unsigned char *answer, int size) {
  errno = 0;
  int received = 0;
  while (received < size && errno == 0) {
    int got = PollComport(port, answer + received, size - received);
    if (got <= 0) break;
    received += got;
  }
  return received;
}

int read_version(int port) {
  int version = 0;
  for (int pair = 0; pair < 4; ++pair) {
    int bits = Get2Unaligned(port);
    if (bits < 0) return -1;
    version = (version >> 2) + bits * 64;
  }
  return version;
}

}  // namespace

int prop_connect(int port) {
  // Without a reset line the user resets the board by hand just before, so
  // the handshake starts at once.
  bool reset = reset_line != kResetNone;
  if (reset && reset_delay > 0) {
    if (verbose) fprintf(stderr, "delaying before reset\n");
    mdelay(reset_delay);
    if (verbose) fprintf(stderr, "reset\n");
  }
  ClearInput(port);
  if (reset) {
    fprintf(stderr, "Resetting %s and probing for a Propeller Version1\n", reset_line == kResetRts ? "RTS" : "DTR");
    under_way("the reset on ", ShortportName(port));
    reset_chip(port);
  } else {
    fprintf(stderr, "Probing for a Propeller Version1 without a reset\n");
  }
  under_way("the handshake on ", ShortportName(port));

  if (SendBlockData(port, lfsrOut.data(), static_cast<int>(lfsrOut.size())) < 0) {
    perror("prop_connect() probing for propeller signature");
    return -1;
  }
  unsigned char answer[lfsrIn.size()];
  if (gather_answer(port, answer, sizeof answer) < static_cast<int>(sizeof answer)) {
    if (verbose) fprintf(stderr, "Short signature; propeller not found\n");
    return -1;
  }
  if (errno != 0) {
    perror("prop_connect gathering signature bytes");
    return -1;
  }
  for (int i = 0; i < static_cast<int>(sizeof answer); ++i) {
    if (answer[i] == lfsrIn[i]) continue;
    if (diagnose && (answer[i] & 0x9C) != 0x8C)
      fprintf(stderr, "Clocking bits of signature are incorrect:Expected 1??0:11??:(0x8C) Got 0x%02X\n",
              answer[i] & 0x9C);
    if (diagnose)
      fprintf(stderr, "Signature byte #%d error: Wanted %02X, but received %02X\n", i, lfsrIn[i], answer[i]);
    if (verbose) fprintf(stderr, "Invalid signature; Propeller not found\n");
    return -1;
  }
  return read_version(port);
}

// ------------------------------------------------------------ long encoder

namespace {

// Decodes bytes by the pulse code: each run of low bit-times is one bit,
// 1 when it is one bit-time long, 0 when longer; the first bit ends at bit 0.
uint32_t decode_pulses(const unsigned char *bytes, int count) {
  uint32_t result = 0;
  for (int i = 0; i < count; ++i) {
    int run = 1;  // the start bit
    for (int slot = 0; slot <= 8; ++slot) {
      bool low = slot < 8 && !((bytes[i] >> slot) & 1);
      if (low) {
        ++run;
      } else if (run > 0) {
        result = (result >> 1) | (run == 1 ? 0x80000000u : 0u);
        run = 0;
      }
    }
  }
  return result;
}

}  // namespace

int Pack32Bits(unsigned char **cursor, unsigned char *punch, uint32_t value) {
  unsigned char *start = *cursor;
  if (diagnose) fprintf(stderr, "%08lX --encode--> ", static_cast<unsigned long>(value));

  // At higher speeds the last pulse must end earlier, so the chip has
  // settled before the next long starts.
  int speed_factor = baudrate > 0 ? baudrate / 115200 : 0;
  unsigned char byte = 0xFF;
  for (int bit = 0; bit < 32; ++bit) {
    bool one = (value >> bit) & 1u;
    unsigned late_start = one ? 0xC0u : 0x60u;
    if (bit == 31) late_start = speed_factor >= 8 ? 0u : late_start >> speed_factor;

    if ((*punch & 0x3E) || (*punch & late_start)) {
      byte ^= *punch;
      *punch = static_cast<unsigned char>(*punch << 1);
    } else if (*punch != 1) {
      *(*cursor)++ = byte;  // no room left: the pulse opens the next byte
      byte = 0xFF;
      *punch = 1;
    }
    if (!one) {
      byte ^= *punch;
      *punch = static_cast<unsigned char>(*punch << 1);
    }
    *punch = static_cast<unsigned char>(*punch << 1);  // the gap
  }
  *(*cursor)++ = byte;
  *punch = 1;

  int count = static_cast<int>(*cursor - start);
  if (diagnose) {
    for (int i = 0; i < count; ++i) fprintf(stderr, "%02X ", start[i]);
    fprintf(stderr, "punch=%02X\n", *punch);
    uint32_t decoded = decode_pulses(start, count);
    fprintf(stderr, "%08X<--decode--\n", static_cast<unsigned>(decoded));
    if (decoded != value) {
      fprintf(stderr, "Encode/decode mismatch\n");
      exit(1);
    }
  }
  return count;
}

// -------------------------------------------------- image and load stream

unsigned char buffer[32769];
unsigned char encodedBuffer[90134];
unsigned char pollSequence[4096];
int pollLength;

namespace {

const uint32_t kStackMarker = 0xFFF9FFFF;
// The image header: clock, checksum and the five base words. A compiler's
// empty program is this and one 12-byte object, 28 bytes in all.
const uint32_t kHeaderBytes = 16;

// The first file as opened, and the record of its load for the progress line.
char image_path[kNameCapacity + 1];
size_t image_size;
FileUpload image_upload;

enum class ImageShape { corrupt, binary, full_eeprom };

unsigned word_at(unsigned offset) { return buffer[offset] | (buffer[offset + 1] << 8); }

// A .binary holds exactly the program; a compiler's .eeprom file holds all
// 32 KiB, the program followed by zeros and the stack markers.
ImageShape image_shape(uint32_t size) {
  if (size < kHeaderBytes) return ImageShape::corrupt;
  unsigned program = word_at(8), stack = word_at(10);
  if ((size & ~3u) == program && stack >= program + 8) return ImageShape::binary;
  if (size == kMaxImage && program < size && program % 4 == 0 && stack >= program + 8 && stack <= size)
    return ImageShape::full_eeprom;
  return ImageShape::corrupt;
}

// The chip's own test of a full EEPROM image: the 32 KiB of RAM, with the
// stack markers it writes itself, must sum to 0.
bool full_eeprom_checksum_ok() {
  unsigned sum = 0;
  unsigned markers = word_at(10) - 8;
  for (unsigned i = 0; i < kMaxImage; ++i) {
    if (i >= markers && i < markers + 8)
      sum += (kStackMarker >> (8 * (i % 4))) & 0xFF;
    else
      sum += buffer[i];
  }
  return (sum & 0xFF) == 0;
}

void dump_stream(int length) {
  fprintf(stderr, "Encoded file length is %ld characters\n", static_cast<long>(length));
  for (int i = 0; i < length; ++i) fprintf(stderr, "%02X%c", encodedBuffer[i], (i + 1) % 16 == 0 ? '\n' : ' ');
  fprintf(stderr, "\n");
}

void build_poll_sequence() {
  int64_t length = static_cast<int64_t>(baudrate) * 30 / 11000;
  if (length > static_cast<int64_t>(sizeof pollSequence)) {
    fprintf(stderr, "Internal error: insufficient polling memory\n");
    exit(1);
  }
  pollLength = static_cast<int>(length);
  if (diagnose) fprintf(stderr, "Polling sequence for 30ms will be %d bytes long\n", pollLength);
  for (int i = 0; i < pollLength; ++i) pollSequence[i] = i == 0 ? 0x76 : 0xFF;
}

}  // namespace

int EncodeBinary(uint32_t size) {
  ImageShape shape = image_shape(size);
  if (shape == ImageShape::corrupt) {
    fprintf(stderr, "Corrupt binary file detected, Aborting the load.\n");
    return 0;
  }
  unsigned char *cursor = encodedBuffer;
  unsigned char punch = 1;
  int length = 0;

  if (diagnose) fprintf(stderr, "Encoding command for %s\n", eeprom ? "EEProm program" : "Ram load");
  length += Pack32Bits(&cursor, &punch, eeprom ? 3 : 1);
  if (diagnose)
    fprintf(stderr, "File size=%lu bytes =%lu 32bit words\n", static_cast<unsigned long>(size),
            static_cast<unsigned long>(size / 4));
  length += Pack32Bits(&cursor, &punch, size / 4);

  unsigned char checksum = 0xEC;
  if (diagnose) fprintf(stderr, "Encoding binary file\n");
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    checksum += buffer[i] + buffer[i + 1] + buffer[i + 2] + buffer[i + 3];
    uint32_t value = static_cast<uint32_t>(buffer[i]) | static_cast<uint32_t>(buffer[i + 1]) << 8 |
                     static_cast<uint32_t>(buffer[i + 2]) << 16 | static_cast<uint32_t>(buffer[i + 3]) << 24;
    length += Pack32Bits(&cursor, &punch, value);
  }
  bool checksum_ok = shape == ImageShape::binary ? checksum == 0 : full_eeprom_checksum_ok();
  if (!checksum_ok) {
    fprintf(stderr, "Binary file's checksum was wrong. Aborting load.\n");
    return 0;
  }
  if (diagnose) dump_stream(length);
  build_poll_sequence();
  return length;
}

int LoadPropellerFile(const char *name) {
  FILE *file = open_image(name, image_path);
  if (!file) return 0;
  size_t size = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  image_size = size;
  if (size == sizeof buffer) {
    fprintf(stderr, "Error: %s is larger than %d bytes - this is too large to load as the first file\n", name,
            kMaxImage);
    return 0;
  }
  if (size % 4 != 0) {
    fprintf(stderr, "Error: %s length (%d) is not a multiple of 4, - check it is a a Propeller binary\n", name,
            static_cast<int>(size));
    return 0;
  }
  return EncodeBinary(static_cast<uint32_t>(size));
}

// ------------------------------------------------------ load acknowledgement

namespace {

// Reply windows, long enough for a chip on the slowest RC clock its data
// sheet allows (8 MHz): it adds up its RAM in 150 ms after the last long,
// programs the EEPROM in 4.7 s and verifies it in 2.0 s. The checksum
// window opens when the load stream has left the port, the others when the
// reply before them is in.
const int kChecksumWindowMs = 700;
const int kProgrammingWindowMs = 6000;
const int kVerifyWindowMs = 3000;

// The line as this program has kept it busy: since `since_us`, with `bytes`
// bytes of 10 bit-times each. Their line time says when they will have left
// the port at the earliest; a port that cannot tell when its output has
// drained (a pseudo-terminal) is taken to need that long.
struct LineUse {
  int64_t since_us;
  int64_t bytes;
};
LineUse line_use = {0, 0};

int64_t line_time_us(int64_t bytes) {
  return baudrate > 0 ? bytes * 10 * 1000000 / baudrate : 0;
}

int64_t line_free_us() { return line_use.since_us + line_time_us(line_use.bytes); }

void note_sent(int64_t written_at_us, int bytes) {
  if (line_free_us() <= written_at_us) line_use = {written_at_us, 0};
  line_use.bytes += bytes;
}

// Waits until what was written has left the port; the time it did.
int64_t wait_until_sent(int port) {
  DrainOutput(port);
  return std::max(MonotonicUs(), line_free_us());
}

// When the output queue will be empty: by its line time, or later when the
// port counts more bytes queued than that.
int64_t queue_empty_at(int port, int64_t now_us) {
  int queued = PendingOutput(port);
  return std::max(line_free_us(), queued > 0 ? now_us + line_time_us(queued) : now_us);
}

// Poll sequences that still fit into the window.
int polls_left(int64_t deadline_us, int64_t now_us) {
  int64_t poll_us = line_time_us(pollLength);
  if (poll_us <= 0 || now_us >= deadline_us) return 0;
  return static_cast<int>((deadline_us - now_us) / poll_us);
}

void await_replies(int port) {
  under_way("the wait for the checksum reply", nullptr);
  if (GetResponse(port, kChecksumWindowMs) != 0) {
    fprintf(stderr, "Checksum failed after uploading %s program\n", eeprom ? "eeprom" : "ram memory");
    transfer_failed = 1;
  }
  if (!eeprom) return;
  under_way("the wait for the EEPROM programming reply", nullptr);
  if (GetResponse(port, kProgrammingWindowMs) != 0) {
    fprintf(stderr, "Propeller did not succeed in programming the eprom\n");
    transfer_failed = 1;
    return;
  }
  under_way("the wait for the EEPROM verify reply", nullptr);
  if (GetResponse(port, kVerifyWindowMs) != 0) {
    fprintf(stderr, "EEprom programming did not verify correctly\n");
    transfer_failed = 1;
  }
}

// The poll bytes still queued would reach the program the chip has just
// started (or a loader's serial input): they never go out.
void discard_polls(int port) {
  ClearOutput(port);
  line_use = {MonotonicUs(), 0};
}

}  // namespace

// The window opens when the bytes before it have left the port. While it
// lasts, the poll sequence goes out again and again at the pace of the
// line: the next is written when no more than one is still queued, so the
// line never idles and the queue never grows.
int GetResponse(int port, int wait_ms) {
  int64_t deadline_us = wait_until_sent(port) + int64_t{wait_ms} * 1000;
  int64_t poll_us = line_time_us(pollLength);
  int polls = 0;
  while (!ByteReady(port)) {
    int64_t now_us = MonotonicUs();
    if (now_us >= deadline_us) break;
    int64_t empty_at_us = queue_empty_at(port, now_us);
    if (empty_at_us - now_us <= poll_us) {
      if (SendBlockData(port, pollSequence, pollLength) <= 0) {
        polls = polls_left(deadline_us, now_us);
        break;
      }
      note_sent(now_us, pollLength);
      continue;
    }
    int64_t until_us = std::min(empty_at_us - poll_us, deadline_us);
    WaitByteReady(port, static_cast<int>(until_us - now_us));
  }
  // The read timeout still takes a reply that comes just after the window.
  int reply = ReceiveByte(port);
  if (reply < 0) {
    if (verbose) fprintf(stderr, "Propeller failed to respond %d\n", polls);
    return -1;
  }
  if (reply == 0xF8) return 0;
  if (reply == 0xFF) return 1;
  if (diagnose) fprintf(stderr, "Invalid response: %02X\n", reply);
  return -1;
}

namespace {

// The load stream in the writes SendBlockData would make, with the share
// of the image that has gone after each.
int send_load_stream(int port, const unsigned char *stream, int length) {
  const int kStep = 1024;
  FileUpload *upload = &image_upload;
  upload_prepare(upload, image_path, 0);
  upload_begin(upload);
  upload->size = static_cast<int64_t>(image_size);
  progress_start(upload, image_path, diagnose == 0);
  int result = length;
  for (int sent = 0; sent < length;) {
    int chunk = length - sent < kStep ? length - sent : kStep;
    if (SendBlockData(port, stream + sent, chunk) < 0) {
      upload_fail(upload, "write failed");
      result = -1;
      break;
    }
    sent += chunk;
    upload->bytes = static_cast<uint64_t>(image_size) * static_cast<uint64_t>(sent) / static_cast<uint64_t>(length);
    progress_update();
  }
  upload_end(upload);
  progress_finish();
  return result;
}

}  // namespace

void prop_upload(int port, const unsigned char *stream, int length) {
  int64_t start_us = MonotonicUs();
  if (send_load_stream(port, stream, length) < 0) {
    perror("prop_upload()");
    transfer_failed = 1;
  } else {
    note_sent(start_us, length);  // its line time counts from the start of the write
  }
  await_replies(port);
  discard_polls(port);
}

int rom_send_and_confirm(int port, const unsigned char *stream, int length) {
  int64_t start_us = MonotonicUs();
  if (SendBlockData(port, stream, length) < 0) return -1;
  note_sent(start_us, length);
  int reply = GetResponse(port, kChecksumWindowMs);
  discard_polls(port);
  return reply;
}

uint32_t loaded_image_size() { return static_cast<uint32_t>(image_size); }

// ------------------------------------------------------ page upload protocol

int save_data = 0;

namespace {

const int kPageSize = 512;
const int kSends = 5;
const uint32_t kEndOfFile = 0xFFFFFE;
const int kEscape = 0x1FF;
const int kPending = 0x100;

bool holds_pending_byte() { return save_data > kPending && save_data < kEscape; }

// One byte of the reply stream, with five tries of the read timeout;
// kReadFailed when the port itself failed.
int read_reply_byte(int port) {
  for (int tries = 0; tries < 5; ++tries) {
    int byte = ReceiveByte(port);
    if (diagnose >= 2) fprintf(stderr, "Read result %d\n", byte);
    if (byte >= 0) return byte;
    if (byte == -2) return kReadFailed;
  }
  if (diagnose >= 2) fprintf(stderr, "Read result %d\n", -1);
  return -1;
}

int data_byte(int byte) {
  if (diagnose >= 2) fprintf(stderr, "Read byte 0x%02x\n", byte);
  return byte;
}

// A frame as it goes on the line, built whole so that it takes one write:
// at most a page and its two header longs, every byte stuffed.
struct Frame {
  unsigned char bytes[2 * (8 + kPageSize)];
  int length = 0;
};

void add_data(Frame *frame, unsigned char byte) {
  if (diagnose >= 2) fprintf(stderr, "Sending byte 0x%02x\n", byte);
  frame->bytes[frame->length++] = byte;
  if (byte == 0xFF) frame->bytes[frame->length++] = 0x00;  // 0xFF followed by non-zero is a sync
}

void add_long(Frame *frame, uint32_t value) {
  for (int i = 0; i < 4; ++i) add_data(frame, static_cast<unsigned char>(value >> (8 * i)));
}

// A port that takes nothing is given one read timeout before it counts as dead.
int send_frame(int port, const Frame &frame) { return SendAll(port, frame.bytes, frame.length, timeout) < 0 ? -1 : 0; }

}  // namespace

int orv_WriteByte(int port, unsigned char byte) {
  Frame frame;
  add_data(&frame, byte);
  return send_frame(port, frame);
}

int orv_WriteLong(int port, uint32_t value) {
  Frame frame;
  add_long(&frame, value);
  return send_frame(port, frame);
}

int orv_WriteSync(int port, int cpu) {
  Frame frame;
  frame.bytes[frame.length++] = 0xFF;
  frame.bytes[frame.length++] = static_cast<unsigned char>(cpu);
  return send_frame(port, frame);
}

int orv_WritePage(int port, const unsigned char *page, uint32_t offset, int cpu) {
  if (diagnose >= 1) fprintf(stderr, "Sending page %08lX\n", static_cast<unsigned long>(offset));
  Frame frame;
  add_long(&frame, offset | static_cast<uint32_t>(cpu) << 24);
  add_long(&frame, kPageSize);
  for (int i = 0; i < kPageSize; ++i) add_data(&frame, page[i]);
  return send_frame(port, frame);
}

int orv_WriteEnd(int port, int cpu) {
  Frame frame;
  add_long(&frame, static_cast<uint32_t>(cpu) << 24 | kEndOfFile);
  add_long(&frame, 0);
  return send_frame(port, frame);
}

int orv_ReadByte(int port, int cpu) {
  if (holds_pending_byte()) {
    int held = save_data - kPending;
    save_data = 0;
    return data_byte(held);
  }
  for (;;) {
    int byte = read_reply_byte(port);
    if (byte == kReadFailed) return kReadFailed;
    if (byte < 0) return -1;
    if (save_data != kEscape) {
      if (byte != 0xFF) return data_byte(byte);
      save_data = kEscape;
      continue;
    }
    if (byte == cpu) {
      save_data = 0;
      if (diagnose >= 2) fprintf(stderr, "Read sync for cpu %d\n", cpu);
      return -2;
    }
    if (byte == 0x00) {
      save_data = 0;
    } else if (byte != 0xFF) {
      save_data = kPending + byte;  // not data: taken again by the next call
    }
    return data_byte(0xFF);
  }
}

int orv_ReadSync(int port, int cpu) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    int first = ReceiveByte(port);
    int second = first == 0xFF ? ReceiveByte(port) : 0;
    if (first == -2 || second == -2) return kReadFailed;
    if (first == 0xFF && second == cpu) return 1;
    if (attempt < 6 && synctime > 0) mdelay(synctime);
  }
  return 0;
}

unsigned char orv_LRC(const unsigned char *data, int count) {
  unsigned char lrc = 0;
  for (int i = 0; i < count; ++i) lrc ^= data[i];
  return lrc;
}

int line_failed = 0;

namespace {

// A port that failed (an adapter pulled out, a line hung up) ends the
// transfer at once: nothing sent after it could arrive.
bool port_failed(int port, const char *what, FileUpload *upload) {
  int err = errno;
  const char *reason = err == ETIMEDOUT ? "the port took no bytes within the read timeout" : strerror(err);
  progress_clear();
  fprintf(stderr, "Error: %s %s failed: %s\n", what, ShortportName(port), reason);
  upload_fail(upload, "%s %s failed: %s", what, ShortportName(port), reason);
  line_failed = 1;
  return false;
}

// Sends one page until the loader confirms it; false after five sends.
// Each send is judged by its own reply only: whatever is still pending from
// an earlier one (a late answer, a byte the reader held back) is dropped
// before the frame goes out.
bool send_page(int port, const unsigned char *page, uint32_t offset, FileUpload *upload) {
  const int cpu = upload->cpu;
  unsigned char lrc = orv_LRC(page, kPageSize);
  for (int send = 0; send < kSends; ++send) {
    if (send > 0) {
      ++upload->resent;
      progress_update();
    }
    if (send > 0 && verbose) {
      progress_clear();
      fprintf(stderr, "Retry %d\n", send);
    }
    ClearInput(port);
    save_data = 0;
    if (orv_WritePage(port, page, offset, cpu) != 0) return port_failed(port, "write to", upload);
    mdelay(25);
    // On a terminal the progress line takes the place of the dots.
    if (verbose && !progress_showing()) fprintf(stderr, ".");
    int synced = orv_ReadSync(port, cpu);
    if (synced == kReadFailed) return port_failed(port, "read from", upload);
    if (!synced) {
      progress_clear();
      fprintf(stderr, "Warning: no sync received for addr %08x\n", static_cast<unsigned>(offset));
      continue;
    }
    int reply = orv_ReadByte(port, cpu);
    if (reply == kReadFailed) return port_failed(port, "read from", upload);
    if (reply == lrc) return true;
    progress_clear();
    if (reply < 0)
      fprintf(stderr, "Warning: no LRC received for addr %08x\n", static_cast<unsigned>(offset));
    else
      fprintf(stderr, "Warning: incorrect LRC for addr %08x - expected 0x%02x, received 0x%02x\n",
              static_cast<unsigned>(offset), lrc, reply);
  }
  progress_clear();
  fprintf(stderr, "Error: too many retries for addr %08x\n", static_cast<unsigned>(offset));
  upload_fail(upload, "too many retries for addr %08x", static_cast<unsigned>(offset));
  return false;
}

void report_too_large(const char *path, FileUpload *upload) {
  progress_clear();
  fprintf(stderr, "Error: %s is larger than %lu bytes - too large for the page loader\n", path,
          static_cast<unsigned long>(kMaxPagedFile));
  upload_fail(upload, "larger than %lu bytes", static_cast<unsigned long>(kMaxPagedFile));
}

// Sends the pages of an open file; true when every page was confirmed and
// the end-of-file frame went out.
bool send_pages(int port, FILE *file, const char *path, FileUpload *upload) {
  const int cpu = upload->cpu;
  ClearInput(port);
  if (orv_WriteSync(port, cpu) != 0) return port_failed(port, "write to", upload);
  for (uint32_t offset = 0;; offset += kPageSize) {
    unsigned char page[kPageSize] = {};
    size_t got = fread(page, 1, sizeof page, file);
    if (ferror(file)) {
      const char *reason = strerror(errno);
      progress_clear();
      fprintf(stderr, "Error: cannot read %s: %s\n", path, reason);
      upload_fail(upload, "cannot read: %s", reason);
      return false;
    }
    if (got == 0) break;
    if (offset >= kMaxPagedFile) {
      report_too_large(path, upload);
      return false;
    }
    signals_set_page(offset);
    if (!send_page(port, page, offset, upload)) return false;
    ++upload->pages;
    upload->bytes += got;
    progress_update();
  }
  if (orv_WriteEnd(port, cpu) != 0) return port_failed(port, "write to", upload);
  if (verbose && !progress_showing()) fprintf(stderr, "\n");
  return true;
}

}  // namespace

void orv_upload(int port, const char *name, int cpu) {
  FileUpload upload;
  upload_prepare(&upload, name, cpu);
  orv_upload_file(port, &upload);
}

int orv_upload_file(int port, FileUpload *upload) {
  upload_begin(upload);
  char path[kNameCapacity + 1];
  FILE *file = open_image(upload->name, path);
  if (!file) {
    upload_fail(upload, "unable to open file %s", path);
  } else if (line_failed) {
    upload_fail(upload, "not sent, the port failed");
  } else {
    struct stat info;
    bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    if (regular) upload->size = static_cast<int64_t>(info.st_size);
    if (regular && static_cast<uint64_t>(info.st_size) > kMaxPagedFile) {
      report_too_large(path, upload);
    } else {
      under_way("the upload of ", upload->name);
      progress_start(upload, path, diagnose == 0);
      if (!send_pages(port, file, path, upload)) upload_fail(upload, "not confirmed");
    }
    fclose(file);
  }
  upload_end(upload);
  progress_finish();
  if (!upload->ok) transfer_failed = 1;
  return upload->ok ? 1 : 0;
}

// ------------------------------------------------------------- load sequence

// The unit tests link everything above and bring their own main.
#ifndef KESTRIN_NO_MAIN

namespace {

void dump_settings() {
  fprintf(stderr, "baudrate = %d\n", baudrate);
  fprintf(stderr, "timeout = %d\n", timeout);
  fprintf(stderr, "sync timeout = %d\n", synctime);
  fprintf(stderr, "reset delay = %d\n", reset_delay);
  fprintf(stderr, "interfile delay = %d\n", interfile_delay);
}

const char *upload_word() { return file_count > 1 ? "first " : ""; }

// A device named by its path that is not there: a wrong name, or an adapter
// that is not plugged in. A table port that is missing keeps its own report.
bool path_port_missing(int port) {
  if (port < ComportCount()) return false;
  const char *path = ShortportName(port);
  if (access(path, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  fprintf(stderr, "Error: no such serial device: %s (kestrin --list shows the ports present)\n", path);
  return true;
}

// Without low latency an FTDI adapter's latency timer delays every reply by
// up to 16 ms; the trace says when the driver could not take it.
void note_low_latency(int port) {
  if (diagnose && !LowLatency(port)) fprintf(stderr, "Low latency is not available on %s\n", ShortportName(port));
}

const char kBusy[] = "busy: another program is using it";

// Ports the search could not open although they are there, for the report
// that no Propeller was found.
struct Unopened {
  int port;
  char why[80];
};

void report_unopened(const Unopened *list, int count) {
  if (count == 0) return;
  fprintf(stderr, "Ports that could not be opened:\n");
  for (int i = 0; i < count; ++i) fprintf(stderr, "  %s: %s\n", ShortportName(list[i].port), list[i].why);
}

// Tries the ports from the -a port on; the first that answers stays open.
int search_ports() {
  Unopened unopened[32];
  int unopened_count = 0;
  for (port = auto_port - 1; port < ComportCount(); ++port) {
    if (diagnose) fprintf(stderr, "Trying %s ... ", ShortportName(port));
    if (prop_open(port, baudrate, timeout, diagnose) != 0) {
      int err = errno;
      if (err == EBUSY && diagnose) fprintf(stderr, "%s, skipped\n", kBusy);
      if ((err == EBUSY || err == EACCES) && unopened_count < 32) {
        Unopened &entry = unopened[unopened_count++];
        entry.port = port;
        if (err == EBUSY)
          snprintf(entry.why, sizeof entry.why, "%s", kBusy);
        else
          describe_no_access(ShortportName(port), entry.why, sizeof entry.why);
      }
      continue;
    }
    if (diagnose) fprintf(stderr, "opened port\n");
    note_low_latency(port);
    if (xmm_only) {
      fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
      return 0;
    }
    int version = prop_connect(port);
    if (version > 0) {
      fprintf(stderr, "Found Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
              upload_word());
      return version;
    }
    prop_close(port);
  }
  fprintf(stderr, "No Propeller found on any port\n");
  report_unopened(unopened, unopened_count);
  return -1;
}

int open_fixed_port() {
  port -= 1;
  if (path_port_missing(port)) return -1;
  if (prop_open(port, baudrate, timeout, 1) != 0) {
    int err = errno;
    if (err == EBUSY) {
      fprintf(stderr, "Error: %s is %s\n", ShortportName(port), kBusy);
      return -1;
    }
    fprintf(stderr, "Error: Unable to initialize Propeller - check connections\n");
    if (err == EACCES) hint_no_access(ShortportName(port));
    return -1;
  }
  note_low_latency(port);
  if (xmm_only) {
    fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
    return 0;
  }
  int version = prop_connect(port);
  if (version <= 0) {
    fprintf(stderr, "No Propeller found on port %s\n", ShortportName(port));
    prop_close(port);
    return -1;
  }
  fprintf(stderr, "Using Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
          upload_word());
  return version;
}

// Opens the port for the first upload; the chip version (0 with -x), or -1.
int select_port() { return auto_port ? search_ports() : open_fixed_port(); }

void pause_between_files() {
  under_way("the pause before the next file", nullptr);
  if (wait) {
    fprintf(stderr, "\nWaiting before loading next file - press ENTER to proceed ...\n");
    int c;
    do c = getchar();
    while (c != '\n' && c != EOF);
  } else if (interfile_delay > 0) {
    mdelay(interfile_delay);
  }
}

// The summary of the follow-on files, in a run whose files each name their cpu.
void report_uploads(const FileUpload *uploads, int count) {
  if (cpu_per_file) print_upload_summary(uploads, count);
}

// A failed load does not start the terminal.
bool terminal_follows() { return terminal && !transfer_failed; }

// Sends the follow-on files; false when the second port cannot be opened.
// The port stays open for a terminal that follows.
bool upload_follow_on_files() {
  int first = xmm_only ? 0 : 1;
  if (first >= file_count) return true;
  FileUpload uploads[kMaxFiles];
  const int count = file_count - first;
  for (int i = 0; i < count; ++i) {
    int slot = first + i;
    upload_prepare(&uploads[i], file_name[slot], file_cpu[slot] ? file_cpu[slot] : cpu);
  }
  for (int i = 0; i < count; ++i) {
    int slot = first + i;
    pause_between_files();
    if (second_port < 0 && slot != 0)
      fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    // The first file always goes where port selection said it would.
    if (second_port >= 0 && second_port != port && slot > 0) {
      prop_close(port);
      port = second_port;
      bool missing = path_port_missing(port);
      if (missing || prop_open(port, baudrate, timeout, diagnose) != 0) {
        if (!missing && errno == EBUSY)
          fprintf(stderr, "Error: %s is %s\n", ShortportName(port), kBusy);
        else if (!missing)
          fprintf(stderr, "Error: cannot open second port\n");
        for (int rest = i; rest < count; ++rest) upload_fail(&uploads[rest], "not sent, cannot open second port");
        report_uploads(uploads, count);
        return false;
      }
      note_low_latency(port);
      fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    }
    if (verbose) fprintf(stderr, "Uploading Orvane binary file %s\n", file_name[slot]);
    orv_upload_file(port, &uploads[i]);
  }
  if (!terminal_follows()) prop_close(port);
  report_uploads(uploads, count);
  return true;
}

// Relays the chip's line over the descriptor of the load, then closes it.
// The run's status: the load's (0), the chip's exit code, or 1 for a lost port.
int run_terminal() {
  under_way("the terminal on ", ShortportName(port));
  int end = terminal_run(port, ShortportName(port), baudrate, terminal_baud, exit_code != 0);
  prop_close(port);
  return end == kTerminalEnded ? 0 : end;
}

// A standard stream that was closed at the start would be the number the
// port's open gets, and then messages would go out on the serial line.
void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) close(opened);
  }
}

}  // namespace

int main(int argc, char **argv) {
  fill_closed_standard_streams();
  // Every way out puts the ports back: the end of main and exit() through
  // atexit, the signals that end a run through their handler (the keyboard
  // of the terminal first, then the ports).
  signals_add_cleanup(RestoreComportsNow);
  signals_add_cleanup(terminal_restore_stdin);
  signals_install();
  atexit(CloseAllComports);

  int scan = decode_arguments(argc, argv);
  if (scan <= 0) {
    if (diagnose) fprintf(stderr, "%s exiting\n", program_name(argc, argv));
    return scan == 0 ? 0 : 1;
  }

  int stream_length = 0;
  if (!xmm_only) {
    stream_length = LoadPropellerFile(file_name[0]);
    if (stream_length == 0) return 1;
  }
  if (diagnose) dump_settings();

  int version = select_port();
  if (version < 0) return 1;
  if (!xmm_only) {
    if (version != 1) {
      fprintf(stderr, "Error: Unknown Propeller version\n");
      return 1;
    }
    under_way("the load of ", file_name[0]);
    if (fast)
      fast_upload(port, fast, loaded_image_size(), encodedBuffer, stream_length);
    else
      prop_upload(port, encodedBuffer, stream_length);
    if (verbose) fprintf(stderr, "Completed upload\n");
  }
  if (!upload_follow_on_files()) return 1;
  if (terminal_follows()) return run_terminal();
  return transfer_failed ? 1 : 0;
}
#endif
