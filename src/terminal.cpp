// Terminal after the load: one poll loop over the port and standard input,
// single-threaded, in the manner of picocom.
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "events.h"
#include "rs232.h"

namespace {

const unsigned char kEndKey = 0x1D;  // Ctrl-]
const unsigned char kExitLead[2] = {0xFF, 0x00};
const unsigned char kLineEnd[1] = {'\n'};
const int kReadChunk = 4096;   // what a USB adapter's driver holds at once
const int kStdinChunk = 256;   // bounded, so the port's output is read again soon
const char kHungUp[] = "the device hung up";
const int kHeldExitMs = 100;  // a start of the exit sequence held this long is shown

// Standard input's own settings while it is raw; the signal handler reads
// them, so they are complete before the flag is set.
struct termios stdin_saved;
volatile sig_atomic_t stdin_raw = 0;

int idle_limit_ms = 0;  // --exit-after; 0: none
bool quiet = false;     // -q: not even the line that says how to end it

bool make_stdin_raw() {
  if (tcgetattr(STDIN_FILENO, &stdin_saved) != 0) return false;
  struct termios raw = stdin_saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  stdin_raw = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) return true;
  stdin_raw = 0;
  return false;
}

// Writes all of it; false on an error other than an interruption.
bool write_all(int fd, const unsigned char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd writable = {fd, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The chip's output on its way to stdout. With the exit sequence armed,
// FF 00 S ends the terminal, however long the gaps between its bytes. The
// bytes of a partial sequence are held back until the next byte shows
// whether they were one, or until they have waited kHeldExitMs: then they
// are shown, and the detector still knows how far the sequence has come.
struct Output {
  bool exit_code;
  int matched;     // bytes of FF 00 seen so far (0 to 2)
  int status;      // the exit code once the sequence is complete, else -1
  bool line_open;  // the last byte shown ended no line
};

// Whether a message on the standard error would join the chip's last line:
// that line is open, and both streams go to one place (a terminal, or one
// file with 2>&1). The signal handler reads it.
volatile sig_atomic_t line_open_before_messages = 0;
volatile sig_atomic_t streams_shared = 0;

bool same_file(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The bytes held back: the last `held_count` of those matched. The signal
// handler writes them too, so the count changes only after the bytes.
unsigned char held[2];
volatile sig_atomic_t held_count = 0;

void hold(unsigned char byte) {
  held[held_count] = byte;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held_count = held_count + 1;
}

// Moves the held bytes to `shown`; returns how many.
size_t release_held(unsigned char *shown) {
  size_t count = static_cast<size_t>(held_count);
  memcpy(shown, held, count);
  held_count = 0;
  return count;
}

bool write_shown(Output *out, const unsigned char *data, size_t size) {
  if (size == 0) return true;
  out->line_open = data[size - 1] != '\n';
  line_open_before_messages = streams_shared && out->line_open ? 1 : 0;
  return write_all(STDOUT_FILENO, data, size);
}

bool flush_held(Output *out) {
  unsigned char shown[sizeof held];
  return write_shown(out, shown, release_held(shown));
}

// Shows the bytes read from the port; false when stdout fails.
bool show(Output *out, const unsigned char *data, size_t size) {
  if (!out->exit_code) return write_shown(out, data, size);
  unsigned char shown[kReadChunk + sizeof held];
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned char byte = data[i];
    if (out->matched == 2) {
      out->status = byte;
      out->matched = 0;
      held_count = 0;  // the sequence is no output
      break;
    }
    if (byte == kExitLead[out->matched]) {
      ++out->matched;
      hold(byte);
      continue;
    }
    // Not the sequence after all: the held bytes were output, and this
    // byte may start the sequence again.
    count += release_held(shown + count);
    out->matched = 0;
    if (byte == kExitLead[0]) {
      out->matched = 1;
      hold(byte);
    } else {
      shown[count++] = byte;
    }
  }
  return write_shown(out, shown, count);
}

// Ends the terminal on a port that has gone (unplugged, or its driver
// failed): the held bytes are shown and stdin is put back first, so the
// line reads well.
int lost(Output *out, const char *port_name, const char *reason) {
  flush_held(out);
  terminal_restore_stdin();
  report_error(ErrorClass::io, "Error: lost %s: %s\n", port_name, reason);
  return 1;
}

int stdout_failed() {
  int err = errno;
  terminal_restore_stdin();
  report_error(ErrorClass::io, "Error: cannot write to standard output: %s\n", strerror(err));
  return 1;
}

}  // namespace

void terminal_set_idle_limit(int ms) { idle_limit_ms = ms > 0 ? ms : 0; }

void terminal_set_quiet(bool on) { quiet = on; }

void terminal_restore_stdin() {
  if (!stdin_raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &stdin_saved);
  stdin_raw = 0;
}

void terminal_show_held() {
  int count = held_count;
  if (count > 0 && count <= 2) {
    (void)!write(STDOUT_FILENO, held, static_cast<size_t>(count));
    line_open_before_messages = streams_shared;  // no held byte ends a line
  }
  held_count = 0;
}

void terminal_end_line() {
  if (line_open_before_messages) (void)!write(STDERR_FILENO, kLineEnd, 1);
  line_open_before_messages = 0;
}

int terminal_run(int port, const char *port_name, int load_baud, int terminal_baud, bool exit_code) {
  Output out = {exit_code, 0, -1, false};
  held_count = 0;
  streams_shared = same_file(STDOUT_FILENO, STDERR_FILENO);
  line_open_before_messages = 0;
  int line = ComportDescriptor(port);
  if (line < 0) return lost(&out, port_name, strerror(EBADF));
  // Programs often talk at another speed than the loader. Only the speed
  // changes: DTR stays where the load left it.
  if (terminal_baud > 0 && SetComportSpeed(port, terminal_baud) != 0) {
    report_error(ErrorClass::port, "Error: cannot switch %s to %d bit/s: %s\n", port_name, terminal_baud, strerror(errno));
    return 1;
  }
  bool keyboard = isatty(STDIN_FILENO) == 1;
  if (keyboard) {
    if (!quiet)
      fprintf(stderr, "Terminal on %s at %d bit/s; Ctrl-] ends it\n", port_name,
              terminal_baud > 0 ? terminal_baud : load_baud);
    keyboard = make_stdin_raw();
  }

  bool stdin_open = true;
  int64_t traffic_us = MonotonicUs();  // when a byte last went either way
  for (;;) {
    int wait_ms = held_count > 0 ? kHeldExitMs : -1;
    if (idle_limit_ms > 0) {
      int64_t left_ms = (traffic_us + int64_t{idle_limit_ms} * 1000 - MonotonicUs() + 999) / 1000;
      if (left_ms <= 0) {
        if (!flush_held(&out)) return stdout_failed();
        terminal_restore_stdin();
        return kTerminalEnded;
      }
      if (wait_ms < 0 || left_ms < wait_ms) wait_ms = static_cast<int>(left_ms);
    }
    struct pollfd fds[2] = {{line, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(fds, stdin_open ? 2 : 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return lost(&out, port_name, strerror(errno));
    if (ready == 0) {  // shown after the pause (the sequence may still complete), or the line was idle
      if (held_count > 0 && !flush_held(&out)) return stdout_failed();
      continue;
    }

    if (fds[0].revents & POLLIN) {
      unsigned char data[kReadChunk];
      ssize_t n = read(line, data, sizeof data);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return lost(&out, port_name, strerror(errno));
      // Readable but empty: the driver has hung the device up.
      if (n == 0) return lost(&out, port_name, kHungUp);
      if (n > 0) traffic_us = MonotonicUs();
      if (n > 0 && !show(&out, data, static_cast<size_t>(n))) return stdout_failed();
      if (out.status >= 0) {
        terminal_restore_stdin();
        return out.status;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return lost(&out, port_name, kHungUp);
    }

    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      unsigned char keys[kStdinChunk];
      ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // end of input: the chip's output is still shown
        stdin_open = false;
        continue;
      }
      size_t size = static_cast<size_t>(n);
      const void *end = keyboard ? memchr(keys, kEndKey, size) : nullptr;
      if (end) size = static_cast<size_t>(static_cast<const unsigned char *>(end) - keys);
      if (!write_all(line, keys, size)) return lost(&out, port_name, strerror(errno));
      if (size > 0) traffic_us = MonotonicUs();
      if (end) {
        if (!flush_held(&out)) return stdout_failed();
        terminal_restore_stdin();
        // The shell's prompt must not overwrite the program's last line.
        if (out.line_open && isatty(STDOUT_FILENO) == 1 && !write_all(STDOUT_FILENO, kLineEnd, 1))
          return stdout_failed();
        return kTerminalEnded;
      }
    }
  }
}
