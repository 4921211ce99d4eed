// The command-line scan, fed arbitrary argument lists: short options with
// glued or separate values, letters typed together, long options with "="
// or a separate value, "--", and --cpu among the file names.
//
// Whatever the line, the scan ends with a known result; a line it accepts
// leaves settings that the load can use: files that are arguments of the
// line, in its order and within the limit, a port that names a device, and
// values within their ranges. No letter of an accepted line is dropped, the
// exit code and the idle limit come with a terminal, and --identify comes
// with nothing to load; the EEPROM's options come only with what they can
// go with.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "option_table.h"
#include "rs232.h"
#include "settings.h"
#include "support.h"

namespace {

const size_t kMaxArguments = 80;

std::vector<std::string> arguments_of(const uint8_t *data, size_t size) {
  std::vector<std::string> args{"kestrin"};
  std::string arg;
  for (size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
    if (data[i] != 0) {
      arg += static_cast<char>(data[i]);
      continue;
    }
    args.push_back(arg);
    arg.clear();
  }
  if (args.size() < kMaxArguments) args.push_back(arg);
  return args;
}

// -l and --list (or a prefix of it: "list" is the only long name that
// begins with an l) read the machine's own device tree: slow, and not the
// scan.
bool lists_devices(const std::vector<std::string> &args) {
  for (const std::string &arg : args)
    if (arg.compare(0, 2, "-l") == 0 || arg.compare(0, 3, "--l") == 0) return true;
  return false;
}

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

void check_accepted(const std::vector<std::string> &args) {
  using namespace settings;
  const bool eeprom_work = read_eeprom_file || verify_eeprom_file || eeprom_data_file;
  FUZZ_CHECK((file_count >= 1 || identify || eeprom_work) && file_count <= kMaxFiles);
  bool cpus = false;
  // "cpu" is the only long name that begins with a c.
  for (const std::string &arg : args) cpus = cpus || arg.compare(0, 3, "--c") == 0;
  if (!cpus) FUZZ_CHECK(file_count <= 3);
  // The files are arguments, in the line's order.
  size_t at = 1;
  for (int i = 0; i < file_count; ++i) {
    FUZZ_CHECK(file_name[i] != nullptr);
    while (at < args.size() && args[at] != file_name[i]) ++at;
    FUZZ_CHECK(at < args.size());
    ++at;
    FUZZ_CHECK(in_range(file_cpu[i], 0, 255));
  }
  FUZZ_CHECK(in_range(cpu, 1, 255));
  FUZZ_CHECK(in_range(baudrate, 19200, 230400));
  FUZZ_CHECK(exit_after >= 0);
  FUZZ_CHECK(in_range(timeout, 1, 10000));
  FUZZ_CHECK(in_range(synctime, 0, 10000));
  FUZZ_CHECK(in_range(reset_delay, 0, 10000));
  FUZZ_CHECK(in_range(interfile_delay, 0, 10000));
  FUZZ_CHECK(in_range(reset_line, kResetDtr, kResetGpio));
  if (auto_port == 0) FUZZ_CHECK(port >= 1 && ShortportName(port - 1) != nullptr);
  else FUZZ_CHECK(in_range(auto_port, 1, ComportCount()));
  if (second_port != -1) FUZZ_CHECK(second_port >= 0 && ShortportName(second_port) != nullptr);
  if (terminal_baud != 0) FUZZ_CHECK(terminal && IsComportSpeed(terminal_baud));
  if (exit_code || exit_after > 0) FUZZ_CHECK(terminal);
  if (identify) FUZZ_CHECK(file_count == 0 && !eeprom && !terminal);
  // The EEPROM's own work: a read or a verify loads nothing, data goes
  // above the boot image of a 64 KB part, the clock is a crystal's.
  if (read_eeprom_file || verify_eeprom_file)
    FUZZ_CHECK(file_count == 0 && !eeprom && !terminal && !xmm_only && !eeprom_data_file);
  if (eeprom_data_file) FUZZ_CHECK(eeprom_size == 65536 && in_range(eeprom_data_address, 0x8000, 0xFFFFFF));
  FUZZ_CHECK(eeprom_size == 32768 || eeprom_size == 65536);
  if (clock_hz) FUZZ_CHECK((clock_mode & 0x20) && (clock_mode & 0x07) >= 2);
}

// Whether a word is a dash and letters of options without a value only:
// in an accepted line the scan read such a word as options (as the value
// of an option it would have been refused: no number, port or line).
bool letters_without_values(const std::string &arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("?dehlqTvwxz", 1) == std::string::npos;
}

// Every letter of such a word took effect, as when typed alone. A word
// that spells its first letter's long name ("-verbose") is that letter.
void check_no_letter_dropped(const std::vector<std::string> &args) {
  using namespace settings;
  int debug_letters = 0;
  for (size_t at = 1; at < args.size() && args[at] != "--"; ++at) {
    std::string word = args[at];
    if (word == "-verbose" || word == "-debug" || word == "-eeprom" || word == "-quiet" || word == "-wait")
      word.resize(2);
    else if (!letters_without_values(word))
      continue;
    for (char letter : word.substr(1)) {
      switch (letter) {
        case 'd': ++debug_letters; FUZZ_CHECK(verbose); break;
        case 'e': FUZZ_CHECK(eeprom); break;
        case 'q': FUZZ_CHECK(quiet); break;
        case 'T': FUZZ_CHECK(terminal); break;
        case 'v': FUZZ_CHECK(verbose); break;
        case 'w': FUZZ_CHECK(wait); break;
        case 'x': FUZZ_CHECK(xmm_only); break;
        case 'z': FUZZ_CHECK(double_reset); break;
        default: FUZZ_CHECK(false);  // -h, -? and -l end the scan: no accepted line has them
      }
    }
  }
  FUZZ_CHECK(diagnose >= debug_letters);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args = arguments_of(data, size);
  if (lists_devices(args)) return 0;
  fake::reset();
  fuzz::restore_start_settings();
  // The scan may keep pointers into argv, as it may in main.
  std::vector<std::vector<char>> text;
  std::vector<char *> argv;
  for (const std::string &arg : args) text.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
  for (std::vector<char> &arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int result = decode_arguments(static_cast<int>(args.size()), argv.data());
  FUZZ_CHECK(result == -1 || result == 0 || result == 1);
  if (result == 1) {
    check_accepted(args);
    check_no_letter_dropped(args);
  }
  for (int i = 0; i < settings::file_count; ++i) free(settings::file_name[i]);
  settings::file_count = 0;
  for (char **file : {&settings::read_eeprom_file, &settings::verify_eeprom_file, &settings::eeprom_data_file}) {
    free(*file);
    *file = nullptr;
  }
  return 0;
}
