// Terminal after the load: one poll loop over the port and standard input,
// single-threaded, in the manner of picocom.
#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "rs232.h"

namespace {

const unsigned char kEndKey = 0x1D;  // Ctrl-]
const unsigned char kExitLead[2] = {0xFF, 0x00};
const int kReadChunk = 4096;   // what a USB adapter's driver holds at once
const int kStdinChunk = 256;   // bounded, so the port's output is read again soon
const char kHungUp[] = "the device hung up";
const int kHeldExitMs = 100;  // a lone start of the exit sequence is shown after this

// Standard input's own settings while it is raw; the signal handler reads
// them, so they are complete before the flag is set.
struct termios stdin_saved;
volatile sig_atomic_t stdin_raw = 0;

int idle_limit_ms = 0;  // --exit-after; 0: none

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
// FF 00 S ends the terminal; the bytes of a partial sequence are held until
// the next byte shows whether they were one.
struct Output {
  bool exit_code;
  unsigned char held[2];
  int held_count;
  int status;  // the exit code once the sequence is complete, else -1
};

bool flush_held(Output *out) {
  bool ok = write_all(STDOUT_FILENO, out->held, static_cast<size_t>(out->held_count));
  out->held_count = 0;
  return ok;
}

// Shows the bytes read from the port; false when stdout fails.
bool show(Output *out, const unsigned char *data, size_t size) {
  if (!out->exit_code) return write_all(STDOUT_FILENO, data, size);
  unsigned char shown[kReadChunk + sizeof out->held];
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned char byte = data[i];
    if (out->held_count == 2) {
      out->status = byte;
      out->held_count = 0;
      break;
    }
    if (byte == kExitLead[out->held_count]) {
      out->held[out->held_count++] = byte;
      continue;
    }
    // Not the sequence after all: the held bytes were output, and this
    // byte may start the sequence again.
    for (int h = 0; h < out->held_count; ++h) shown[count++] = out->held[h];
    out->held_count = 0;
    if (byte == kExitLead[0])
      out->held[out->held_count++] = byte;
    else
      shown[count++] = byte;
  }
  return write_all(STDOUT_FILENO, shown, count);
}

// Ends the terminal on a port that has gone (unplugged, or its driver
// failed): stdin is put back first, so the line reads well.
int lost(const char *port_name, const char *reason) {
  terminal_restore_stdin();
  fprintf(stderr, "Error: lost %s: %s\n", port_name, reason);
  return 1;
}

int stdout_failed() {
  int err = errno;
  terminal_restore_stdin();
  fprintf(stderr, "Error: cannot write to standard output: %s\n", strerror(err));
  return 1;
}

}  // namespace

void terminal_set_idle_limit(int ms) { idle_limit_ms = ms > 0 ? ms : 0; }

void terminal_restore_stdin() {
  if (!stdin_raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &stdin_saved);
  stdin_raw = 0;
}

int terminal_run(int port, const char *port_name, int load_baud, int terminal_baud, bool exit_code) {
  int line = ComportDescriptor(port);
  if (line < 0) return lost(port_name, strerror(EBADF));
  // Programs often talk at another speed than the loader. Only the speed
  // changes: DTR stays where the load left it.
  if (terminal_baud > 0 && SetComportSpeed(port, terminal_baud) != 0) {
    fprintf(stderr, "Error: cannot switch %s to %d bit/s: %s\n", port_name, terminal_baud, strerror(errno));
    return 1;
  }
  bool keyboard = isatty(STDIN_FILENO) == 1;
  if (keyboard) {
    fprintf(stderr, "Terminal on %s at %d bit/s; Ctrl-] ends it\n", port_name,
            terminal_baud > 0 ? terminal_baud : load_baud);
    keyboard = make_stdin_raw();
  }

  Output out = {exit_code, {0, 0}, 0, -1};
  bool stdin_open = true;
  int64_t traffic_us = MonotonicUs();  // when a byte last went either way
  for (;;) {
    int wait_ms = out.held_count > 0 ? kHeldExitMs : -1;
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
    if (ready < 0) return lost(port_name, strerror(errno));
    if (ready == 0) {  // a lone FF (00) was output after all, or the line was idle
      if (out.held_count > 0 && !flush_held(&out)) return stdout_failed();
      continue;
    }

    if (fds[0].revents & POLLIN) {
      unsigned char data[kReadChunk];
      ssize_t n = read(line, data, sizeof data);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return lost(port_name, strerror(errno));
      // Readable but empty: the driver has hung the device up.
      if (n == 0) return lost(port_name, kHungUp);
      if (n > 0) traffic_us = MonotonicUs();
      if (n > 0 && !show(&out, data, static_cast<size_t>(n))) return stdout_failed();
      if (out.status >= 0) {
        terminal_restore_stdin();
        return out.status;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return lost(port_name, kHungUp);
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
      if (!write_all(line, keys, size)) return lost(port_name, strerror(errno));
      if (size > 0) traffic_us = MonotonicUs();
      if (end) {
        if (!flush_held(&out)) return stdout_failed();
        terminal_restore_stdin();
        return kTerminalEnded;
      }
    }
  }
}
