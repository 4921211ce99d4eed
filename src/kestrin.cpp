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
#include "gpio.h"
#include "image.h"
#include "progress.h"
#include "rs232.h"
#include "signals.h"
#include "terminal.h"

using namespace settings;

namespace {

const uint32_t kMaxPagedFile = 1u << 24;  // the page offset has 24 bits

}  // namespace

// ------------------------------------------------------------------- ports

int prop_open(int port, int baudrate, int timeout_ms, int report) {
  if (OpenComport(port, baudrate, timeout_ms, report) != 0) return 1;
  // The open raises RTS too; a board reset through it must not stay in reset.
  if (reset_line == kResetRts) ClrRTS(port);
  return 0;
}

void prop_close(int port) { CloseComport(port); }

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
  bool loader_answered = false;  // a sync pair came back for any send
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
    loader_answered = true;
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
  if (!loader_answered)
    fprintf(stderr,
            "hint: no page loader answers on %s: does the first file start one, and is the cpu (-c, --cpu) "
            "right?\n",
            ShortportName(port));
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
  announce("the opening of ", upload->name);  // a FIFO waits here for its writer
  FILE *file = open_image(upload->name, path, false);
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
      announce("the upload of ", upload->name);
      progress_start(upload, path, diagnose == 0 && !quiet);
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
      if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
      return 0;
    }
    int version = prop_connect(port);
    if (version == kResetFailed) {
      prop_close(port);
      return -1;
    }
    if (version > 0) {
      if (!quiet && !identify)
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
    if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
    return 0;
  }
  int version = prop_reconnect(port);
  if (version == kResetFailed) {
    prop_close(port);
    return -1;
  }
  if (version <= 0) {
    fprintf(stderr, "No Propeller found on port %s\n", ShortportName(port));
    prop_close(port);
    return -1;
  }
  if (!quiet && !identify)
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
          fprintf(stderr, "Error: %s is %s\n", ShortportName(port), kBusy);
        else if (!missing)
          fprintf(stderr, "Error: cannot open second port\n");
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

void report_unknown_version(int version) {
  fprintf(stderr, "Error: Unknown Propeller version\n");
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
  printf("Propeller version %d on %s\n", version, ShortportName(port));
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
  int err = errno;
  if (!failed && !ferror(stdout)) return status;
  fprintf(stderr, "Error: cannot write to standard output: %s\n", strerror(err != 0 ? err : EIO));
  return 1;
}

int run(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
  fill_closed_standard_streams();
  return checked_exit(run(argc, argv));
}

namespace {

int run(int argc, char **argv) {
  // Every way out puts the ports back: the end of main and exit() through
  // atexit, the signals that end a run through their handler (the keyboard
  // of the terminal first, the chip's bytes it held back, the ports, and a
  // line end after a progress line, the last step registered first).
  signals_add_cleanup(progress_break_line);
  signals_add_cleanup(RestoreComportsNow);
  signals_add_cleanup(terminal_show_held);
  signals_add_cleanup(terminal_restore_stdin);
  // A GPIO reset line first: a chip held in reset is the worst left behind.
  signals_add_cleanup(gpio_reset_release);
  signals_install();
  atexit(CloseAllComports);
  atexit(gpio_reset_release);

  int scan = decode_arguments(argc, argv);
  if (scan <= 0) {
    if (diagnose) fprintf(stderr, "%s exiting\n", program_name(argc, argv));
    return scan == 0 ? 0 : 1;
  }

  if (identify) return identify_chip();

  int stream_length = 0;
  if (!xmm_only) {
    stream_length = LoadPropellerFile(file_name[0]);
    if (stream_length == 0) return 1;
  }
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
    announce("the load of ", file_name[0]);
    // Without the first stage's loader nothing can take the other files.
    int loaded = fast ? fast_upload(port, fast, loaded_image_size(), encodedBuffer, stream_length)
                      : prop_upload(port, encodedBuffer, stream_length);
    if (loaded != 0) return 1;
    if (verbose) fprintf(stderr, "Completed upload\n");
  }
  if (!upload_follow_on_files()) return 1;
  int status = transfer_failed ? 1 : 0;
  if (terminal_follows()) status = run_terminal();
  // The loads went on, but the line asked for more than was loaded.
  return status == 0 && files_ignored ? 1 : status;
}

}  // namespace
#endif
