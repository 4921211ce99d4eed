// The settings, written by the command-line scan (option_table.cpp) and
// read by every room, and the run's outcome that the rooms which transfer
// share. Uses nothing of the program's own.
#ifndef KESTRIN_SETTINGS_H
#define KESTRIN_SETTINGS_H

#include <cstdint>

// The line that resets the board (setting reset_line).
// kResetGpio: a line of a GPIO chip (gpio.h).
enum ResetLine : int32_t { kResetDtr = 0, kResetRts = 1, kResetNone = 2, kResetGpio = 3 };

// The ROM image and up to 64 follow-on files, when the command line holds
// --cpu; without it, three files in all.
const int kMaxFiles = 65;

// Settings, written only by the command-line scan (port also by port
// selection). In a namespace of their own, as `wait` would clash with wait().
namespace settings {
extern int32_t auto_port;
extern int32_t port;
extern int32_t second_port;
extern int32_t baudrate;
extern int32_t fast;           // --fast: the fast loader's rate; 0 without
extern int32_t timeout;
extern int32_t synctime;
extern int32_t reset_delay;
extern int32_t interfile_delay;
extern int32_t cpu;
extern int32_t eeprom;
extern int32_t wait;
extern int32_t xmm_only;
extern int32_t double_reset;
extern int32_t reset_line;
extern int32_t verbose;
extern int32_t diagnose;
extern int32_t file_count;
extern char *file_name[kMaxFiles];
extern int32_t file_cpu[kMaxFiles];  // the --cpu in force for each file; 0: the -c cpu
extern int32_t cpu_per_file;         // the command line holds --cpu
extern int32_t terminal;       // -T/--terminal: relay the chip's line after the load
extern int32_t terminal_baud;  // --terminal=BAUD; 0 keeps the load's speed
extern int32_t exit_code;      // --exit-code: FF 00 S from the chip ends the run with S
extern int32_t exit_after;     // --exit-after=MS: the terminal ends after MS ms without traffic; 0: never
extern int32_t quiet;          // -q: only errors and warnings are shown
extern int32_t identify;       // --identify: find the chip and name it, load nothing
extern int32_t json;           // --json: events on standard output (events.h)
extern int32_t retry;          // --retry=N: a failed board is tried up to N times more
extern char *log_dir;          // --log-dir=DIR: a log per board there; nullptr: none
// The EEPROM's own options, each done through kestrin's own loader.
extern char *read_eeprom_file;    // --read-eeprom=FILE; nullptr without
extern char *verify_eeprom_file;  // --verify-eeprom=FILE; nullptr without
extern char *eeprom_data_file;    // --eeprom-data=FILE@ADDR: FILE, nullptr without,
extern int32_t eeprom_data_address;  // and ADDR
extern int32_t eeprom_size;       // --eeprom-size: the part's bytes, 32768 or 65536
extern int32_t clock_hz;          // --clock=FREQ:MODE: FREQ, 0 without,
extern int32_t clock_mode;        // and MODE as a clkmode byte
}  // namespace settings

// Set by every transfer that failed (the ROM load, the fast load, a
// follow-on file), so the run cannot end as a success; read by the run.
extern int transfer_failed;

#endif
