// The command line: the options of option_table.def and what each does to
// the settings, the scan from left to right, and the usage text.
//
// The scan prints its confirmations, warnings and errors as it meets each
// argument. An error stops it (an unknown word, a missing value that
// stops, a value out of the range of any option but -b). A refused value
// (a speed out of its range, a value that is no number) is reported and the
// scan goes on, so that later mistakes of that kind show in the same run;
// the run then ends with status 1 before any file is read or any port is
// opened, even after help or the version.
#include "option_table.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "boards.h"
#include "devices.h"
#include "events.h"
#include "fast.h"
#include "gpio.h"
#include "printable.h"
#include "rs232.h"
#include "settings.h"

using namespace settings;

int files_ignored = 0;

namespace {

const char kVersion[] = KESTRIN_VERSION;  // from the build
const char kDefaultProgramName[] = "kestrin";
const char kPortVariable[] = "KESTRIN_PORT";

// The scan stops, but not for an error: help or version shown.
const int kStopped = -2;

void banner() { fprintf(stderr, "Orvane Kestrin %s\n", kVersion); }

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// ---- the scan's own state, afresh for each command line

const char *invoked_as = kDefaultProgramName;  // for the usage line
bool refused = false;          // a value was refused; the run ends after the scan
bool port_by_path = false;     // port holds a device path's number
bool port_given = false;       // -p or -a on the line: KESTRIN_PORT is not read
int32_t switched_cpu = 0;      // the cpu of the latest --cpu; 0 before the first
bool retry_given = false;      // --retry on the line

// ---- values

// A number on the command line is a whole decimal number: an optional
// sign, then digits, nothing else. A value that does not fit saturates at
// the 32-bit limits, so that it is out of range rather than wrapped.
bool parse_decimal(const char *text, int32_t *setting) {
  const char *p = text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (*p != '\0') return false;
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  *setting = static_cast<int32_t>(value);
  return true;
}

// Reads the value of option `as` into *setting; false after the error line
// for a value that is no number (the setting keeps its value).
bool take_number(const char *as, const char *value, int32_t *setting) {
  if (parse_decimal(value, setting)) return true;
  report_error(ErrorClass::usage, "Error: %s: '%s' is not a number\n", as, value);
  refused = true;
  return false;
}

// The command-line number (index + 1) of a device path; false after the
// error line.
bool path_port_number(const char *path, int32_t *number) {
  int index = PathPort(path);
  if (index < 0 && errno == EMFILE) {
    report_error(ErrorClass::port, "Error: cannot use the device path %s: one command line may name at most %d device paths\n",
            printable_device_text(path).c_str(), PathPortCount());
    return false;
  }
  if (index < 0) {
    report_error(ErrorClass::port, "Error: cannot use the device path %s: %s\n", printable_device_text(path).c_str(), strerror(errno));
    return false;
  }
  *number = index + 1;
  return true;
}

enum class PortValue { number, path, refused, failed };

// A USB adapter by its serial number ("usb:DN01ABCD"), as the device path
// it has now, so that messages name the device.
PortValue usb_serial_port_value(const char *serial, int32_t *number) {
  std::string error;
  std::string path = usb_serial_port("", serial, &error);
  if (path.empty()) {
    report_error(ErrorClass::port, "Error: %s\n", error.c_str());
    return PortValue::failed;
  }
  return path_port_number(path.c_str(), number) ? PortValue::path : PortValue::failed;
}

// A port: a number of the table, a device path (it has a '/'), an adapter's
// USB serial number, or the name of a device under /dev ("ttyACM0"). A
// value that starts like a number must be one.
PortValue port_value(const char *as, const char *value, int32_t *number) {
  const size_t usb = strlen(kUsbSerialPrefix);
  if (strncmp(value, kUsbSerialPrefix, usb) == 0) return usb_serial_port_value(value + usb, number);
  if (strchr(value, '/')) return path_port_number(value, number) ? PortValue::path : PortValue::failed;
  unsigned char first = static_cast<unsigned char>(value[0]);
  if (first == '\0' || first == '+' || first == '-' || isdigit(first))
    return take_number(as, value, number) ? PortValue::number : PortValue::refused;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "/dev/%s", value) >= static_cast<int>(sizeof path)) {
    report_error(ErrorClass::port, "Error: cannot use the device path /dev/%s: %s\n", printable_device_text(value).c_str(),
            strerror(ENAMETOOLONG));
    return PortValue::failed;
  }
  return path_port_number(path, number) ? PortValue::path : PortValue::failed;
}

// A cpu number for -c and --cpu.
bool cpu_in_range(int32_t value) {
  if (in_range(value, 1, 255)) return true;
  report_error(ErrorClass::usage, "Error: cpu must be in the range 1 to %d\n", 255);
  return false;
}

// ---- actions

int help_option(const char *, const char *as) {
  // --help goes where a pager or grep reads it; -h keeps its stream.
  help(as[1] == '-' ? stdout : stderr, invoked_as);
  return kStopped;
}

int version_option(const char *, const char *) {
  printf("Orvane Kestrin %s\n", kVersion);
  return kStopped;
}

// The ports present, from what Linux publishes: opening one would reset
// the board behind it. Then the GPIO chips, for a reset line on one.
int list_option(const char *, const char *) {
  int serial_devices = list_serial_devices("", stdout);
  list_gpio_chips(stdout);
  if (serial_devices > 0) return kStopped;
  report_error(ErrorClass::port, "No serial device present\n");
  return -1;
}

int auto_port_option(const char *value, const char *as) {
  int32_t number = auto_port;
  if (!take_number(as, value, &number)) return 0;
  port_given = true;
  if (port != 0) {
    fprintf(stderr, "Option -p overrides -a (-a ignored)\n");
    return 0;
  }
  auto_port = number;
  if (!in_range(auto_port, 1, ComportCount())) {
    report_error(ErrorClass::usage, "Error: auto port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  if (verbose) fprintf(stderr, "auto mode will start at port %s\n", ShortportName(auto_port - 1));
  return 0;
}

int baudrate_option(const char *value, const char *as) {
  if (!take_number(as, value, &baudrate)) return 0;
  if (!in_range(baudrate, 19200, 230400)) {
    report_error(ErrorClass::usage, "Error: baudrate must be in the range %d to %d\n", 19200, 230400);
    refused = true;
  } else if (verbose) {
    fprintf(stderr, "using baudrate %d\n", baudrate);
  }
  return 0;
}

int cpu_option(const char *value, const char *as) {
  if (!take_number(as, value, &cpu)) return 0;
  if (!cpu_in_range(cpu)) return -1;
  if (verbose) fprintf(stderr, "loading cpu %d\n", cpu);
  return 0;
}

// A delay or timeout: a missing value leaves the setting as it was, and
// that value is checked as usual.
int delay_option(const char *value, const char *as, int32_t *setting, int32_t low, const char *what,
                 const char *confirmation) {
  if (value && !take_number(as, value, setting)) return 0;
  if (!in_range(*setting, low, 10000)) {
    report_error(ErrorClass::usage, "Error: %s must be in the range %d to %d\n", what, low, 10000);
    return -1;
  }
  if (verbose) fprintf(stderr, confirmation, *setting);
  return 0;
}

int interfile_delay_option(const char *value, const char *as) {
  return delay_option(value, as, &interfile_delay, 0, "interfile delay",
                      "using interfile delay %d\n");
}

int sync_timeout_option(const char *value, const char *as) {
  return delay_option(value, as, &synctime, 0, "sync timeout",
                      "using sync timeout %d\n");
}

int reset_delay_option(const char *value, const char *as) {
  return delay_option(value, as, &reset_delay, 0, "reset delay",
                      "using reset_delay %d\n");
}

int read_timeout_option(const char *value, const char *as) {
  return delay_option(value, as, &timeout, 1, "timeout",
                      "using timeout %d\n");
}

int port_option(const char *value, const char *as) {
  if (value) {
    int32_t number = port;
    PortValue kind = port_value(as, value, &number);
    if (kind == PortValue::failed) return -1;
    if (kind == PortValue::refused) return 0;
    port = number;
    port_by_path = kind == PortValue::path;
  }
  // A missing value keeps the port given before, if any.
  if (!port_by_path && !in_range(port, 1, ComportCount())) {
    report_error(ErrorClass::usage, "Error: port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  port_given = true;
  if (auto_port > 1 && verbose) fprintf(stderr, "Option -p overrides -a\n");
  auto_port = 0;
  if (verbose) fprintf(stderr, "using port %s\n", ShortportName(port - 1));
  return 0;
}

int second_port_option(const char *value, const char *as) {
  int32_t number = 0;
  PortValue kind = port_value(as, value, &number);
  if (kind == PortValue::failed) return -1;
  if (kind == PortValue::refused) return 0;
  if (kind == PortValue::number && !in_range(number, 1, ComportCount())) {
    report_error(ErrorClass::usage, "Error: second port must be between 1 and %d\n", ComportCount());
    return -1;
  }
  second_port = number - 1;
  if (verbose) fprintf(stderr, "using %s as second port\n", ShortportName(second_port));
  return 0;
}

int diagnose_option(const char *, const char *) {
  ++diagnose;
  verbose = 1;
  if (diagnose == 1) banner();
  fprintf(stderr, "diagnostic level %d\n", diagnose);
  return 0;
}

int eeprom_option(const char *, const char *) {
  eeprom = 1;
  if (verbose) fprintf(stderr, "eeprom mode\n");
  return 0;
}

int quiet_option(const char *, const char *) {
  quiet = 1;
  return 0;
}

int verbose_option(const char *, const char *) {
  verbose = 1;
  if (diagnose == 0) banner();
  fprintf(stderr, "verbose mode\n");
  return 0;
}

int wait_option(const char *, const char *) {
  wait = 1;
  if (verbose) fprintf(stderr, "wait mode enabled\n");
  return 0;
}

int xmm_option(const char *, const char *) {
  xmm_only = 1;
  if (!quiet) fprintf(stderr, "xmm only mode (boot loader already loaded)\n");
  return 0;
}

int double_reset_option(const char *, const char *) {
  double_reset = 1;
  if (verbose) fprintf(stderr, "double reset enabled\n");
  return 0;
}

int identify_option(const char *, const char *) {
  identify = 1;
  return 0;
}

const char *const reset_line_names[] = {"dtr", "rts", "none"};  // by ResetLine

int reset_option(const char *value, const char *) {
  for (int32_t line = kResetDtr; line <= kResetNone; ++line) {
    if (strcasecmp(value, reset_line_names[line]) != 0) continue;
    reset_line = line;
    if (verbose) fprintf(stderr, "using reset line %s\n", reset_line_names[line]);
    return 0;
  }
  if (is_gpio_reset(value)) {
    if (!gpio_reset_parse(value)) return -1;
    reset_line = kResetGpio;
    if (verbose) fprintf(stderr, "using reset line %s\n", value);
    return 0;
  }
  report_error(ErrorClass::usage, "Error: reset line must be dtr, rts, none or gpio:[CHIP:]LINE[:inverted]\n");
  return -1;
}

// --cpu=N among the file names: the follow-on files after it go to cpu N.
// A file sent to the wrong processor is worse than a refused command line.
int cpu_switch_option(const char *value, const char *as) {
  int32_t number = 0;
  if (!take_number(as, value, &number)) return 0;
  if (!cpu_in_range(number)) return -1;
  switched_cpu = number;
  cpu_per_file = 1;
  if (verbose) fprintf(stderr, "files that follow go to cpu %d\n", switched_cpu);
  return 0;
}

void confirm_terminal() {
  if (!verbose) return;
  if (terminal_baud > 0)
    fprintf(stderr, "terminal mode at %d bit/s\n", terminal_baud);
  else
    fprintf(stderr, "terminal mode\n");
}

int terminal_flag_option(const char *, const char *) {
  terminal = 1;
  confirm_terminal();
  return 0;
}

int terminal_option(const char *value, const char *) {
  terminal = 1;
  if (value) {
    char *end = nullptr;
    errno = 0;
    long rate = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || rate <= 0 || rate > INT32_MAX ||
        !IsComportSpeed(static_cast<int>(rate))) {
      report_error(ErrorClass::usage, "Error: terminal baudrate %s is not a speed of the serial port\n", *value ? value : "(an empty value)");
      return -1;
    }
    terminal_baud = static_cast<int32_t>(rate);
  }
  confirm_terminal();
  return 0;
}

int fast_option(const char *value, const char *) {
  fast = kFastDefaultRate;
  if (value) {
    char *end = nullptr;
    errno = 0;
    long rate = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || rate <= 0 || rate > INT32_MAX ||
        !fast_rate_valid(static_cast<int>(rate))) {
      report_error(ErrorClass::usage,
              "Error: --fast takes 460800, 921600, 1000000, 1500000, 2000000 or 3000000 bit/s, not %s\n",
              *value ? value : "an empty value");
      return -1;
    }
    fast = static_cast<int32_t>(rate);
  }
  if (verbose) fprintf(stderr, "fast loader at %d bit/s\n", fast);
  return 0;
}

// The exit code and the idle limit come from the terminal, so either opens
// it: without one the run would end with the load's status, whatever the
// chip said.
int exit_code_option(const char *, const char *) {
  exit_code = 1;
  terminal = 1;
  if (verbose) fprintf(stderr, "exit code from the chip enabled\n");
  return 0;
}

const int32_t kMaxExitAfterMs = 86400000;  // a day

int exit_after_option(const char *value, const char *as) {
  if (!take_number(as, value, &exit_after)) return 0;
  if (!in_range(exit_after, 1, kMaxExitAfterMs)) {
    report_error(ErrorClass::usage, "Error: exit-after must be in the range 1 to %d\n", kMaxExitAfterMs);
    return -1;
  }
  terminal = 1;
  if (verbose) fprintf(stderr, "the terminal ends after %d ms without traffic\n", exit_after);
  return 0;
}

int boards_option(const char *value, const char *) { return boards_parse(value); }

int retry_option(const char *value, const char *as) {
  if (!take_number(as, value, &retry)) return 0;
  if (!in_range(retry, 0, 100)) {
    report_error(ErrorClass::usage, "Error: retry must be in the range 0 to %d\n", 100);
    return -1;
  }
  if (verbose) fprintf(stderr, "a failed board is tried up to %d times more\n", retry);
  retry_given = true;
  return 0;
}

int log_dir_option(const char *value, const char *) {
  if (!*value) {
    report_error(ErrorClass::usage, "Error: --log-dir needs a directory\n");
    return -1;
  }
  free(log_dir);
  log_dir = strdup(value);
  if (verbose) fprintf(stderr, "logs of the boards in %s\n", log_dir);
  return 0;
}

int json_option(const char *, const char *) {
  json = 1;
  return 0;
}

// Options that cannot go together: refused with a line that names both.
// The boards each need a port, a reset line and a terminal of their own;
// -T's output would be in the JSON stream. The EEPROM's own work goes to
// one board at a time: a read writes one file, and the boards' lines and
// summary count loads.
bool options_fit_together() {
  const bool boards = board_count() > 0;
  const struct {
    bool clash;
    const char *option, *other;
  } pairs[] = {
      {boards && terminal, "-T (--terminal)", "--boards"},
      {json && terminal, "-T (--terminal)", "--json"},
      {boards && port_given && auto_port == 0, "-p (--port)", "--boards"},
      {boards && port_given && auto_port != 0, "-a (--search-from)", "--boards"},
      {boards && second_port >= 0, "-s (--second-port)", "--boards"},
      {boards && wait, "-w (--wait)", "--boards"},
      {boards && identify, "--identify", "--boards"},
      {boards && reset_line == kResetGpio, "--reset=gpio", "--boards"},
      {boards && read_eeprom_file != nullptr, "--read-eeprom", "--boards"},
      {boards && verify_eeprom_file != nullptr, "--verify-eeprom", "--boards"},
      {boards && eeprom_data_file != nullptr, "--eeprom-data", "--boards"},
      {!boards && retry_given, "--retry", "without --boards"},
      {!boards && log_dir != nullptr, "--log-dir", "without --boards"},
  };
  for (const auto &pair : pairs) {
    if (!pair.clash) continue;
    if (strncmp(pair.other, "without ", 8) == 0)
      report_error(ErrorClass::usage, "Error: %s cannot be used %s\n", pair.option, pair.other);
    else
      report_error(ErrorClass::usage, "Error: %s cannot be used with %s\n", pair.option, pair.other);
    return false;
  }
  return true;
}

// ---- the EEPROM's options

// A file name for an option that names one file, given once.
int file_option(const char *value, const char *as, char **setting) {
  if (*setting) {
    report_error(ErrorClass::usage, "Error: %s is given twice\n", as);
    return -1;
  }
  if (!*value) {
    report_error(ErrorClass::usage, "Error: %s needs a file name\n", as);
    return -1;
  }
  *setting = strdup(value);
  return 0;
}

int read_eeprom_option(const char *value, const char *as) {
  if (file_option(value, as, &read_eeprom_file) < 0) return -1;
  if (verbose) fprintf(stderr, "the EEPROM is read into %s\n", read_eeprom_file);
  return 0;
}

int verify_eeprom_option(const char *value, const char *as) {
  if (file_option(value, as, &verify_eeprom_file) < 0) return -1;
  if (verbose) fprintf(stderr, "the EEPROM is compared with %s\n", verify_eeprom_file);
  return 0;
}

// An EEPROM address: $8000, 0x8000 or 32768. False for anything else.
bool parse_address(const char *text, int32_t *address) {
  int base = 10;
  if (text[0] == '$') {
    base = 16;
    ++text;
  } else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!isxdigit(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, base);
  if (*end != '\0' || errno != 0 || value > 0xFFFFFFul) return false;
  *address = static_cast<int32_t>(value);
  return true;
}

const int32_t kBootImageBytes = 32768;

int eeprom_data_option(const char *value, const char *as) {
  const char *at = strrchr(value, '@');
  if (!at || at == value) {
    report_error(ErrorClass::usage, "Error: %s takes FILE@ADDR, such as table.bin@0x8000\n", as);
    return -1;
  }
  int32_t address = 0;
  if (!parse_address(at + 1, &address)) {
    report_error(ErrorClass::usage, "Error: %s: '%s' is not an address (such as 0x8000, $8000 or 32768)\n", as, at + 1);
    return -1;
  }
  if (address < kBootImageBytes) {
    report_error(ErrorClass::usage,
            "Error: %s writes at $8000 or above, not at $%04X: the EEPROM's first 32 KB are the boot image's\n",
            as, static_cast<unsigned>(address));
    return -1;
  }
  if (eeprom_data_file) {
    report_error(ErrorClass::usage, "Error: %s is given twice\n", as);
    return -1;
  }
  eeprom_data_file = strndup(value, static_cast<size_t>(at - value));
  eeprom_data_address = address;
  if (verbose) fprintf(stderr, "%s goes into the EEPROM at $%04X\n", eeprom_data_file, static_cast<unsigned>(address));
  return 0;
}

int eeprom_size_option(const char *value, const char *as) {
  if (strcasecmp(value, "32K") == 0 || strcmp(value, "32768") == 0) {
    eeprom_size = 32768;
  } else if (strcasecmp(value, "64K") == 0 || strcmp(value, "65536") == 0) {
    eeprom_size = 65536;
  } else {
    report_error(ErrorClass::usage, "Error: %s takes 32K or 64K, not %s\n", as, *value ? value : "an empty value");
    return -1;
  }
  if (verbose) fprintf(stderr, "an EEPROM of %d KB\n", eeprom_size / 1024);
  return 0;
}

const int32_t kClockMinHz = 4000000;
const int32_t kClockMaxHz = 120000000;

int clock_option(const char *value, const char *as) {
  const char *colon = strchr(value, ':');
  if (!colon || colon == value || !colon[1]) {
    report_error(ErrorClass::usage, "Error: %s takes FREQ:MODE, such as 80000000:xtal1+pll16x\n", as);
    return -1;
  }
  const std::string frequency(value, static_cast<size_t>(colon - value));
  int32_t hz = 0;
  if (!take_number(as, frequency.c_str(), &hz)) return 0;
  if (!in_range(hz, kClockMinHz, kClockMaxHz)) {
    report_error(ErrorClass::usage, "Error: %s: the frequency must be in the range %d to %d Hz\n", as, kClockMinHz, kClockMaxHz);
    return -1;
  }
  const int mode = fast_clock_mode(colon + 1);
  if (mode < 0) {
    report_error(ErrorClass::usage,
                 "Error: %s: '%s' is not a crystal's clock mode: xinput, xtal1, xtal2 or xtal3, alone or with +pll1x, +pll2x, +pll4x, +pll8x or +pll16x\n",
                 as, colon + 1);
    return -1;
  }
  clock_hz = hz;
  clock_mode = mode;
  if (verbose) fprintf(stderr, "kestrin's own loader at %d Hz, clock mode $%02X\n", clock_hz, clock_mode);
  return 0;
}

// What the EEPROM's options ask for cannot be done together with the rest
// of the line. True after the error.
bool eeprom_options_conflict() {
  const char *reading = read_eeprom_file ? "--read-eeprom" : verify_eeprom_file ? "--verify-eeprom" : nullptr;
  const bool sessions = reading || eeprom_data_file;
  if (reading && (file_count > 0 || eeprom)) {
    report_error(ErrorClass::usage, "Error: %s loads nothing and writes nothing; leave out the file names and -e\n", reading);
    return true;
  }
  if (reading && eeprom_data_file) {
    report_error(ErrorClass::usage, "Error: %s and --eeprom-data go in runs of their own\n", reading);
    return true;
  }
  if (reading && terminal) {
    report_error(ErrorClass::usage, "Error: the terminal follows a load, and %s loads nothing\n", reading);
    return true;
  }
  if (eeprom_data_file && file_count > 1) {
    report_error(ErrorClass::usage, "Error: --eeprom-data restarts the board after the load; follow-on files cannot go with it\n");
    return true;
  }
  if (sessions && xmm_only) {
    report_error(ErrorClass::usage, "Error: %s needs the ROM boot loader, which -x leaves out\n", reading ? reading : "--eeprom-data");
    return true;
  }
  if (eeprom_data_file && eeprom_size < 65536) {
    report_error(ErrorClass::usage,
                 "Error: --eeprom-data needs a 64 KB EEPROM (--eeprom-size=64K): in a 32 KB one, $8000 and up are the boot image\n");
    return true;
  }
  if (clock_hz && !sessions && !fast) {
    report_error(ErrorClass::usage, "Error: --clock is the clock of kestrin's own loader: give it with --fast or an EEPROM option\n");
    return true;
  }
  if (sessions && fast && !clock_hz && file_count == 0) {
    report_error(ErrorClass::usage, "Error: %s runs on the RC clock at 230400 bit/s; a --fast rate needs --clock\n",
            reading ? reading : "--eeprom-data");
    return true;
  }
  return false;
}

// -T9600 and -T=9600 read like a speed for the terminal, which only
// --terminal takes. True after the error.
bool terminal_letter_with_speed(const char *arg) {
  if (strncmp(arg, "-T", 2) != 0) return false;
  const char *speed = arg[2] == '=' ? arg + 3 : arg + 2;
  if (*speed == '\0' || strspn(speed, "0123456789") != strlen(speed)) return false;
  report_error(ErrorClass::usage, "Error: -T takes no speed; use --terminal=%s\n", speed);
  return true;
}

// --identify loads nothing: a line that names what to load, or what to do
// after a load, asks for something else. True after the error.
bool identify_with_load() {
  const bool eeprom_work = read_eeprom_file || verify_eeprom_file || eeprom_data_file || clock_hz;
  if (!identify || (file_count == 0 && !eeprom && !terminal && !eeprom_work)) return false;
  report_error(ErrorClass::usage, "Error: --identify loads nothing; leave out the file names and load options\n");
  return true;
}

// ---- files

// How many files the command line may name. --cpu raises the limit to 64
// follow-on files wherever it stands, so the line is looked through first,
// skipping option values the way the scan takes them. -q counts from the
// start too, so that nothing the scan meets before it is shown.
int file_capacity(int argc, char **argv) {
  bool cpus = false, xmm = false;
  for (int at = 1; at < argc; ++at) {
    if (strcmp(argv[at], "--") == 0) break;
    int taken = 1;
    for (const Option *option : options_for(program_options, program_option_count, argc, argv, at, &taken)) {
      if (option->act == cpu_switch_option) cpus = true;
      if (option->act == xmm_option) xmm = true;
      if (option->act == quiet_option) quiet = 1;
      // A command line refused before its --json still reports as JSON.
      if (option->act == json_option) json = 1;
    }
    at += taken - 1;
  }
  if (!cpus) return 3;
  return xmm ? kMaxFiles - 1 : kMaxFiles;
}

void keep_file(const char *arg, int capacity) {
  if (file_count >= capacity) {
    report_error(ErrorClass::usage, "\ntoo many files specified - file %s will be ignored\n", arg);
    files_ignored = 1;
    return;
  }
  file_cpu[file_count] = switched_cpu;
  file_name[file_count++] = strdup(arg);
}

// Without -p or -a on the line, KESTRIN_PORT names the port, in any form
// that -p takes.
void port_from_environment() {
  const char *value = getenv(kPortVariable);
  if (port_given || !value || !*value) return;
  int32_t number = 0;
  PortValue kind = port_value(kPortVariable, value, &number);
  if (kind == PortValue::number && !in_range(number, 1, ComportCount())) {
    report_error(ErrorClass::usage, "Error: %s: port must be between 1 and %d\n", kPortVariable, ComportCount());
    kind = PortValue::refused;
  }
  if (kind != PortValue::number && kind != PortValue::path) {
    refused = true;
    return;
  }
  port = number;
  auto_port = 0;
  if (verbose) fprintf(stderr, "using port %s (%s)\n", ShortportName(port - 1), kPortVariable);
}

}  // namespace

#define OPTION(letters, name, value, metavar, stops, completes, help, long_help, act) \
  {letters, name, OptionValue::value, metavar, stops, help, long_help, act, 0},
#define NEWER_OPTION(shortest, letters, name, value, metavar, stops, completes, help, long_help, act) \
  {letters, name, OptionValue::value, metavar, stops, help, long_help, act, shortest},
const Option program_options[] = {
#include "option_table.def"
};
#undef OPTION
#undef NEWER_OPTION
const size_t program_option_count = sizeof program_options / sizeof program_options[0];

const char *program_name(int argc, char **argv) {
  if (argc > 0 && argv[0] && argv[0][0]) return argv[0];
  return kDefaultProgramName;
}

void help(FILE *out, const char *prog) {
  fprintf(out, "usage: %s [options] propeller_file [orvane_file ...]\n\n", prog);
  print_letter_options(out, program_options, program_option_count);
  print_long_options(out, program_options, program_option_count);
  fprintf(out, "          --                   end of options: all later arguments are files\n");
  fprintf(out, "\nport is a number (-v shows them), a device path such as /dev/ttyACM0,\n");
  fprintf(out, "or a device name such as ttyACM0. Without -p or -a, the environment\n");
  fprintf(out, "variable %s names the port.\n", kPortVariable);
  fprintf(out, "\non a terminal (stderr), each transfer shows a progress line, not the dots of -v\n");
  fprintf(out, "\na board of several processors in one run: the loader first, then each cpu's files\n");
  fprintf(out, "          kestrin -p 17 loader.binary --cpu 2 a.bin --cpu 3 b.bin c.bin\n");
  fprintf(out, "\nseveral boards at once, each on its own port; a line for each, then the summary\n");
  fprintf(out, "          kestrin --boards=all --log-dir=logs -e prog.binary\n");
  if (!verbose) return;
  fprintf(out, "\nport can be:\n");
  for (int i = 0; i < ComportCount(); ++i)
    fprintf(out, "          %s%d = %s\n", i < 9 ? " " : "", i + 1, ShortportName(i));
}

int decode_arguments(int argc, char **argv) {
  // The scan's own state starts afresh, so that a command line means the
  // same whatever was scanned before it (a harness scans many).
  switched_cpu = 0;
  refused = port_by_path = port_given = retry_given = false;
  files_ignored = 0;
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
      int action = terminal_letter_with_speed(arg)
                       ? -1
                       : decode_option(program_options, program_option_count, argc, argv, &at);
      stopped = action == kStopped;
      if (action < 0) result = -1;
    } else {
      keep_file(arg, capacity);
      result = 1;
    }
  }
  // Help or the version was shown, but a refused value still fails the run.
  if (result < 0) return stopped && !refused ? 0 : -1;
  if (diagnose) fprintf(stderr, "executable name = %s\n", program_name(argc, argv));
  if (identify_with_load() || eeprom_options_conflict()) return -1;
  if (file_count == 0 && !identify && !read_eeprom_file && !verify_eeprom_file && !eeprom_data_file) {
    if (!verbose) banner();
    help(stderr, program_name(argc, argv));
    return -1;
  }
  if (!options_fit_together()) return -1;
  // The boards name their ports themselves.
  if (!refused && board_count() == 0) port_from_environment();
  return refused ? -1 : 1;
}
