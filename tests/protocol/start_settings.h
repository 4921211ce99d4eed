// Puts every setting of the program back to its start value, so each test
// begins like a fresh run.
#pragma once

#include "boards.h"
#include "pages.h"
#include "settings.h"

// Tests set the program's settings by their plain names; `wait` alone needs
// its namespace, beside wait() from <sys/wait.h>.
using namespace settings;

inline void restore_start_settings() {
  auto_port = 1;
  port = 0;
  second_port = -1;
  baudrate = 115200;
  timeout = 250;
  synctime = 100;
  reset_delay = 0;
  interfile_delay = 1000;
  cpu = 1;
  eeprom = 0;
  settings::wait = 0;
  xmm_only = 0;
  double_reset = 0;
  reset_line = kResetDtr;
  verbose = 0;
  diagnose = 0;
  file_count = 0;
  for (int i = 0; i < kMaxFiles; ++i) {
    file_name[i] = nullptr;
    file_cpu[i] = 0;
  }
  cpu_per_file = 0;
  terminal = 0;
  terminal_baud = 0;
  exit_code = 0;
  exit_after = 0;
  quiet = 0;
  identify = 0;
  json = 0;
  retry = 0;
  log_dir = nullptr;
  boards_forget();
  read_eeprom_file = nullptr;
  verify_eeprom_file = nullptr;
  eeprom_data_file = nullptr;
  eeprom_data_address = 0;
  eeprom_size = 32768;
  clock_hz = 0;
  clock_mode = 0;
  save_data = 0;
  transfer_failed = 0;
  line_failed = 0;
}
