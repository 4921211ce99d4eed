// Serial port access through the POSIX terminal interface.
#include "rs232.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "printable.h"

namespace {

const int kPortCount = 22;

const char comports[kPortCount][13] = {
    "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",   "/dev/ttyS3",
    "/dev/ttyS4",   "/dev/ttyS5",   "/dev/ttyS6",   "/dev/ttyS7",
    "/dev/ttyS8",   "/dev/ttyS9",   "/dev/ttyS10",  "/dev/ttyS11",
    "/dev/ttyS12",  "/dev/ttyS13",  "/dev/ttyS14",  "/dev/ttyS15",
    "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3",
    "/dev/ttyUSB4", "/dev/ttyUSB5",
};

// After the fixed entries, a few slots hold devices the user named by path
// (for -p and -s, given more than once at most). The search never reaches them.
const int kPathPorts = 4;
const int kSlots = kPortCount + kPathPorts;
char path_ports[kPathPorts][PATH_MAX];
// The same paths as messages show them: a name the user typed may hold a
// line end or an escape sequence, which must not reach the terminal.
char shown_path_ports[kPathPorts][4 * PATH_MAX];

int32_t Cport[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
bool port_open[kSlots];
int read_timeout_ms[kSlots];  // what VTIME holds, in milliseconds
struct termios old_port_settings[kSlots];

// Low latency, as the driver had it before the open and as the open left it.
enum Latency { kLatencyUnavailable, kLatencyWasLow, kLatencySet };
Latency latency[kSlots];
int old_serial_flags[kSlots];
struct termios new_port_settings;

struct Speed {
  int rate;
  speed_t code;
};

const Speed speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// A fixed entry, or a slot that holds a path.
bool in_table(int port) {
  if (port >= 0 && port < kPortCount) return true;
  return port >= kPortCount && port < kSlots && path_ports[port - kPortCount][0] != '\0';
}

const char *device_name(int port) {
  return port < kPortCount ? comports[port] : path_ports[port - kPortCount];
}

// The display name of a device path: without a leading "\\.\".
const char *display_path(const char *name) { return strncmp(name, "\\\\.\\", 4) == 0 ? name + 4 : name; }

// Every operation but OpenComport works only on a port that is open, so a
// stray index can never reach a descriptor the program does not own.
bool usable(int port) {
  if (in_table(port) && port_open[port]) return true;
  errno = EBADF;
  return false;
}

bool lookup_speed(int rate, speed_t *code) {
  for (const Speed &s : speeds) {
    if (s.rate == rate) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

// VTIME in tenths of a second. A timeout under a tenth still waits one:
// VTIME 0 would make every read return at once.
cc_t read_timeout_tenths(int timeout_ms) {
  if (timeout_ms <= 0) return 0;
  if (timeout_ms < 100) return 1;
  return static_cast<cc_t>(timeout_ms / 100 > 255 ? 255 : timeout_ms / 100);
}

// The module's messages go to standard output unless told otherwise;
// flushed at once so they keep their place among the program's
// standard-error lines.
FILE *report_stream = nullptr;  // nullptr: stdout

void report_failure(const char *what, int err) {
  FILE *out = report_stream ? report_stream : stdout;
  fprintf(out, "%s : %s\n", what, strerror(err));
  fflush(out);
}

void report_line(const char *text) {
  FILE *out = report_stream ? report_stream : stdout;
  fprintf(out, "%s\n", text);
  fflush(out);
}

// An FTDI adapter holds received bytes up to 16 ms (its latency timer)
// before it passes them on, and each page's reply would wait for it. Where
// the driver offers low latency it is asked for, and undone on close.
void ask_low_latency(int port) {
  latency[port] = kLatencyUnavailable;
  struct serial_struct serial;
  if (ioctl(Cport[port], TIOCGSERIAL, &serial) == -1) return;
  if (serial.flags & ASYNC_LOW_LATENCY) {
    latency[port] = kLatencyWasLow;
    return;
  }
  old_serial_flags[port] = serial.flags;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(Cport[port], TIOCSSERIAL, &serial) == -1) return;
  latency[port] = kLatencySet;
}

void restore_latency(int port) {
  if (latency[port] != kLatencySet) return;
  latency[port] = kLatencyUnavailable;
  struct serial_struct serial;
  if (ioctl(Cport[port], TIOCGSERIAL, &serial) == -1) return;
  serial.flags = old_serial_flags[port];
  ioctl(Cport[port], TIOCSSERIAL, &serial);
}

// Signals stay blocked while a port is opened or closed, so the signal
// handler's restore always finds each port either wholly open or closed.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t saved_;
};

// Gives the device up: exclusive mode off, the lock released, closed.
// Only system calls, so the signal handler can use it too.
void release(int fd) {
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

void fail_open(int port, const char *what, int report) {
  int err = errno;
  release(Cport[port]);
  Cport[port] = -1;
  if (report) report_failure(what, err);
  errno = err;
}

// Takes the device for this program alone. flock keeps out every program
// that honours it (root included); TIOCEXCL keeps out any further open,
// which would raise DTR and reset the chip. False, with errno EBUSY, when
// another program holds the lock.
bool take_device(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
    errno = EBUSY;
    return false;
  }
  ioctl(fd, TIOCEXCL);
  return true;
}

// Puts a port back as it was found: DTR down, the saved settings and
// serial flags, the device released. With `at_once`, bytes still queued are dropped instead
// of waited for, since nothing after an interruption wants them.
void restore(int port, bool at_once) {
  int fd = Cport[port];
  port_open[port] = false;
  if (at_once) tcflush(fd, TCIOFLUSH);
  restore_latency(port);
  int dtr = TIOCM_DTR;
  ioctl(fd, TIOCMBIC, &dtr);
  tcsetattr(fd, at_once ? TCSANOW : TCSADRAIN, &old_port_settings[port]);
  release(fd);
  Cport[port] = -1;
}

}  // namespace

// Opens a port raw 8N1. Returns 0, or 1 with errno telling why: EBUSY when
// another program has it (then nothing is reported, the caller says so).
int OpenComport(int port, int baudrate, int timeout_ms, int report) {
  if (!in_table(port)) {
    if (report) report_line("illegal comport number");
    errno = EINVAL;
    return 1;
  }
  speed_t code;
  if (!lookup_speed(baudrate, &code)) {
    report_line("invalid baudrate");
    errno = EINVAL;
    return 1;
  }
  SignalsHeld held;
  // Without O_NONBLOCK an open waits for carrier detect, which a port with
  // nothing attached may never raise.
  Cport[port] = open(device_name(port), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Cport[port] == -1) {
    int err = errno;
    if (report && err != EBUSY) report_failure("unable to open comport", err);
    errno = err;
    return 1;
  }
  if (!take_device(Cport[port])) {
    close(Cport[port]);
    Cport[port] = -1;
    errno = EBUSY;
    return 1;
  }
  if (tcgetattr(Cport[port], &old_port_settings[port]) == -1) {
    fail_open(port, "unable to read portsettings", report);
    return 1;
  }

  memset(&new_port_settings, 0, sizeof new_port_settings);
  new_port_settings.c_iflag = IGNBRK;
  new_port_settings.c_oflag = 0;
  new_port_settings.c_cflag = CS8 | CREAD | CLOCAL;
  new_port_settings.c_lflag = 0;
  new_port_settings.c_cc[VMIN] = 0;
  new_port_settings.c_cc[VTIME] = read_timeout_tenths(timeout_ms);
  read_timeout_ms[port] = new_port_settings.c_cc[VTIME] * 100;

  // The first application still carries speed 0 (B0), which drops DTR and
  // RTS before the real speed is set.
  int applied = tcsetattr(Cport[port], TCSANOW, &new_port_settings);
  if (applied != -1) {
    cfsetispeed(&new_port_settings, code);
    cfsetospeed(&new_port_settings, code);
    applied = tcsetattr(Cport[port], TCSANOW, &new_port_settings);
  }
  if (applied == -1) {
    int err = errno;
    tcsetattr(Cport[port], TCSANOW, &old_port_settings[port]);
    errno = err;
    fail_open(port, "unable to adjust portsettings", report);
    return 1;
  }
  // CLOCAL is set: carrier no longer matters, and reads and writes block
  // (reads up to VTIME) as the protocols expect.
  int flags = fcntl(Cport[port], F_GETFL);
  if (flags == -1 || fcntl(Cport[port], F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int err = errno;
    tcsetattr(Cport[port], TCSANOW, &old_port_settings[port]);
    errno = err;
    fail_open(port, "unable to adjust portsettings", report);
    return 1;
  }
  port_open[port] = true;
  ClrDTR(port);
  ask_low_latency(port);
  return 0;
}

void CloseComport(int port) {
  if (!usable(port)) return;
  SignalsHeld held;
  restore(port, false);
}

void CloseAllComports() {
  SignalsHeld held;
  for (int port = 0; port < kSlots; ++port)
    if (port_open[port]) restore(port, false);
}

void RestoreComportsNow() {
  for (int port = 0; port < kSlots; ++port)
    if (port_open[port]) restore(port, true);
}

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to the read timeout for the port to be readable (a byte, or a
// hang-up), through interruptions. VTIME alone would bound the read only
// on a device that honours it: a pty master, say, does not.
bool await_input(int port) {
  const int64_t deadline = now_ms() + read_timeout_ms[port];
  for (;;) {
    struct pollfd line = {Cport[port], POLLIN, 0};
    int64_t left = deadline - now_ms();
    int ready = poll(&line, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // a failed poll: the read says why
  }
}

}  // namespace

// A read that gets nothing within the read timeout returns 0. So does a
// read on a line that was hung up (an adapter pulled out); poll tells the
// two apart. A read that a signal interrupted is made again, and leaves
// errno as it was: the load sequence reads errno after the port's calls.
int read_port(int port, unsigned char *buf, int size) {
  const int before = errno;
  for (;;) {
    if (size > 0 && !await_input(port)) {
      errno = before;
      return 0;
    }
    ssize_t got = read(Cport[port], buf, static_cast<size_t>(size));
    if (got < 0 && errno == EINTR) {
      errno = before;
      continue;
    }
    if (got != 0 || size == 0) return static_cast<int>(got);
    struct pollfd line = {Cport[port], POLLIN, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
}

int PollComport(int port, unsigned char *buf, int size) {
  if (!usable(port) || size < 0) return -1;
  return read_port(port, buf, size);
}

namespace {

// A write that a signal interrupted is made again, and leaves errno as it
// was, like the read above.
ssize_t write_port(int port, const unsigned char *buf, int size) {
  const int before = errno;
  for (;;) {
    ssize_t sent = write(Cport[port], buf, static_cast<size_t>(size));
    if (sent >= 0 || errno != EINTR) return sent;
    errno = before;
  }
}

}  // namespace

int SendByte(int port, unsigned char byte) {
  if (!usable(port)) return 0;
  return write_port(port, &byte, 1) == 1 ? 1 : 0;
}

int ReceiveByte(int port) {
  if (!usable(port)) return -1;
  unsigned char byte;
  int got = read_port(port, &byte, 1);
  if (got == 1) return byte;
  return got < 0 ? -2 : -1;
}

namespace {

// Whether the port is readable (a byte, or a hang-up) within `timeout_us`.
// ppoll, not select: a descriptor above select's 1024 (a parent may leave
// many open) would fall outside its sets.
bool readable_within(int port, int timeout_us) {
  if (timeout_us < 0) timeout_us = 0;
  struct pollfd line = {Cport[port], POLLIN, 0};
  struct timespec wait = {timeout_us / 1000000, static_cast<long>(timeout_us % 1000000) * 1000};
  return ppoll(&line, 1, &wait, nullptr) == 1 && (line.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

int ByteReady(int port) {
  if (!usable(port)) return 0;
  return readable_within(port, 0) ? 1 : 0;
}

void ClearInput(int port) {
  if (!usable(port)) return;
  tcflush(Cport[port], TCIFLUSH);
}

int SendBuf(int port, const unsigned char *buf, int size) {
  if (!usable(port) || size < 0) return -1;
  return static_cast<int>(write_port(port, buf, size));
}

namespace {

// After a write that took nothing: waits until the port takes bytes again,
// but no longer than the deadline and never less than a few milliseconds
// between tries, so a port that keeps refusing is not spun on.
bool await_room(int fd, int64_t tried_ms, int64_t deadline_ms) {
  const int64_t kMinGapMs = 5;
  int64_t now = now_ms();
  if (now >= deadline_ms) return false;
  struct pollfd line = {fd, POLLOUT, 0};
  int ready = poll(&line, 1, static_cast<int>(deadline_ms - now));
  if (ready < 0 && errno != EINTR) return false;
  int64_t gap = tried_ms + kMinGapMs - now_ms();
  if (gap > 0) {
    struct timespec pause = {0, static_cast<long>(gap) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace

int SendAll(int port, const unsigned char *buf, int size, int stall_ms) {
  if (!usable(port) || size < 0) return -1;
  int sent = 0;
  int64_t deadline = 0;  // of the current run of writes that took nothing
  while (sent < size) {
    ssize_t n = write(Cport[port], buf + sent, static_cast<size_t>(size - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      deadline = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    int64_t tried = now_ms();
    if (deadline == 0) deadline = tried + stall_ms;
    if (!await_room(Cport[port], tried, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return sent;
}

static int change_line(int port, unsigned long request, int line) {
  if (!usable(port)) return 0;
  return ioctl(Cport[port], request, &line) == -1 ? 0 : 1;
}

int SetDTR(int port) { return change_line(port, TIOCMBIS, TIOCM_DTR); }

int ClrDTR(int port) { return change_line(port, TIOCMBIC, TIOCM_DTR); }

int SetRTS(int port) { return change_line(port, TIOCMBIS, TIOCM_RTS); }

int ClrRTS(int port) { return change_line(port, TIOCMBIC, TIOCM_RTS); }

int IsCTSEnabled(int port) {
  if (!usable(port)) return 0;
  int status = 0;
  if (ioctl(Cport[port], TIOCMGET, &status) == -1) return 0;
  return (status & TIOCM_CTS) ? 1 : 0;
}

int ComportCount() { return kPortCount; }

int LowLatency(int port) {
  if (!usable(port)) return 0;
  return latency[port] == kLatencyUnavailable ? 0 : 1;
}

int PathPort(const char *path) {
  if (!path || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int i = 0; i < kPathPorts; ++i) {
    if (path_ports[i][0] == '\0') {
      strcpy(path_ports[i], path);
      const std::string shown = printable_device_text(display_path(path));
      snprintf(shown_path_ports[i], sizeof shown_path_ports[i], "%s", shown.c_str());
    }
    if (strcmp(path_ports[i], path) == 0) return kPortCount + i;
  }
  errno = EMFILE;
  return -1;
}

int PathPortCount() { return kPathPorts; }

void ComportReportsTo(FILE *stream) { report_stream = stream; }

const char *ComportName(int port) {
  if (!in_table(port)) {
    report_line("illegal comport number");
    return nullptr;
  }
  return device_name(port);
}

const char *ShortportName(int port) {
  if (!in_table(port)) {
    report_line("illegal comport number");
    return nullptr;
  }
  // The table's names are printable as they are.
  return port < kPortCount ? display_path(comports[port]) : shown_path_ports[port - kPortCount];
}

void cprintf(int port, const char *text) {
  for (; *text; ++text) SendByte(port, static_cast<unsigned char>(*text));
}

// ---- output queue: the bytes a port's driver holds before the line

int DrainOutput(int port) {
  if (!usable(port)) return -1;
  return tcdrain(Cport[port]) == 0 ? 0 : -1;
}

int PendingOutput(int port) {
  if (!usable(port)) return -1;
  int queued = 0;
  if (ioctl(Cport[port], TIOCOUTQ, &queued) == -1) return -1;
  return queued;
}

void ClearOutput(int port) {
  if (!usable(port)) return;
  tcflush(Cport[port], TCOFLUSH);
}

int WaitByteReady(int port, int timeout_us) {
  if (!usable(port)) return 0;
  return readable_within(port, timeout_us) ? 1 : 0;
}

// ---- for the terminal after a load

int ComportDescriptor(int port) { return usable(port) ? Cport[port] : -1; }

namespace {

// The speed, and the stop bits when `stop_bits` is 1 or 2 (0 keeps them).
// No B0 step, so DTR stays as it is. 0, or 1 with errno set.
int set_speed(int port, speed_t code, int stop_bits) {
  struct termios settings;
  if (tcgetattr(Cport[port], &settings) == -1) return 1;
  cfsetispeed(&settings, code);
  cfsetospeed(&settings, code);
  if (stop_bits == 2)
    settings.c_cflag |= CSTOPB;
  else if (stop_bits == 1)
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  return tcsetattr(Cport[port], TCSANOW, &settings) == -1 ? 1 : 0;
}

}  // namespace

// Changes only the speed. 0, or 1 with errno set.
int SetComportSpeed(int port, int baudrate) {
  speed_t code;
  if (!usable(port)) return 1;
  if (!lookup_speed(baudrate, &code)) {
    errno = EINVAL;
    return 1;
  }
  return set_speed(port, code, 0);
}

// The fast loader's rates: all have a code of their own in termios.h, so
// the usual calls set them (the driver rounds to what its chip can make).
const Speed fast_speeds[] = {
    {460800, B460800},   {921600, B921600},   {1000000, B1000000},
    {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
};

int SetComportLine(int port, int baudrate, int stop_bits) {
  speed_t code = B0;
  if (!lookup_speed(baudrate, &code))
    for (const Speed &speed : fast_speeds)
      if (speed.rate == baudrate) code = speed.code;
  if (!usable(port)) return 1;
  if (code == B0) {
    errno = EINVAL;
    return 1;
  }
  return set_speed(port, code, stop_bits == 2 ? 2 : 1);
}

int IsComportSpeed(int baudrate) {
  speed_t code;
  return lookup_speed(baudrate, &code) ? 1 : 0;
}
