// ttymap: an LD_PRELOAD interposer that lets the real kestrin binary talk to
// simulated chips on pseudo-terminals instead of serial devices.
//
// Configured only through the environment:
//   TTYMAP_PORTS="/dev/ttyUSB0=/dev/pts/7;/dev/ttyS2=/dev/pts/9"
//       table path -> pty slave. A mapping's position in the list is its slot.
//   TTYMAP_EVENT_FD=<n>   inherited pipe; every event is one Event record
//   TTYMAP_PACED=1        the line takes its time: a USB adapter's driver
//   TTYMAP_TX_FIFO=<n>    depth of the driver's transmit buffer (256; 4096 is
//                         what a USB serial adapter's driver takes at once)
//   TTYMAP_ADAPTERS="ftdi,0;uart,1024"  per slot: the adapter's driver and
//                         its serial flags at the start (default "uart,0");
//                         "cp2102" is a uart whose chip makes no rate above
//                         921600: the line runs at 921600 when more is set
//
// The adapter's driver answers TIOCGSERIAL and TIOCSSERIAL: "uart" and
// "ftdi" keep the flags they are given (per slot, so they outlive a close as
// a driver's do), and every change is reported; "fixed-latency" has no such
// requests (ENOTTY). How received bytes reach the host (the FTDI latency
// timer, which ASYNC_LOW_LATENCY shortens) is the harness's part.
//   TTYMAP_FAULTS="0/write-error=EIO@3000,1/denied"
//       line faults, each for the mapping in that slot, taking effect once
//       the program has written the given number of bytes to it (0 if no @):
//         denied             opens fail with EACCES, as for a user outside
//                            the device's group
//         open-error=ERRNO   opens fail with it: an adapter that went away
//                            while its node is still there (EIO, ENODEV)
//         no-carrier         the carrier-detect line is low: an open
//                            without O_NONBLOCK waits for it, for ever
//         no-modem-lines     the device has no modem lines (a pty, some
//                            adapters): every DTR/RTS request fails, ENOTTY
//         write-error=ERRNO  every write fails with it (a dead line)
//         short-write=K      writes take at most K bytes
//         zero-write=N       the next N writes take nothing and return 0
//         eagain=N           the next N writes fail with EAGAIN
//         write-eintr=N      the next N writes fail with EINTR
//         read-eintr=N       the next N reads fail with EINTR
//         read-error=ERRNO   every read fails with it, and poll and ppoll
//                            find the port ready at once (POLLERR), as a
//                            failed device
//       ERRNO is a name (EIO, ENXIO, EPIPE, ENODEV) or a number.
//
// The program under test is treated as an unprivileged user: a port that
// some process has put in exclusive mode (TIOCEXCL) refuses its open with
// EBUSY, as Linux does for anyone but root, and an open is allowed only
// by the mode bits of the slave (owner, group, others), as root's override
// would hide. stat() of a mapped path looks at its slave, so ownership and
// mode are those of a real device node.
//
// A paced line models the adapter's driver: a write returns as soon as its
// bytes fit into the transmit buffer, and the bytes then leave one frame
// time after another. tcdrain waits until the line is idle, TIOCOUTQ counts
// the bytes still queued, and tcflush(TCOFLUSH) drops those that have not
// begun to go out, so the chip never receives them. Each write is reported
// with the time its first byte starts on the line. Unpaced, the line is
// instantaneous: nothing is ever queued.
//
// An open of a mapped path (a table path or any other, such as /dev/ttyACM0)
// opens its slave, also through symbolic links that lead to it. Any other
// path that names a serial device, or leads to one, fails with ENOENT, so a
// test never reaches real hardware; so does access() on it.
// Pty slaves have no modem lines, so DTR and RTS are emulated per mapped
// descriptor and every change of them is reported, as are opens, closes, speed changes and
// the bytes written (the simulator uses the last to put the bytes in order
// with the line events around them).
//
// GPIO chips are simulated as well, for a board whose reset is a GPIO line:
//   TTYMAP_GPIO="/dev/gpiochip0=/tmp/d/gpiochip0,pinctrl-bcm2711,58,dev=254:0,4:spi0 CS0;..."
//       chip path -> node, label, line count, and the lines that another
//       consumer holds (OFFSET:CONSUMER); "dev=MAJOR:MINOR" is the chip's
//       device number; "error=N" makes every set of a line's values fail
//       with errno N (an expander that stopped answering); "swap=SLOT": once
//       the program has looked at the node (stat, fstat), the chip path
//       leads to the port in that slot instead, as a node replaced by a
//       link to it. A mapping's position is its slot.
//       "/dev/gpiochip3=/tmp/d/gpiochip3,none,0,decoy" is a node named as a
//       chip that is none (a FIFO, a file, a link to a port, a pty or
//       /dev/ptmx): the chip path leads to it, as through a link, and
//       nothing of a chip is simulated.
//   TTYMAP_GPIO_DEV=<dir>  the directory that opendir("/dev") reads instead,
//       holding a node for each simulated chip and nothing else
//   TTYMAP_GPIO_SYS=<dir>  stands for /sys in the chips' entries,
//       /sys/dev/char/MAJOR:MINOR/..., where each chip's "subsystem" link
//       leads to bus/gpio, as on a real machine; read as TTYMAP_SYSFS
//       below is, whether or not that is set
// An open of the chip path, or of its node (as /proc/self/fd/N reopens an
// O_PATH descriptor), opens its node, judged by the node's mode bits as for
// ports; any other /dev/gpiochip* fails with ENOENT, so a test never
// reaches the machine's own chips. stat() and fstat() show the node as a
// character device with the chip's number. Every open of a chip's node, or
// of what a decoy is, is reported with its flags, but for one with O_PATH:
// that reaches no device, and on a port it is no open (no DTR, no event).
// On the chip's descriptor the interposer
// answers GPIO_GET_CHIPINFO_IOCTL, GPIO_V2_GET_LINEINFO_IOCTL and
// GPIO_V2_GET_LINE_IOCTL as the kernel does (its checks, EINVAL, EBUSY for a
// line in use); a request's descriptor takes GPIO_V2_LINE_SET_VALUES_IOCTL
// and GPIO_V2_LINE_GET_VALUES_IOCTL, and its close frees the line. The
// request, every change of the line's physical level and the release are
// reported, with the chip's slot and the line's offset. A request still open
// when the program dies is never reported released: the line stays as it
// was, as on a driver that keeps a freed line's level.
//
// The devices that Linux publishes can be simulated too:
//   TTYMAP_SYSFS=<dir>  the root of a tree laid out as sysfs and udev lay it
//       out: /sys and /dev/serial (udev's by-id and by-path links) are read
//       from under it instead, by open, stat, lstat, access, opendir,
//       readlink and realpath, so that the device list and the ports named
//       by USB serial number see the simulated adapters. An open of
//       /dev/serial/... is still refused, as for every serial device.
//
// Nothing here allocates or runs at load time: the configuration is read on
// first use. The program under test is single-threaded.

#undef _FORTIFY_SOURCE  // the fortified open() wrappers would hide ours
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <limits.h>
#include <linux/gpio.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// The record the simulator reads from TTYMAP_EVENT_FD (see harness.cpp).
struct Event {
  int32_t kind;
  int32_t slot;   // position of the mapping in TTYMAP_PORTS (TTYMAP_GPIO for a GPIO event)
  int32_t value;
  int32_t line;   // a GPIO event's line offset; else 0
  int64_t t_ns;   // CLOCK_MONOTONIC
};
static_assert(sizeof(Event) == 24, "the event record is 24 bytes on every build");

enum Kind : int32_t {
  kOpen = 1,   // value: the descriptor
  kClose = 2,  // value: the descriptor
  kDtr = 3,    // value: 1 asserted, 0 de-asserted
  kSpeed = 4,  // value: output speed in bit/s after a tcsetattr, 0 for B0
  kWrite = 5,  // value: bytes written; sent after the bytes are in the pty
  kRts = 6,    // value: 1 asserted, 0 de-asserted
  kOutputFlushStart = 7,  // a tcflush(TCOFLUSH) begins: hold the line's bytes
  kOutputFlush = 8,       // value: bytes dropped, those not started by t_ns
  kSerialFlags = 9,       // value: the serial flags a TIOCSSERIAL set
  kCalls = 10,            // value: the calls made on a descriptor, sent at its close
  kFileFlags = 11,        // value: kNonBlocking | kCloseOnExec, at the open and each F_SETFL
  kInputFlush = 12,       // a tcflush of the input (TCIFLUSH or TCIOFLUSH)
  kGpioRequest = 13,      // a GPIO line requested; value: its level (1 high, 0 low, -1 an input)
  kGpioLevel = 14,        // value: the line's new physical level
  kGpioRelease = 15,      // the request closed; value: the level it had
  kStopBits = 16,         // value: 1 or 2, after each tcsetattr (after its kSpeed)
  kGpioOpen = 17,         // an open of a chip's node or of what a decoy is; value: its flags
};

const int32_t kNonBlocking = 1;
const int32_t kCloseOnExec = 2;

const int kMaxPorts = 22;
const int kMaxPath = 256;
const int kMaxLines = 32;
const int kDefaultFifo = 256;

struct Mapping {
  char table_path[kMaxPath];
  char slave_path[kMaxPath];
};

// One open descriptor of a mapped port.
struct Line {
  bool used;
  int fd;
  int slot;
  bool dtr;
  bool rts;
  int baud;               // current speed on the wire, 0 at B0
  int stop_bits;          // 1, or 2 with CSTOPB
  int64_t line_free_ns;   // when the bytes written so far have left the line
  int calls;              // the program's calls on it: read, write, ioctl, tc*
};

// The driver behind a slot, as far as TIOCGSERIAL and TIOCSSERIAL go.
enum AdapterKind { kUart, kFtdi, kFixedLatency, kCapped };
const int kCappedRate = 921600;  // the top rate of a CP2102

struct Adapter {
  AdapterKind kind;
  int flags;  // ASYNC_* as the driver holds them
};

enum FaultKind {
  kDenied,
  kOpenError,
  kNoCarrier,
  kWriteError,
  kShortWrite,
  kZeroWrite,
  kEagain,
  kWriteEintr,
  kReadEintr,
  kReadError,
  kNoModemLines,
};

struct Fault {
  int slot;
  FaultKind kind;
  int value;      // errno, byte limit or count left
  int64_t after;  // bytes written to the slot before it acts
};

const int kMaxFaults = 16;

// A simulated GPIO chip and the state of its lines.
const int kMaxGpioChips = 4;
const int kMaxGpioLines = 64;
const size_t kGpioName = GPIO_MAX_NAME_SIZE;

struct GpioChip {
  char path[kMaxPath];
  char node[kMaxPath];
  bool decoy;                               // named as a chip, and none
  dev_t device;                             // its device number (none for a decoy)
  int swap_to;                              // the port slot that replaces it once looked at; -1: none
  bool looked_at;
  bool known;                               // a decoy: `identity` holds what its node is
  struct stat identity;
  char label[kGpioName];
  uint32_t lines;
  char consumer[kMaxGpioLines][kGpioName];  // empty: the line is free
  bool output[kMaxGpioLines];
  bool active_low[kMaxGpioLines];
  int level[kMaxGpioLines];                 // physical
  int set_error;                            // errno of every set of values; 0: none
};

// A descriptor of the program's on a chip, or a line request.
struct GpioFd {
  bool used;
  int fd;
  int chip;
  bool request;
  uint32_t offset;  // of a request
  bool path_only;   // O_PATH: no ioctl reaches the device
};

struct Config {
  bool loaded;
  Mapping ports[kMaxPorts];
  Adapter adapters[kMaxPorts];
  int port_count;
  int event_fd;
  bool paced;
  int fifo;
  Fault faults[kMaxFaults];
  int fault_count;
  int64_t written[kMaxPorts];  // bytes written to each slot so far
  GpioChip gpio[kMaxGpioChips];
  int gpio_count;
  char gpio_dev[kMaxPath];     // TTYMAP_GPIO_DEV; empty: none
  char gpio_sys[kMaxPath];     // TTYMAP_GPIO_SYS; empty: none
  char sysfs[kMaxPath];        // TTYMAP_SYSFS; empty: the machine's own
};

Config config;
Line lines[kMaxLines];
GpioFd gpio_fds[kMaxLines];

// The next definition of a libc function after ours.
template <typename Fn>
Fn next(Fn* cache, const char* name) {
  if (*cache == nullptr) *cache = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return *cache;
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Copies [from, to) into a buffer of kMaxPath; false when it does not fit.
bool copy_part(char* dest, const char* from, const char* to) {
  size_t n = static_cast<size_t>(to - from);
  if (n == 0 || n >= kMaxPath) return false;
  memcpy(dest, from, n);
  dest[n] = '\0';
  return true;
}

// Parses "table=slave;table=slave". A malformed entry still takes its slot,
// with an empty table path that matches nothing.
void parse_ports(const char* text) {
  while (*text != '\0' && config.port_count < kMaxPorts) {
    const char* end = strchr(text, ';');
    if (end == nullptr) end = text + strlen(text);
    const char* eq = static_cast<const char*>(memchr(text, '=', static_cast<size_t>(end - text)));
    Mapping& m = config.ports[config.port_count++];
    if (eq == nullptr || !copy_part(m.table_path, text, eq) ||
        !copy_part(m.slave_path, eq + 1, end)) {
      m.table_path[0] = '\0';
    }
    text = *end == ';' ? end + 1 : end;
  }
}

// Parses "kind,flags;kind,flags" in slot order; an empty entry is a uart.
void parse_adapters(const char* text) {
  for (int slot = 0; slot < kMaxPorts && *text != '\0'; ++slot) {
    Adapter& a = config.adapters[slot];
    if (starts_with(text, "ftdi")) a.kind = kFtdi;
    else if (starts_with(text, "fixed-latency")) a.kind = kFixedLatency;
    else if (starts_with(text, "cp2102")) a.kind = kCapped;
    const char* end = strchrnul(text, ';');
    const char* comma = static_cast<const char*>(memchr(text, ',', static_cast<size_t>(end - text)));
    if (comma != nullptr) a.flags = atoi(comma + 1);
    text = *end == ';' ? end + 1 : end;
  }
}

int errno_named(const char* text) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO}, {"ENXIO", ENXIO}, {"EPIPE", EPIPE}, {"ENODEV", ENODEV}, {"EAGAIN", EAGAIN}};
  for (const auto& n : names) {
    if (strncmp(text, n.name, strlen(n.name)) == 0) return n.value;
  }
  return atoi(text);
}

// Parses "slot/name=value@after,..." into config.faults. Unknown names are
// ignored; the harness only passes names it knows.
void parse_faults(const char* text) {
  static const struct {
    const char* name;
    FaultKind kind;
    bool errno_value;
  } kinds[] = {
      {"denied", kDenied, false},          {"no-carrier", kNoCarrier, false},
      {"open-error=", kOpenError, true},
      {"write-error=", kWriteError, true},
      {"short-write=", kShortWrite, false}, {"zero-write=", kZeroWrite, false},
      {"eagain=", kEagain, false},          {"write-eintr=", kWriteEintr, false},
      {"read-eintr=", kReadEintr, false},   {"read-error=", kReadError, true},
      {"no-modem-lines", kNoModemLines, false},
  };
  while (*text != '\0' && config.fault_count < kMaxFaults) {
    const char* end = strchr(text, ',');
    if (end == nullptr) end = text + strlen(text);
    const char* slash = static_cast<const char*>(memchr(text, '/', static_cast<size_t>(end - text)));
    if (slash != nullptr) {
      const char* name = slash + 1;
      for (const auto& k : kinds) {
        if (strncmp(name, k.name, strlen(k.name)) != 0) continue;
        const char* value = name + strlen(k.name);
        const char* at = static_cast<const char*>(memchr(name, '@', static_cast<size_t>(end - name)));
        Fault& f = config.faults[config.fault_count++];
        f.slot = atoi(text);
        f.kind = k.kind;
        f.value = k.errno_value ? errno_named(value) : atoi(value);
        f.after = at != nullptr ? atoll(at + 1) : 0;
        break;
      }
    }
    text = *end == ',' ? end + 1 : end;
  }
}

// Parses "path=node,label,lines,offset:consumer,...;...". A malformed
// entry still takes its slot, with an empty path that matches nothing.
void parse_gpio(const char* text) {
  while (*text != '\0' && config.gpio_count < kMaxGpioChips) {
    const char* end = strchrnul(text, ';');
    GpioChip& chip = config.gpio[config.gpio_count++];
    chip.swap_to = -1;
    const char* eq = static_cast<const char*>(memchr(text, '=', static_cast<size_t>(end - text)));
    const char* field = eq == nullptr ? end : eq + 1;
    const char* comma = static_cast<const char*>(memchr(field, ',', static_cast<size_t>(end - field)));
    if (eq == nullptr || comma == nullptr || !copy_part(chip.path, text, eq) || !copy_part(chip.node, field, comma)) {
      chip.path[0] = '\0';
      text = *end == ';' ? end + 1 : end;
      continue;
    }
    for (int index = 0; comma != nullptr && comma < end; ++index) {
      field = comma + 1;
      comma = static_cast<const char*>(memchr(field, ',', static_cast<size_t>(end - field)));
      const char* stop = comma != nullptr ? comma : end;
      size_t n = static_cast<size_t>(stop - field);
      if (index == 0) {
        memcpy(chip.label, field, n < kGpioName ? n : kGpioName - 1);
      } else if (index == 1) {
        chip.lines = static_cast<uint32_t>(atoi(field));
        if (chip.lines > kMaxGpioLines) chip.lines = kMaxGpioLines;
      } else if (starts_with(field, "error=")) {
        chip.set_error = atoi(field + 6);
      } else if (starts_with(field, "dev=")) {
        const char* colon = static_cast<const char*>(memchr(field, ':', n));
        if (colon != nullptr)
          chip.device = makedev(static_cast<unsigned>(atoi(field + 4)), static_cast<unsigned>(atoi(colon + 1)));
      } else if (starts_with(field, "swap=")) {
        chip.swap_to = atoi(field + 5);
      } else if (n == 5 && starts_with(field, "decoy")) {
        chip.decoy = true;
      } else {
        const char* colon = static_cast<const char*>(memchr(field, ':', n));
        int offset = atoi(field);
        if (colon == nullptr || offset < 0 || offset >= kMaxGpioLines) continue;
        size_t length = static_cast<size_t>(stop - colon - 1);
        memcpy(chip.consumer[offset], colon + 1, length < kGpioName ? length : kGpioName - 1);
      }
    }
    for (int line = 0; line < kMaxGpioLines; ++line) chip.level[line] = -1;  // inputs
    text = *end == ';' ? end + 1 : end;
  }
}

const Config& load_config() {
  if (config.loaded) return config;
  config.loaded = true;
  config.event_fd = -1;
  config.fifo = kDefaultFifo;
  if (const char* ports = getenv("TTYMAP_PORTS")) parse_ports(ports);
  if (const char* fd = getenv("TTYMAP_EVENT_FD")) config.event_fd = atoi(fd);
  if (const char* paced = getenv("TTYMAP_PACED")) config.paced = strcmp(paced, "1") == 0;
  if (const char* fifo = getenv("TTYMAP_TX_FIFO")) config.fifo = atoi(fifo);
  if (const char* adapters = getenv("TTYMAP_ADAPTERS")) parse_adapters(adapters);
  if (const char* faults = getenv("TTYMAP_FAULTS")) parse_faults(faults);
  if (const char* gpio = getenv("TTYMAP_GPIO")) parse_gpio(gpio);
  if (const char* dev = getenv("TTYMAP_GPIO_DEV")) {
    if (strlen(dev) < kMaxPath) strcpy(config.gpio_dev, dev);
  }
  if (const char* sys = getenv("TTYMAP_GPIO_SYS")) {
    if (strlen(sys) < kMaxPath) strcpy(config.gpio_sys, sys);
  }
  if (const char* sysfs = getenv("TTYMAP_SYSFS")) {
    if (strlen(sysfs) < kMaxPath) strcpy(config.sysfs, sysfs);
  }
  return config;
}

ssize_t (*real_write)(int, const void*, size_t);
ssize_t (*real_read)(int, void*, size_t);
int (*real_poll)(struct pollfd*, nfds_t, int);
int (*real_ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);

void report_line_at(int32_t kind, int slot, int value, int32_t line, int64_t t_ns) {
  const Config& c = load_config();
  if (c.event_fd < 0) return;
  Event e = {kind, slot, value, line, t_ns};
  // 24 bytes into a pipe arrive whole; only a signal can interrupt it.
  while (next(&real_write, "write")(c.event_fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
}

void report_at(int32_t kind, int slot, int value, int64_t t_ns) { report_line_at(kind, slot, value, 0, t_ns); }

void report(int32_t kind, int slot, int value) { report_at(kind, slot, value, now_ns()); }

const int kPass = -1;
const int kRefuse = -2;
const int kGpioSlots = 1000;  // route()'s result for GPIO chip i: kGpioSlots + i

bool is_gpio_slot(int slot) { return slot >= kGpioSlots; }

int mapped_slot(const char* path) {
  const Config& c = load_config();
  for (int slot = 0; slot < c.port_count; ++slot) {
    if (strcmp(path, c.ports[slot].table_path) == 0) return slot;
  }
  for (int chip = 0; chip < c.gpio_count; ++chip) {
    const GpioChip& g = c.gpio[chip];
    if (strcmp(path, g.path) == 0) return g.looked_at && g.swap_to >= 0 ? g.swap_to : kGpioSlots + chip;
    if (strcmp(path, g.node) == 0) return kGpioSlots + chip;
  }
  return -1;
}

bool is_decoy_slot(int slot) { return slot >= kGpioSlots && config.gpio[slot - kGpioSlots].decoy; }

// The machine's serial devices by name: every /dev/tty* but the process's
// own terminal, and the udev and board aliases for them.
bool names_serial_device(const char* path) {
  return (starts_with(path, "/dev/tty") && strcmp(path, "/dev/tty") != 0) ||
         starts_with(path, "/dev/serial") || starts_with(path, "/dev/rfcomm") || starts_with(path, "/dev/gpiochip");
}

// A terminal device that is no pseudo-terminal slave (majors 136 to 143),
// whatever its name: a node made elsewhere must not reach the hardware either.
// The library's own stat: ours below maps paths, and routing uses this.
int (*real_stat)(const char*, struct stat*);

bool is_terminal_device(const char* path) {
  struct stat info;
  if (next(&real_stat, "stat")(path, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  unsigned major_number = major(info.st_rdev);
  if (major_number >= 136 && major_number <= 143) return false;
  if (major_number == 1) return false;  // /dev/null, /dev/zero and their kind
  if (major_number == 5 && minor(info.st_rdev) != 1) return false;  // /dev/tty, /dev/ptmx
  return true;
}

// Drops "." and "name/.." from an absolute path, in place, without asking the
// file system (a mapped path need not exist).
void normalize(char* path) {
  char out[PATH_MAX];
  size_t length = 0;
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = strchrnul(p, '/');
    size_t n = static_cast<size_t>(end - p);
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (length > 0 && out[length - 1] != '/') --length;
      if (length > 0) --length;
    } else if (n > 0 && length + 1 + n < sizeof out) {
      out[length++] = '/';
      memcpy(out + length, p, n);
      length += n;
    }
    p = end;
  }
  if (length == 0) out[length++] = '/';
  out[length] = '\0';
  memcpy(path, out, length + 1);
}

// The target of the symbolic link `path`, in place; false when it is none.
bool follow_link(char* path) {
  char link[PATH_MAX];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n < 0) return false;
  link[n] = '\0';
  if (link[0] == '/') {
    memcpy(path, link, static_cast<size_t>(n) + 1);
  } else {
    char* slash = strrchr(path, '/');
    size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    if (dir + static_cast<size_t>(n) + 1 > PATH_MAX) return false;
    memcpy(path + dir, link, static_cast<size_t>(n) + 1);
  }
  if (path[0] == '/') normalize(path);
  return true;
}

// What an open of a decoy reaches: the port that its node leads to through
// links, else the node itself (its slot), as the kernel follows its links.
int decoy_route(int slot) {
  char current[PATH_MAX];
  strcpy(current, config.gpio[slot - kGpioSlots].node);
  for (int hops = 0; hops < 40 && follow_link(current); ++hops) {
    int behind = mapped_slot(current);
    if (behind >= 0 && !is_decoy_slot(behind)) return behind;
    if (names_serial_device(current)) return kRefuse;
  }
  char canonical[PATH_MAX];
  if (realpath(config.gpio[slot - kGpioSlots].node, canonical) != nullptr &&
      (names_serial_device(canonical) || is_terminal_device(canonical)))
    return kRefuse;
  return slot;
}

// What an open of `path` does: kPass, kRefuse, or the slot of its mapping.
// Symbolic links are followed by name, so a link to a mapped path that does
// not exist on this machine (a udev by-id name for /dev/ttyACM0) maps too.
int route(const char* path) {
  if (path == nullptr || strlen(path) >= PATH_MAX) return kPass;
  char current[PATH_MAX];
  strcpy(current, path);
  for (int hops = 0; hops < 40; ++hops) {
    int slot = mapped_slot(current);
    if (is_decoy_slot(slot)) return decoy_route(slot);
    if (slot >= 0) return slot;
    if (names_serial_device(current)) return kRefuse;
    if (!follow_link(current)) break;
  }
  char canonical[PATH_MAX];
  if (realpath(path, canonical) != nullptr) {
    int slot = mapped_slot(canonical);
    if (slot >= 0) return slot;
    if (names_serial_device(canonical) || is_terminal_device(canonical)) return kRefuse;
  }
  return kPass;
}

// Whether `path` is `dir` or lies below it.
bool below(const char* path, const char* dir) {
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Whether `path` is a simulated chip's entry of /sys/dev/char
// (/sys/dev/char/MAJOR:MINOR or below it).
bool chip_entry(const char* path) {
  const Config& c = load_config();
  const char prefix[] = "/sys/dev/char/";
  if (c.gpio_sys[0] == '\0' || !starts_with(path, prefix)) return false;
  for (int chip = 0; chip < c.gpio_count; ++chip) {
    if (c.gpio[chip].decoy) continue;
    char entry[64];
    snprintf(entry, sizeof entry, "%s%u:%u", prefix, major(c.gpio[chip].device), minor(c.gpio[chip].device));
    if (below(path, entry)) return true;
  }
  return false;
}

// `path` in the simulated device tree, if there is one and the path is of
// its part (/sys, /dev/serial), or in the chips' tree for a chip's entry;
// else `path`. The result lives in `buffer` (PATH_MAX bytes) or is `path`
// itself.
const char* in_tree(const char* path, char* buffer) {
  const Config& c = load_config();
  if (path != nullptr && chip_entry(path))
    return snprintf(buffer, PATH_MAX, "%s%s", c.gpio_sys, path + strlen("/sys")) < PATH_MAX ? buffer : path;
  if (path == nullptr || c.sysfs[0] == '\0' || !(below(path, "/sys") || below(path, "/dev/serial"))) return path;
  if (snprintf(buffer, PATH_MAX, "%s%s", c.sysfs, path) >= PATH_MAX) return path;
  return buffer;
}

const char* target(const char* path, int slot) {
  static char tree_path[PATH_MAX];
  if (is_gpio_slot(slot)) return config.gpio[slot - kGpioSlots].node;
  return slot >= 0 ? config.ports[slot].slave_path : in_tree(path, tree_path);
}

int refuse() {
  errno = ENOENT;
  return -1;
}

Fault* fault_in_effect(int slot, FaultKind kind);

// Whether the slave's mode bits let this process open it so, judged as for
// a user without root's override.
bool mode_allows(int slot, int flags) {
  struct stat info;
  if (next(&real_stat, "stat")(target(nullptr, slot), &info) != 0) return true;
  mode_t read_bit = S_IROTH, write_bit = S_IWOTH;
  if (info.st_uid == geteuid()) {
    read_bit = S_IRUSR;
    write_bit = S_IWUSR;
  } else {
    bool member = info.st_gid == getegid();
    gid_t groups[64];
    int count = getgroups(64, groups);
    for (int i = 0; i < count && !member; ++i) member = groups[i] == info.st_gid;
    if (member) {
      read_bit = S_IRGRP;
      write_bit = S_IWGRP;
    }
  }
  int access_mode = flags & O_ACCMODE;
  if (access_mode != O_WRONLY && !(info.st_mode & read_bit)) return false;
  if (access_mode != O_RDONLY && !(info.st_mode & write_bit)) return false;
  return true;
}

// A port without carrier: a blocking open never returns.
void wait_for_carrier() {
  for (;;) {
    struct timespec second = {1, 0};
    nanosleep(&second, nullptr);
  }
}

// kRefuse for a slot whose opens are denied or fail; else the slot.
int permitted(int slot, int flags) {
  if (slot < 0) return slot;
  if (flags & O_PATH) return slot;  // opens no device and needs no permission of the node
  if (is_decoy_slot(slot)) return slot;
  if (is_gpio_slot(slot)) {
    if (mode_allows(slot, flags)) return slot;
    errno = EACCES;
    return kRefuse;
  }
  if (fault_in_effect(slot, kDenied) != nullptr || !mode_allows(slot, flags)) {
    errno = EACCES;
    return kRefuse;
  }
  if (const Fault* failure = fault_in_effect(slot, kOpenError)) {
    errno = failure->value;
    return kRefuse;
  }
  if (!(flags & O_NONBLOCK) && fault_in_effect(slot, kNoCarrier) != nullptr) wait_for_carrier();
  return slot;
}

int baud_of(speed_t code);

Line* find(int fd) {
  for (Line& line : lines) {
    if (line.used && line.fd == fd) return &line;
  }
  return nullptr;
}

// The first fault of `kind` on `slot` that is in effect, or nullptr.
Fault* fault_in_effect(int slot, FaultKind kind) {
  load_config();
  for (int i = 0; i < config.fault_count; ++i) {
    Fault& f = config.faults[i];
    if (f.slot == slot && f.kind == kind && config.written[slot] >= f.after) return &f;
  }
  return nullptr;
}

// Uses up one of a counted fault; true when it acts on this call.
bool take_counted(int slot, FaultKind kind) {
  Fault* f = fault_in_effect(slot, kind);
  if (f == nullptr || f->value <= 0) return false;
  --f->value;
  return true;
}

int (*real_close)(int);
int (*real_ioctl)(int, unsigned long, ...);
int (*real_fcntl)(int, int, ...);

// The descriptor's O_NONBLOCK and FD_CLOEXEC, for kFileFlags.
int32_t file_flags(int fd) {
  int status = next(&real_fcntl, "fcntl")(fd, F_GETFL);
  int descriptor = next(&real_fcntl, "fcntl")(fd, F_GETFD);
  return (status != -1 && (status & O_NONBLOCK) ? kNonBlocking : 0) |
         (descriptor != -1 && (descriptor & FD_CLOEXEC) ? kCloseOnExec : 0);
}

GpioFd* find_gpio(int fd) {
  for (GpioFd& g : gpio_fds) {
    if (g.used && g.fd == fd) return &g;
  }
  return nullptr;
}

// Keeps a descriptor of a chip or of a line request; false when full.
bool keep_gpio_fd(int fd, int chip, bool request, uint32_t offset, bool path_only = false) {
  for (GpioFd& g : gpio_fds) {
    if (g.used) continue;
    g = GpioFd{true, fd, chip, request, offset, path_only};
    return true;
  }
  return false;
}

int (*real_fstat)(int, struct stat*);

// Reports an open of what a decoy is, by whatever path it was reached.
void report_decoy_open(int fd, int flags) {
  struct stat info;
  bool stated = false;
  for (int chip = 0; chip < config.gpio_count; ++chip) {
    GpioChip& g = config.gpio[chip];
    if (!g.decoy) continue;
    if (!g.known) g.known = next(&real_stat, "stat")(g.node, &g.identity) == 0;
    if (!stated && !(stated = next(&real_fstat, "fstat")(fd, &info) == 0)) return;
    if (g.known && g.identity.st_dev == info.st_dev && g.identity.st_ino == info.st_ino) report(kGpioOpen, chip, flags);
  }
}

// Takes note of a descriptor that an open with `flags` returned for `slot`.
int opened(int fd, int slot, int flags) {
  if (fd < 0) return fd;
  bool path_only = (flags & O_PATH) != 0;
  if (slot < 0 || is_decoy_slot(slot)) {
    if (!path_only) report_decoy_open(fd, flags);
    return fd;
  }
  if (is_gpio_slot(slot)) {
    keep_gpio_fd(fd, slot - kGpioSlots, false, 0, path_only);
    if (!path_only) report(kGpioOpen, slot - kGpioSlots, flags);
    return fd;
  }
  if (path_only) return fd;
  int exclusive = 0;
  if (next(&real_ioctl, "ioctl")(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
    next(&real_close, "close")(fd);
    errno = EBUSY;
    return -1;
  }
  Line* line = find(fd);
  for (int i = 0; line == nullptr && i < kMaxLines; ++i) {
    if (!lines[i].used) line = &lines[i];
  }
  if (line == nullptr) return fd;  // more mapped descriptors than any run opens
  struct termios settings;
  int baud = tcgetattr(fd, &settings) == 0 ? baud_of(cfgetospeed(&settings)) : 0;
  *line = Line{true, fd, slot, false, false, baud, 1, 0, 0};
  report(kOpen, slot, fd);
  report(kFileFlags, slot, file_flags(fd));
  return fd;
}

void set_dtr(Line* line, bool asserted) {
  if (line->dtr == asserted) return;
  line->dtr = asserted;
  report(kDtr, line->slot, asserted ? 1 : 0);
}

void set_rts(Line* line, bool asserted) {
  if (line->rts == asserted) return;
  line->rts = asserted;
  report(kRts, line->slot, asserted ? 1 : 0);
}

int baud_of(speed_t code) {
  static const struct {
    speed_t code;
    int baud;
  } speeds[] = {
      {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},
      {B134, 134},       {B150, 150},       {B200, 200},         {B300, 300},
      {B600, 600},       {B1200, 1200},     {B1800, 1800},       {B2400, 2400},
      {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
      {B500000, 500000}, {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000},
      {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
      {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const auto& s : speeds) {
    if (s.code == code) return s.baud;
  }
  return -1;
}

// ---- the USB adapter's driver: transmit buffer and line

bool paced_line(const Line* line) { return load_config().paced && line->baud > 0; }

int64_t frame_ns(const Line* line) { return (9 + line->stop_bits) * INT64_C(1000000000) / line->baud; }

void sleep_until(int64_t t_ns) {
  struct timespec ts = {static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Bytes in the transmit buffer that have not begun to go out at `t_ns`.
int64_t queued_at(const Line* line, int64_t t_ns) {
  if (!paced_line(line) || line->line_free_ns <= t_ns) return 0;
  return (line->line_free_ns - t_ns) / frame_ns(line);
}

// Takes `written` bytes into the transmit buffer and reports them with the
// time the first starts on the line; returns once they all fit the buffer.
void driver_write(Line* line, size_t written) {
  int64_t now = now_ns();
  if (!paced_line(line)) {
    report_at(kWrite, line->slot, static_cast<int>(written), now);
    return;
  }
  int64_t start = line->line_free_ns > now ? line->line_free_ns : now;
  line->line_free_ns = start + static_cast<int64_t>(written) * frame_ns(line);
  report_at(kWrite, line->slot, static_cast<int>(written), start);
  int64_t room_at = line->line_free_ns - load_config().fifo * frame_ns(line);
  if (room_at > now) sleep_until(room_at);
}

// tcdrain: until the last byte has left the line.
void driver_drain(const Line* line) {
  if (paced_line(line) && line->line_free_ns > now_ns()) sleep_until(line->line_free_ns);
}

// tcflush(TCOFLUSH): the bytes that have not begun to go out are dropped;
// the one on the wire finishes. The start event holds the harness back from
// handing the line's bytes to the chip until it knows which were dropped.
void driver_flush(Line* line) {
  report(kOutputFlushStart, line->slot, 0);
  int64_t now = now_ns();
  int64_t dropped = queued_at(line, now);
  if (dropped > 0) line->line_free_ns -= dropped * frame_ns(line);
  report_at(kOutputFlush, line->slot, static_cast<int>(dropped), now);
}

bool flushes_output(int selector) { return selector == TCOFLUSH || selector == TCIOFLUSH; }

bool needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);

OpenFn real_open, real_open64;
OpenatFn real_openat, real_openat64;
Open2Fn real_open_2, real_open64_2;
int (*real_access)(const char*, int);
int (*real_tcsetattr)(int, int, const struct termios*);
int (*real_tcdrain)(int);
int (*real_tcflush)(int, int);
int (*real_stat64)(const char*, struct stat64*);

// The modem-line requests a pty slave refuses with ENOTTY.
int modem_ioctl(Line* line, unsigned long request, int* bits) {
  if (bits == nullptr) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case TIOCMBIS:
      if (*bits & TIOCM_DTR) set_dtr(line, true);
      if (*bits & TIOCM_RTS) set_rts(line, true);
      break;
    case TIOCMBIC:
      if (*bits & TIOCM_DTR) set_dtr(line, false);
      if (*bits & TIOCM_RTS) set_rts(line, false);
      break;
    case TIOCMSET:
      set_dtr(line, (*bits & TIOCM_DTR) != 0);
      set_rts(line, (*bits & TIOCM_RTS) != 0);
      break;
    case TIOCMGET:
      *bits = TIOCM_CTS | (line->dtr ? TIOCM_DTR : 0) | (line->rts ? TIOCM_RTS : 0);
      break;
  }
  return 0;
}

// TIOCGSERIAL and TIOCSSERIAL as the slot's driver answers them.
int serial_ioctl(Line* line, unsigned long request, struct serial_struct* serial) {
  Adapter& adapter = config.adapters[line->slot];
  if (adapter.kind == kFixedLatency) {
    errno = ENOTTY;
    return -1;
  }
  if (serial == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (request == TIOCGSERIAL) {
    memset(serial, 0, sizeof *serial);
    serial->type = PORT_16550A;
    serial->line = line->slot;
    serial->flags = adapter.flags;
    serial->baud_base = adapter.kind == kFtdi ? 24000000 : 115200;
    serial->xmit_fifo_size = adapter.kind == kFtdi ? 256 : 16;
    return 0;
  }
  adapter.flags = serial->flags;
  report(kSerialFlags, line->slot, adapter.flags);
  return 0;
}

bool is_serial_request(unsigned long request) { return request == TIOCGSERIAL || request == TIOCSSERIAL; }

bool is_modem_request(unsigned long request) {
  return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET ||
         request == TIOCMGET;
}

// The transmit-buffer requests, answered by the driver model. An output
// flush never reaches the pty: the harness takes every byte written from
// it, and the model decides which of them the chip gets.
bool is_driver_request(unsigned long request) {
  return request == TIOCOUTQ || request == TCFLSH || request == TCSBRK;
}

int driver_ioctl(Line* line, unsigned long request, void* arg) {
  switch (request) {
    case TIOCOUTQ:
      if (arg == nullptr) {
        errno = EFAULT;
        return -1;
      }
      *static_cast<int*>(arg) = static_cast<int>(queued_at(line, now_ns()));
      return 0;
    case TCFLSH: {
      int selector = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      if (flushes_output(selector)) driver_flush(line);
      if (selector != TCOFLUSH) report(kInputFlush, line->slot, 0);
      if (selector == TCOFLUSH) return 0;
      return next(&real_ioctl, "ioctl")(line->fd, TCFLSH, selector == TCIOFLUSH ? TCIFLUSH : selector);
    }
    default:  // TCSBRK: a non-zero argument is tcdrain, zero a break after it
      driver_drain(line);
      return next(&real_ioctl, "ioctl")(line->fd, request, arg);
  }
}

// ---- the GPIO chips

bool all_zero(const void* bytes, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

int failing(int err) {
  errno = err;
  return -1;
}

void set_gpio_level(int chip, uint32_t offset, int level) {
  GpioChip& c = config.gpio[chip];
  if (c.level[offset] == level) return;
  c.level[offset] = level;
  report_line_at(kGpioLevel, chip, level, static_cast<int32_t>(offset), now_ns());
}

int chip_info(const GpioChip& c, struct gpiochip_info* info) {
  memset(info, 0, sizeof *info);
  const char* slash = strrchr(c.path, '/');
  strncpy(info->name, slash != nullptr ? slash + 1 : c.path, sizeof info->name - 1);
  memcpy(info->label, c.label, sizeof info->label);
  info->lines = c.lines;
  return 0;
}

int line_info(const GpioChip& c, struct gpio_v2_line_info* info) {
  if (!all_zero(info->padding, sizeof info->padding) || info->offset >= c.lines) return failing(EINVAL);
  uint32_t offset = info->offset;
  memset(info, 0, sizeof *info);
  info->offset = offset;
  snprintf(info->name, sizeof info->name, "GPIO%u", offset);
  memcpy(info->consumer, c.consumer[offset], sizeof info->consumer);
  info->flags = c.output[offset] ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  if (c.consumer[offset][0] != '\0') info->flags |= GPIO_V2_LINE_FLAG_USED;
  if (c.active_low[offset]) info->flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  return 0;
}

// The configuration's flags and output value for the line at `index` of
// the request: the last attribute that names it wins, as in the kernel.
void line_config(const struct gpio_v2_line_config& config, unsigned index, uint64_t* flags, int* value) {
  *flags = config.flags;
  *value = 0;
  for (uint32_t i = 0; i < config.num_attrs; ++i) {
    const struct gpio_v2_line_config_attribute& a = config.attrs[i];
    if (!(a.mask & (UINT64_C(1) << index))) continue;
    if (a.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS) *flags = a.attr.flags;
    if (a.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) *value = (a.attr.values >> index) & 1;
  }
}

// GPIO_V2_GET_LINE_IOCTL for one line, the only kind the program makes.
int line_request(int chip_fd, int chip, struct gpio_v2_line_request* request) {
  GpioChip& c = config.gpio[chip];
  if (request->num_lines == 0 || request->num_lines > GPIO_V2_LINES_MAX ||
      !all_zero(request->padding, sizeof request->padding) ||
      !all_zero(request->config.padding, sizeof request->config.padding) ||
      request->config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) {
    return failing(EINVAL);
  }
  if (request->num_lines != 1) return failing(EOPNOTSUPP);  // a model of one line per request
  uint32_t offset = request->offsets[0];
  if (offset >= c.lines) return failing(EINVAL);
  uint64_t flags;
  int value;
  line_config(request->config, 0, &flags, &value);
  bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
  if (output && (flags & GPIO_V2_LINE_FLAG_INPUT)) return failing(EINVAL);
  if (c.consumer[offset][0] != '\0') return failing(EBUSY);
  int fd = next(&real_fcntl, "fcntl")(chip_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  if (!keep_gpio_fd(fd, chip, true, offset)) {
    next(&real_close, "close")(fd);
    return failing(ENOMEM);
  }
  // The kernel takes the label up to its first NUL, at most the whole field.
  size_t length = strnlen(request->consumer, sizeof request->consumer);
  if (length == sizeof request->consumer) --length;
  if (length == 0) {
    memcpy(c.consumer[offset], "?", 2);
  } else {
    memcpy(c.consumer[offset], request->consumer, length);
    c.consumer[offset][length] = '\0';
  }
  c.output[offset] = output;
  c.active_low[offset] = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
  if (output) c.level[offset] = value ^ (c.active_low[offset] ? 1 : 0);
  report_line_at(kGpioRequest, chip, output ? c.level[offset] : -1, static_cast<int32_t>(offset), now_ns());
  request->fd = fd;
  return 0;
}

int chip_ioctl(const GpioFd& g, unsigned long request, void* arg) {
  if (arg == nullptr) return failing(EFAULT);
  const GpioChip& c = config.gpio[g.chip];
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL:
      return chip_info(c, static_cast<struct gpiochip_info*>(arg));
    case GPIO_V2_GET_LINEINFO_IOCTL:
      return line_info(c, static_cast<struct gpio_v2_line_info*>(arg));
    case GPIO_V2_GET_LINE_IOCTL:
      return line_request(g.fd, g.chip, static_cast<struct gpio_v2_line_request*>(arg));
    default:
      return failing(ENOTTY);
  }
}

int request_ioctl(const GpioFd& g, unsigned long request, void* arg) {
  if (arg == nullptr) return failing(EFAULT);
  GpioChip& c = config.gpio[g.chip];
  auto* values = static_cast<struct gpio_v2_line_values*>(arg);
  int logical_flip = c.active_low[g.offset] ? 1 : 0;
  switch (request) {
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
      if (values->mask == 0) return failing(EINVAL);
      if (!c.output[g.offset]) return failing(EPERM);
      if (c.set_error != 0) return failing(c.set_error);
      if (values->mask & 1) set_gpio_level(g.chip, g.offset, static_cast<int>(values->bits & 1) ^ logical_flip);
      return 0;
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
      if (values->mask == 0) return failing(EINVAL);
      values->bits = c.level[g.offset] < 0 ? 0 : static_cast<uint64_t>(c.level[g.offset] ^ logical_flip) & values->mask;
      return 0;
    default:
      return failing(ENOTTY);
  }
}

// The close of a request frees its line. The level stays where it was: what
// the line does once free is the board's business (the harness's).
void forget_gpio(GpioFd* g) {
  g->used = false;
  if (!g->request) return;
  GpioChip& c = config.gpio[g->chip];
  c.consumer[g->offset][0] = '\0';
  report_line_at(kGpioRelease, g->chip, c.level[g->offset], static_cast<int32_t>(g->offset), now_ns());
  c.output[g->offset] = false;
  c.active_low[g->offset] = false;
  c.level[g->offset] = -1;
}

using OpendirFn = DIR* (*)(const char*);
OpendirFn real_opendir;
int (*real_fstat64)(int, struct stat64*);
ssize_t (*real_readlink)(const char*, char*, size_t);
ssize_t (*real_readlink_chk)(const char*, char*, size_t, size_t);
char* (*real_realpath)(const char*, char*);
char* (*real_realpath_chk)(const char*, char*, size_t);
int (*real_lstat)(const char*, struct stat*);
int (*real_lstat64)(const char*, struct stat64*);

// A chip's node as stat() shows it: a character device with the chip's
// number. A chip with a swap is replaced once the program has looked at it.
template <typename Stat>
void as_chip_device(int chip, Stat* info) {
  GpioChip& c = config.gpio[chip];
  if (c.decoy) return;
  c.looked_at = true;
  info->st_mode = S_IFCHR | (info->st_mode & 07777);
  info->st_rdev = c.device;
  info->st_size = 0;
}

}  // namespace

extern "C" {

// The directory of device nodes, as far as the GPIO chips go: only the
// simulated ones are found there. The simulated device tree's directories
// stand for the machine's.
DIR* opendir(const char* name) {
  load_config();
  if (config.gpio_dev[0] != '\0' && (strcmp(name, "/dev") == 0 || strcmp(name, "/dev/") == 0))
    name = config.gpio_dev;
  char tree_path[PATH_MAX];
  return next(&real_opendir, "opendir")(in_tree(name, tree_path));
}

ssize_t readlink(const char* path, char* buf, size_t size) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_readlink, "readlink")(in_tree(path, tree_path), buf, size);
}

ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buf_size) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_readlink_chk, "__readlink_chk")(in_tree(path, tree_path), buf, size, buf_size);
}

// A path of the simulated tree resolves within it: the result names the
// tree's own directory, which is then read as it is.
char* realpath(const char* path, char* resolved) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_realpath, "realpath")(in_tree(path, tree_path), resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t resolved_size) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_realpath_chk, "__realpath_chk")(in_tree(path, tree_path), resolved, resolved_size);
}

int lstat(const char* path, struct stat* info) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_lstat, "lstat")(in_tree(path, tree_path), info);
}

int lstat64(const char* path, struct stat64* info) noexcept {
  char tree_path[PATH_MAX];
  return next(&real_lstat64, "lstat64")(in_tree(path, tree_path), info);
}

int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_open, "open")(target(path, slot), flags, mode), slot, flags);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_open64, "open64")(target(path, slot), flags, mode), slot, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_openat, "openat")(dirfd, target(path, slot), flags, mode), slot, flags);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_openat64, "openat64")(dirfd, target(path, slot), flags, mode), slot, flags);
}

int __open_2(const char* path, int flags) {
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_open_2, "__open_2")(target(path, slot), flags), slot, flags);
}

int __open64_2(const char* path, int flags) {
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  if (permitted(slot, flags) == kRefuse) return -1;
  return opened(next(&real_open64_2, "__open64_2")(target(path, slot), flags), slot, flags);
}

int access(const char* path, int mode) noexcept {
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  return next(&real_access, "access")(target(path, slot), mode);
}

int close(int fd) {
  Line* line = find(fd);
  int result = next(&real_close, "close")(fd);
  if (GpioFd* g = find_gpio(fd)) forget_gpio(g);
  if (line != nullptr) {
    // Linux frees the descriptor even when close fails, so forget it always.
    line->used = false;
    report(kCalls, line->slot, line->calls);
    report(kClose, line->slot, fd);
  }
  return result;
}

// Counted only: what the program asks of the port, call by call.
Line* counted(int fd) {
  Line* line = find(fd);
  if (line != nullptr) ++line->calls;
  return line;
}

ssize_t write(int fd, const void* buf, size_t count) {
  Line* line = counted(fd);
  if (line != nullptr && count > 0) {
    if (Fault* dead = fault_in_effect(line->slot, kWriteError)) {
      errno = dead->value;
      return -1;
    }
    if (take_counted(line->slot, kWriteEintr)) {
      errno = EINTR;
      return -1;
    }
    // Writes that take nothing are reported with a count of 0, so a test
    // can see how often the program tried.
    if (take_counted(line->slot, kEagain)) {
      report(kWrite, line->slot, 0);
      errno = EAGAIN;
      return -1;
    }
    if (take_counted(line->slot, kZeroWrite)) {
      report(kWrite, line->slot, 0);
      return 0;
    }
    if (Fault* limit = fault_in_effect(line->slot, kShortWrite)) {
      if (count > static_cast<size_t>(limit->value)) count = static_cast<size_t>(limit->value);
    }
  }
  ssize_t written = next(&real_write, "write")(fd, buf, count);
  if (line != nullptr && written > 0) {
    config.written[line->slot] += written;
    driver_write(line, static_cast<size_t>(written));
  }
  return written;
}

ssize_t read(int fd, void* buf, size_t count) {
  Line* line = counted(fd);
  if (line != nullptr) {
    if (Fault* dead = fault_in_effect(line->slot, kReadError)) {
      errno = dead->value;
      return -1;
    }
    if (take_counted(line->slot, kReadEintr)) {
      errno = EINTR;
      return -1;
    }
  }
  return next(&real_read, "read")(fd, buf, count);
}

// A port whose reads fail is ready at once, with POLLERR: a program that
// polls before it reads meets the failure as it would on a dead device.
// The number of such ports among `fds`, their events set; 0: none.
int dead_ports(struct pollfd* fds, nfds_t count) {
  int failed = 0;
  for (nfds_t i = 0; i < count; ++i) {
    Line* line = fds[i].fd >= 0 ? find(fds[i].fd) : nullptr;
    if (line != nullptr && fault_in_effect(line->slot, kReadError) != nullptr) ++failed;
  }
  if (failed == 0) return 0;
  for (nfds_t i = 0; i < count; ++i) {
    Line* line = fds[i].fd >= 0 ? find(fds[i].fd) : nullptr;
    bool dead = line != nullptr && fault_in_effect(line->slot, kReadError) != nullptr;
    fds[i].revents = dead ? static_cast<short>((fds[i].events & POLLIN) | POLLERR) : 0;
  }
  return failed;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  int failed = dead_ports(fds, count);
  return failed > 0 ? failed : next(&real_poll, "poll")(fds, count, timeout);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  int failed = dead_ports(fds, count);
  return failed > 0 ? failed : next(&real_ppoll, "ppoll")(fds, count, timeout, mask);
}

// stat of a mapped path describes its slave, or the chip's device; unmapped
// serial devices do not exist, as for open.
int stat(const char* path, struct stat* info) noexcept {
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  int result = next(&real_stat, "stat")(target(path, slot), info);
  if (result == 0 && is_gpio_slot(slot)) as_chip_device(slot - kGpioSlots, info);
  return result;
}

int stat64(const char* path, struct stat64* info) noexcept {
  int slot = route(path);
  if (slot == kRefuse) return refuse();
  int result = next(&real_stat64, "stat64")(target(path, slot), info);
  if (result == 0 && is_gpio_slot(slot)) as_chip_device(slot - kGpioSlots, info);
  return result;
}

int fstat(int fd, struct stat* info) noexcept {
  int result = next(&real_fstat, "fstat")(fd, info);
  GpioFd* g = find_gpio(fd);
  if (result == 0 && g != nullptr && !g->request) as_chip_device(g->chip, info);
  return result;
}

int fstat64(int fd, struct stat64* info) noexcept {
  int result = next(&real_fstat64, "fstat64")(fd, info);
  GpioFd* g = find_gpio(fd);
  if (result == 0 && g != nullptr && !g->request) as_chip_device(g->chip, info);
  return result;
}


int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (GpioFd* g = find_gpio(fd)) {
    if (g->path_only) return failing(EBADF);
    return g->request ? request_ioctl(*g, request, arg) : chip_ioctl(*g, request, arg);
  }
  Line* line = counted(fd);
  if (line != nullptr && is_modem_request(request)) {
    if (fault_in_effect(line->slot, kNoModemLines) != nullptr) {
      errno = ENOTTY;
      return -1;
    }
    return modem_ioctl(line, request, static_cast<int*>(arg));
  }
  if (line != nullptr && is_driver_request(request)) return driver_ioctl(line, request, arg);
  if (line != nullptr && is_serial_request(request)) {
    return serial_ioctl(line, request, static_cast<struct serial_struct*>(arg));
  }
  return next(&real_ioctl, "ioctl")(fd, request, arg);
}

// The commands that take an int, the ones that take nothing, and the rest
// (a pointer), so each argument is read as what it is.
bool takes_int(int cmd) {
  return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_SETFD || cmd == F_SETFL || cmd == F_SETOWN ||
         cmd == F_SETSIG || cmd == F_SETLEASE || cmd == F_NOTIFY || cmd == F_SETPIPE_SZ || cmd == F_ADD_SEALS;
}

bool takes_nothing(int cmd) {
  return cmd == F_GETFD || cmd == F_GETFL || cmd == F_GETOWN || cmd == F_GETSIG || cmd == F_GETLEASE ||
         cmd == F_GETPIPE_SZ || cmd == F_GET_SEALS;
}

// A change of O_NONBLOCK on a mapped descriptor is reported.
int file_control(int (*real)(int, int, ...), int fd, int cmd, va_list ap) {
  int result;
  if (takes_nothing(cmd)) {
    result = real(fd, cmd);
  } else if (takes_int(cmd)) {
    result = real(fd, cmd, va_arg(ap, int));
  } else {
    result = real(fd, cmd, va_arg(ap, void*));
  }
  if (cmd != F_SETFL || result == -1) return result;
  int err = errno;
  Line* line = counted(fd);
  if (line != nullptr) report(kFileFlags, line->slot, file_flags(fd));
  errno = err;
  return result;
}

int (*real_fcntl64)(int, int, ...);

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int result = file_control(next(&real_fcntl, "fcntl"), fd, cmd, ap);
  va_end(ap);
  return result;
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int result = file_control(next(&real_fcntl64, "fcntl64"), fd, cmd, ap);
  va_end(ap);
  return result;
}

int tcdrain(int fd) {
  Line* line = counted(fd);
  if (line != nullptr) driver_drain(line);
  return next(&real_tcdrain, "tcdrain")(fd);
}

int tcflush(int fd, int selector) noexcept {
  Line* line = counted(fd);
  if (line == nullptr) return next(&real_tcflush, "tcflush")(fd, selector);
  if (flushes_output(selector)) driver_flush(line);
  if (selector == TCOFLUSH) return 0;
  report(kInputFlush, line->slot, 0);
  return next(&real_tcflush, "tcflush")(fd, selector == TCIOFLUSH ? TCIFLUSH : selector);
}

int tcsetattr(int fd, int action, const struct termios* settings) noexcept {
  int result = next(&real_tcsetattr, "tcsetattr")(fd, action, settings);
  Line* line = counted(fd);
  if (line != nullptr && result == 0) {
    line->baud = baud_of(cfgetospeed(settings));
    if (load_config().adapters[line->slot].kind == kCapped && line->baud > kCappedRate) line->baud = kCappedRate;
    line->stop_bits = (settings->c_cflag & CSTOPB) ? 2 : 1;
    report(kSpeed, line->slot, line->baud);
    report(kStopBits, line->slot, line->stop_bits);
    // B0 is the hang-up speed: the driver drops DTR and RTS.
    if (line->baud == 0) {
      set_dtr(line, false);
      set_rts(line, false);
    }
  }
  return result;
}

}  // extern "C"
