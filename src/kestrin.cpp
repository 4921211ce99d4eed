// kestrin: Propeller 1 loader.
//
// The run: read the command line, read and encode the first image, find the
// chip (DTR reset and ROM handshake), send the image to the ROM boot loader
// and await its replies, then send any further files page by page to the
// second-stage loader that the image started.
//
// The main module: the port search and the run. It calls the rooms (the
// settings, the first file, the ROM client, --fast, the page client) and
// the serial module; no room calls it.
#include "kestrin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
#include "boards.h"
#include "delay.h"
#include "eeprom.h"
#include "events.h"
#include "fast.h"
#include "gpio.h"
#include "image.h"
#include "option_table.h"
#include "pages.h"
#include "progress.h"
#include "rom.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"
#include "terminal.h"
#include "uploads.h"

using namespace settings;

// ------------------------------------------------------------------- ports

int prop_open(int port, int baudrate, int timeout_ms, int report) {
  if (OpenComport(port, baudrate, timeout_ms, report) != 0) return 1;
  // The open raises RTS too; a board reset through it must not stay in reset.
  if (reset_line == kResetRts) ClrRTS(port);
  return 0;
}

void prop_close(int port) { CloseComport(port); }

// ------------------------------------------------------------- load sequence

// The unit tests link the rooms and the ports above and bring their own main.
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
  if (access(ComportName(port), F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  report_error(ErrorClass::port, "Error: no such serial device: %s (kestrin --list shows the ports present)\n", ShortportName(port));
  return true;
}

// Without low latency an FTDI adapter's latency timer delays every reply by
// up to 16 ms; the trace says when the driver could not take it.
void note_low_latency(int port) {
  if (diagnose && !LowLatency(port)) fprintf(stderr, "Low latency is not available on %s\n", ShortportName(port));
}

const char kBusy[] = "busy: another program is using it";

// Whether the wiring can be why a port did not open: not when the name
// leads to no device, to one that is no serial device (/dev/null), or to
// one this user may not open, nor when the port takes no such speed.
bool connection_may_be_at_fault(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENOTTY:
    case EACCES:
    case EPERM:
    case EINVAL:
      return false;
    default:
      return true;
  }
}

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
          describe_no_access(ComportName(port), entry.why, sizeof entry.why);
      }
      continue;
    }
    if (diagnose) fprintf(stderr, "opened port\n");
    note_low_latency(port);
    if (xmm_only) {
      events_device(ComportName(port));
      if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
      return 0;
    }
    int version = prop_connect(port);
    if (version == kResetFailed) {
      prop_close(port);
      return -1;
    }
    if (version > 0) {
      events_device(ComportName(port));
      if (!quiet && !identify && !eeprom_work_alone())
        fprintf(stderr, "Found Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
                upload_word());
      return version;
    }
    prop_close(port);
  }
  report_error(ErrorClass::not_found, "No Propeller found on any port\n");
  report_unopened(unopened, unopened_count);
  return -1;
}

int open_fixed_port() {
  port -= 1;
  events_device(ComportName(port));
  if (path_port_missing(port)) return -1;
  if (prop_open(port, baudrate, timeout, 1) != 0) {
    int err = errno;
    if (err == EBUSY) {
      report_error(ErrorClass::busy, "Error: %s is busy: another program is using it\n", ShortportName(port));
      return -1;
    }
    report_error(err == EACCES ? ErrorClass::permission : ErrorClass::port, "Error: Unable to initialize Propeller%s\n",
            connection_may_be_at_fault(err) ? " - check connections" : "");
    if (err == EACCES) hint_no_access(ComportName(port));
    return -1;
  }
  note_low_latency(port);
  if (xmm_only) {
    if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
    return 0;
  }
  int version = prop_reconnect(port);
  if (version == kResetFailed) {
    prop_close(port);
    return -1;
  }
  if (version <= 0) {
    report_error(ErrorClass::not_found, "No Propeller found on port %s\n", ShortportName(port));
    prop_close(port);
    return -1;
  }
  if (!quiet && !identify && !eeprom_work_alone())
    fprintf(stderr, "Using Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
            upload_word());
  return version;
}

// Opens the port for the first upload; the chip version (0 with -x), or -1.
int select_port() { return auto_port ? search_ports() : open_fixed_port(); }

void pause_between_files() {
  announce("the pause before the next file", nullptr);
  if (wait) {
    fprintf(stderr, "\nWaiting before loading next file - press ENTER to proceed ...\n");
    // Byte by byte from the descriptor: stdio would buffer what follows the
    // ENTER, and the terminal after the load would never send it.
    char c;
    ssize_t n;
    do n = read(STDIN_FILENO, &c, 1);
    while ((n == 1 && c != '\n') || (n < 0 && errno == EINTR));
  } else if (interfile_delay > 0) {
    mdelay(interfile_delay);
  }
}

// The summary of the follow-on files, in a run whose files each name their cpu.
// Quiet, it is shown only when a file failed.
void report_uploads(const FileUpload *uploads, int count) {
  bool failed = false;
  for (int i = 0; i < count; ++i) failed = failed || !uploads[i].ok;
  if (cpu_per_file && (!quiet || failed)) print_upload_summary(uploads, count);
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
    if (second_port < 0 && slot != 0 && !quiet)
      fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    // The first file always goes where port selection said it would.
    if (second_port >= 0 && second_port != port && slot > 0) {
      prop_close(port);
      port = second_port;
      bool missing = path_port_missing(port);
      if (missing || prop_open(port, baudrate, timeout, diagnose) != 0) {
        if (!missing && errno == EBUSY)
          report_error(ErrorClass::busy, "Error: %s is busy: another program is using it\n", ShortportName(port));
        else if (!missing)
          report_error(ErrorClass::port, "Error: cannot open second port\n");
        for (int rest = i; rest < count; ++rest) upload_fail(&uploads[rest], "not sent, cannot open second port");
        report_uploads(uploads, count);
        return false;
      }
      note_low_latency(port);
      if (!quiet) fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    }
    if (verbose) fprintf(stderr, "Uploading Orvane binary file %s\n", file_name[slot]);
    orv_upload_file(port, &uploads[i]);
  }
  if (!terminal_follows()) prop_close(port);
  report_uploads(uploads, count);
  return true;
}

// The start event: the first file and where it goes.
void announce_start() {
  if (xmm_only) {
    struct stat info;
    bool sized = stat(file_name[0], &info) == 0 && S_ISREG(info.st_mode);
    events_start(file_name[0], sized ? static_cast<int64_t>(info.st_size) : -1, "pages");
  } else {
    events_start(loaded_image_path(), loaded_image_size(), eeprom ? "eeprom" : "ram");
  }
}

// Relays the chip's line over the descriptor of the load, then closes it.
// The run's status: the load's (0), the chip's exit code, or 1 for a lost port.
int run_terminal() {
  announce("the terminal on ", ShortportName(port));
  terminal_set_idle_limit(exit_after);
  terminal_set_quiet(quiet != 0);
  int end = terminal_run(port, ShortportName(port), baudrate, terminal_baud, exit_code != 0);
  prop_close(port);
  return end == kTerminalEnded ? 0 : end;
}

// A new reset and handshake on the port, for the next step of the run.
bool reconnect_for_more(int port) {
  if (prop_reconnect(port) == 1) return true;
  report_error(ErrorClass::not_found, "No Propeller found on port %s after the reset\n", ShortportName(port));
  return false;
}

void report_unknown_version(int version) {
  report_error(ErrorClass::version, "Error: Unknown Propeller version\n");
  fprintf(stderr, "hint: a Propeller version %d answered; kestrin loads version 1\n", version);
}

// --identify: the chip found by the usual port selection, named on the
// standard output. Nothing follows the handshake, so the ROM boots the
// EEPROM's program, as after any reset.
int identify_chip() {
  xmm_only = 0;
  if (diagnose) dump_settings();
  if (reset_line == kResetGpio && !gpio_reset_check()) return 1;
  int version = select_port();
  if (version < 0) return 1;
  // With --json, standard output holds the events alone.
  fprintf(json ? stderr : stdout, "Propeller version %d on %s\n", version, ShortportName(port));
  prop_close(port);
  return 0;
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

// What the run printed on standard output (the version, the device list,
// the serial module's reports) must have arrived: a run that could not say
// it does not end with 0.
int checked_exit(int status) {
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int err = errno != 0 ? errno : events_write_error();
  if (!failed && !ferror(stdout) && events_write_error() == 0) return status;
  report_error(ErrorClass::io, "Error: cannot write to standard output: %s\n", strerror(err != 0 ? err : EIO));
  return 1;
}

int run(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
  fill_closed_standard_streams();
  int status = run(argc, argv);
  events_result(status == 0);
  return checked_exit(status);
}

namespace {

int run(int argc, char **argv) {
  // Every way out puts the ports back: the end of main and exit() through
  // atexit, the signals that end a run through their handler (the keyboard
  // of the terminal first, the chip's bytes it held back and a line end
  // after them, the ports, and a line end after a progress line, the last
  // step registered first).
  signals_add_cleanup(progress_break_line);
  signals_add_cleanup(RestoreComportsNow);
  signals_add_cleanup(terminal_end_line);
  signals_add_cleanup(terminal_show_held);
  signals_add_cleanup(terminal_restore_stdin);
  // A GPIO reset line first: a chip held in reset is the worst left behind.
  signals_add_cleanup(gpio_reset_release);
  signals_install();
  atexit(CloseAllComports);
  atexit(gpio_reset_release);

  int scan = decode_arguments(argc, argv);
  if (json) {
    events_begin(STDOUT_FILENO);
    ComportReportsTo(stderr);
  }
  if (scan <= 0) {
    if (diagnose) fprintf(stderr, "%s exiting\n", program_name(argc, argv));
    if (scan == 0) events_end();  // help, the version or the list: no run to report
    return scan == 0 ? 0 : 1;
  }

  if (identify) return identify_chip();

  // Each board's child goes on from here as the run of that board alone.
  if (board_count() > 0) {
    int boards = boards_run();
    if (boards != kBoardChild) return boards;
  }
  int stream_length = 0;
  if (!xmm_only && file_count > 0) {
    stream_length = LoadPropellerFile(file_name[0]);
    if (stream_length == 0) return 1;
  }
  if (!eeprom_work_prepare()) return 1;
  if (diagnose) dump_settings();
  // A GPIO reset line that cannot be used fails the run before any port
  // is opened; -x resets nothing.
  if (!xmm_only && reset_line == kResetGpio && !gpio_reset_check()) return 1;

  int version = select_port();
  if (version < 0) return 1;
  if (!xmm_only) {
    if (version != 1) {
      report_unknown_version(version);
      return 1;
    }
    // The EEPROM's own work: alone; or before a load into RAM, so that the
    // program finds its data in place; or after a load into the EEPROM,
    // whose program then tells the EEPROM's halves apart (an erased part's
    // cannot). The board restarts from its EEPROM after it.
    const bool work_first = eeprom_work() && (eeprom_work_alone() || !eeprom);
    if (work_first) {
      const int status = eeprom_work_run(port);
      if (status != 0 || eeprom_work_alone()) {
        prop_close(port);
        return status;
      }
      if (!reconnect_for_more(port)) return 1;
    }
    announce_start();
    if (!fast) events_path("rom", 0);
    announce("the load of ", file_name[0]);
    // Without the first stage's loader nothing can take the other files.
    int loaded = fast ? fast_upload(port, fast, loaded_image_size(), encodedBuffer, stream_length)
                      : prop_upload(port, encodedBuffer, stream_length);
    if (loaded != 0) return 1;
    if (verbose) fprintf(stderr, "Completed upload\n");
    if (eeprom_work() && !work_first) {
      if (!reconnect_for_more(port)) return 1;
      const int status = eeprom_work_run(port);
      if (status != 0) return status;
    }
  } else {
    announce_start();
  }
  if (!upload_follow_on_files()) return 1;
  int status = transfer_failed ? 1 : 0;
  if (terminal_follows()) status = run_terminal();
  // The loads went on, but the line asked for more than was loaded.
  return status == 0 && files_ignored ? 1 : status;
}

}  // namespace
#endif
