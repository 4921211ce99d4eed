// The settings at their start values, and the run's shared outcome
// (settings.h). Uses nothing of the program's own.
#include "settings.h"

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
int32_t exit_after = 0;
int32_t quiet = 0;
int32_t identify = 0;
int32_t json = 0;
int32_t retry = 0;
char *log_dir = nullptr;
char *read_eeprom_file = nullptr;
char *verify_eeprom_file = nullptr;
char *eeprom_data_file = nullptr;
int32_t eeprom_data_address = 0;
int32_t eeprom_size = 32768;
int32_t clock_hz = 0;
int32_t clock_mode = 0;
}  // namespace settings

int transfer_failed = 0;
