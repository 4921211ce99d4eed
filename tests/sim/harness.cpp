// The plumbing between the real kestrin binary and the simulated chips.
//
// kestrin runs with the ttymap interposer preloaded. Its table paths open pty
// slaves; every open, close, DTR change, speed change and write on them is
// reported through an event pipe, in the order kestrin made the calls. The
// harness takes the bytes of each write from the pty master when the write's
// event comes, so a chip sees bytes and line events in their true order and
// with kestrin's own timestamps. The chips' replies go back through the
// master, each chunk not before its time.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "device_tree.h"
#include "image.h"

extern char** environ;

namespace sim {
namespace {

// The record of TTYMAP_EVENT_FD, as ttymap.cpp writes it.
struct TtymapEvent {
  int32_t kind;
  int32_t slot;
  int32_t value;
  int32_t line;
  int64_t t_ns;
};
static_assert(sizeof(TtymapEvent) == 24, "the event record is 24 bytes on every build");

// Beyond the PortEventKind values: `value` bytes were written, and they are
// in the pty when this event arrives; t_ns is when the first starts on the
// line. An output flush comes as two events: the start holds the port's
// bytes back from the chip until the second says how many were dropped.
const int32_t kWriteEvent = 5;
const int32_t kOutputFlushStartEvent = 7;
const int32_t kOutputFlushEvent = 8;
const int32_t kSerialFlagsEvent = 9;  // value: the flags a TIOCSSERIAL set
const int32_t kCallsEvent = 10;       // value: the calls made on a descriptor, at its close
const int32_t kFileFlagsEvent = 11;   // value: 1 O_NONBLOCK, 2 FD_CLOEXEC; at the open and each F_SETFL
const int32_t kInputFlushEvent = 12;  // a tcflush of the input
const int32_t kStopBitsEvent = 16;    // value: 1 or 2 stop bits, after a kPortSpeed (13 to 15: GPIO)

// A GPIO chip's events (GpioEvent::Kind, and an open of its node): the slot
// is the chip's.
const int32_t kGpioOpenEvent = 17;  // value: the open's flags
bool is_gpio_event(int32_t kind) {
  return (kind >= GpioEvent::request && kind <= GpioEvent::release) || kind == kGpioOpenEvent;
}

// The device number of the simulated chip in slot `slot`: the kernel hands
// the GPIO chips a major of its own choosing.
const int kGpioMajor = 254;

const int kAsyncLowLatency = 1 << 13;  // ASYNC_LOW_LATENCY

// The events of the bytes themselves, as opposed to the line's own events.
bool is_data_event(int32_t kind) {
  return kind == kWriteEvent || kind == kOutputFlushStartEvent || kind == kOutputFlushEvent ||
         kind == kSerialFlagsEvent || kind == kCallsEvent || kind == kFileFlagsEvent || kind == kInputFlushEvent ||
         kind == kStopBitsEvent;
}

// A speed kestrin never uses, so `restored` means something.
const speed_t kInitialSpeed = B9600;
const int kInitialBaud = 9600;

// How long the pty may take to deliver bytes that kestrin has written.
const int64_t kDeliveryNs = INT64_C(2000000000);

// How often the keyboard looks whether kestrin has made it raw.
const int64_t kKeyboardPollNs = INT64_C(2000000);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a new descriptor above 0..2: kestrin's standard streams are set up
// by dup2 onto those numbers, which must not overwrite one of our sources
// (the harness itself may run with its standard input closed).
Fd above_stdio(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (moved < 0) fail("fcntl F_DUPFD_CLOEXEC");
  return Fd(moved);
}

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  Fd read = above_stdio(fds[0]);
  return {std::move(read), above_stdio(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl O_NONBLOCK");
}

int64_t byte_ns(int baud, int stop_bits = 1) { return (9 + stop_bits) * INT64_C(1000000000) / baud; }

// A pty pair; the harness keeps the slave open for the whole run, so the
// master never sees a hang-up and the slave's settings can be read at the end.
struct Pty {
  Fd master;
  Fd slave;
  std::string slave_path;
  struct termios before;
};

Pty open_pty() {
  Pty pty;
  pty.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.master.get() < 0 || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0) {
    fail("posix_openpt");
  }
  char name[128];
  if (ptsname_r(pty.master.get(), name, sizeof name) != 0) fail("ptsname_r");
  pty.slave_path = name;
  pty.slave = Fd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.slave.get() < 0) fail("open " + pty.slave_path);

  struct termios settings;
  if (tcgetattr(pty.slave.get(), &settings) != 0) fail("tcgetattr " + pty.slave_path);
  cfmakeraw(&settings);
  cfsetispeed(&settings, kInitialSpeed);
  cfsetospeed(&settings, kInitialSpeed);
  if (tcsetattr(pty.slave.get(), TCSANOW, &settings) != 0) fail("tcsetattr " + pty.slave_path);
  if (tcgetattr(pty.slave.get(), &pty.before) != 0) fail("tcgetattr " + pty.slave_path);
  set_nonblocking(pty.master.get());
  return pty;
}

// A pty for one of kestrin's standard streams, as a terminal emulator
// would give it: the default (cooked) settings and 80 columns (or as many
// as given; 0 is a terminal that tells no width).
Pty open_terminal_pty(int columns = 80) {
  Pty pty;
  pty.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.master.get() < 0 || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0) {
    fail("posix_openpt");
  }
  pty.master = above_stdio(pty.master.release());
  char name[128];
  if (ptsname_r(pty.master.get(), name, sizeof name) != 0) fail("ptsname_r");
  pty.slave_path = name;
  pty.slave = above_stdio(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.slave.get() < 0) fail("open " + pty.slave_path);
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (ioctl(pty.slave.get(), TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ " + pty.slave_path);
  if (tcgetattr(pty.slave.get(), &pty.before) != 0) fail("tcgetattr " + pty.slave_path);
  return pty;
}

bool same_settings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// One simulated port: its pty, its chip and the chip's replies in flight.
struct SimPort {
  SimPort(const Port& port) : number(port.number), chip(chip_options(port.chip)), adapter(port.adapter) {
    result.path = port.path.empty() ? port_path(port.number) : port.path;
    result.serial_flags_after = port.serial_flags;
    if (adapter != kAdapterUart && adapter != kAdapterFtdi && adapter != kAdapterFixedLatency &&
        adapter != kAdapterCp2102)
      throw std::invalid_argument("unknown adapter \"" + adapter + "\"");
    holds_packets = adapter != kAdapterUart && adapter != kAdapterCp2102;
    latency_ms = adapter == kAdapterFtdi && (port.serial_flags & kAsyncLowLatency) ? kAdapterLowLatencyMs
                                                                                   : kAdapterLatencyMs;
  }

  int number;
  Pty pty;
  Propeller chip;
  std::deque<Chunk> outbox;  // replies not yet (wholly) on the line
  std::deque<uint8_t> written;  // read from the master, its write event not yet seen
  struct WireByte {
    uint8_t value;
    int64_t arrival_ns;  // when its stop bit has reached the chip
  };
  std::deque<WireByte> wire;  // written and not yet at the chip, in line order
  bool flushing = false;      // between the two events of an output flush
  size_t head_sent = 0;      // bytes of outbox.front() already written
  bool blocked = false;      // the master is full; wait until it takes more
  int baud = kInitialBaud;
  int stop_bits = 1;
  int64_t line_free_ns = 0;  // paced: when the last reply byte has left the line

  // The adapter's receive side: bytes from the chip wait in `packet` until
  // it is full or packet_due_ns, then in `to_host` until the master takes them.
  std::string adapter;
  bool holds_packets = false;
  int latency_ms = kAdapterLatencyMs;
  std::vector<uint8_t> packet;
  int64_t packet_due_ns = 0;
  std::deque<uint8_t> to_host;
  Fd lock_holder;            // Port::locked_elsewhere: the open that holds the flock
  int input_flushes = 0;     // since the last write
  PortResult result;
};

// ELF class of a file: 1 for 32-bit, 2 for 64-bit, 0 for anything else.
int elf_class(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[5] = {};
  if (!file.read(header, sizeof header) || memcmp(header, "\x7f" "ELF", 4) != 0) return 0;
  return header[4];
}

// Whether a binary names the sanitizer runtime among its libraries.
bool links_sanitizer(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return bytes.find("libasan.so") != std::string::npos;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The preload list for `program`. Without the interposer kestrin would open
// the machine's real serial devices, so anything that would keep it from
// loading is an error here rather than a warning of the dynamic loader.
std::string preload_for(const std::string& program) {
  int word = elf_class(program);
  if (word == 0) throw std::runtime_error(program + " is not an ELF executable");
  if (elf_class(TTYMAP_LIB) != word) {
    throw std::runtime_error(std::string(TTYMAP_LIB) +
                             " is missing or does not match the word size of " + program);
  }
  std::string sanitizer = SANITIZER_PRELOAD;
  if (sanitizer.empty() || !links_sanitizer(program)) return TTYMAP_LIB;
  if (elf_class(sanitizer) != word) {
    throw std::runtime_error(sanitizer + " does not match the word size of " + program);
  }
  return sanitizer + ":" + TTYMAP_LIB;
}

// The harness's environment without anything that would steer the
// interposer, the terminal type or kestrin's port, and with the run's own variables.
std::vector<std::string> child_environment(const Run& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("TTYMAP_", 0) == 0 || entry.rfind("TERM=", 0) == 0 ||
        entry.rfind("KESTRIN_PORT=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : run.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Standard input for kestrin: the text through a pipe that is closed at once
// (or later, through *writer), or an empty regular file.
Fd make_stdin(const Run& run, Fd* writer) {
  if (run.stdin_is_empty_file) {
    char name[] = "/tmp/kestrin-stdin-XXXXXX";
    Fd file = above_stdio(mkostemp(name, O_CLOEXEC));
    if (file.get() < 0) fail("mkostemp");
    unlink(name);
    return file;
  }
  Pipe pipe = make_pipe();
  if (run.stdin_text.size() > 65536) {
    fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(run.stdin_text.size()));
  }
  set_nonblocking(pipe.write.get());
  ssize_t written = run.stdin_text.empty()
                        ? 0
                        : write(pipe.write.get(), run.stdin_text.data(), run.stdin_text.size());
  if (written != static_cast<ssize_t>(run.stdin_text.size())) {
    throw std::invalid_argument("stdin_text does not fit into a pipe");
  }
  if (run.stdin_open_ms > 0) *writer = std::move(pipe.write);
  return std::move(pipe.read);
}

// A started kestrin; killed and reaped if the harness gives up on it.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string describe(const Run& run, const std::string& program) {
  std::string text = program;
  for (const std::string& arg : run.args) text += " " + arg;
  return text;
}

// A simulated GPIO chip and what kestrin did with it.
struct SimGpio {
  std::string path;
  GpioResult result;
};

// The emulated cogs of several boards at once are more than one core runs
// in real time (one board's fast loader at 2000000 bit/s takes about a
// fifth of a core), and a chip that lags the line answers late. So where two
// or more chips run cogs, their catching up with the line is shared out
// among threads, each chip on one; a chip's state is its own alone, and the
// round goes on when all are done.
class ChipThreads {
 public:
  ChipThreads() = default;
  ChipThreads(const ChipThreads&) = delete;
  ChipThreads& operator=(const ChipThreads&) = delete;
  ~ChipThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Runs job(0) to job(count - 1), on this thread and the others.
  void run(size_t count, const std::function<void(size_t)>& job) {
    const size_t wanted = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency())) - 1;
    while (threads_.size() < wanted) threads_.emplace_back([this] { work(); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      count_ = count;
      next_ = 0;
      busy_ = threads_.size();
      ++generation_;
    }
    start_.notify_all();
    take_jobs();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void take_jobs() {
    for (size_t i; (i = next_++) < count_;) (*job_)(i);
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      take_jobs();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) finished_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, finished_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

// The poll loop of one run.
class Simulation {
 public:
  Simulation(std::deque<SimPort>& ports, std::vector<SimGpio>& gpio, bool paced, Fd events, Fd out, Fd err)
      : ports_(ports), gpio_(gpio), paced_(paced), events_(std::move(events)), out_(std::move(out)),
        err_(std::move(err)) {
    set_nonblocking(events_.get());
  }

  // Keeps kestrin's standard input open until `at_ns`.
  void end_stdin_at(Fd writer, int64_t at_ns) {
    stdin_writer_ = std::move(writer);
    stdin_end_ns_ = at_ns;
  }

  // Standard input is a pty: types `keys` once kestrin has made it raw.
  // With `shows_out`, what the pty shows is kestrin's standard output.
  void type_when_raw(Pty* keyboard, const std::string& keys, const std::string& after_out, bool shows_out) {
    keyboard_ = keyboard;
    keys_ = keys;
    keys_after_out_ = after_out;
    keyboard_shows_out_ = shows_out;
  }

  // Sends `sig` to `pid` once standard output holds `text`.
  void signal_when(pid_t pid, int sig, const std::string& text) {
    signal_pid_ = pid;
    signal_ = sig;
    signal_text_ = text;
  }

  bool signal_sent() const { return signal_sent_; }

  // Runs until kestrin has closed its standard output and error and the
  // event pipe (which it holds until it exits, even with both streams
  // closed from the start). Returns false when the deadline passed first.
  bool run_until_done(int64_t deadline_ns) {
    while (out_.get() >= 0 || err_.get() >= 0 || events_.get() >= 0) {
      int64_t now = now_ns();
      if (now >= deadline_ns) return false;
      int64_t wake = deadline_ns;
      if (stdin_writer_.get() >= 0) {
        if (now >= stdin_end_ns_) stdin_writer_.reset();
        else wake = std::min(wake, stdin_end_ns_);
      }
      // Bytes go to the chip only up to the moment the event pipe was last
      // found empty, so an output flush is always seen before the bytes it
      // dropped would have arrived.
      drain_events();
      const int64_t until = std::min(now, events_seen_ns_);
      std::vector<SimPort*> acting;
      for (SimPort& port : ports_) {
        if (!port.result.unplugged && port.chip.unplug_ns() <= now) unplug(port);
        if (!port.result.unplugged) wake = std::min(wake, port.chip.unplug_ns());
        wake = std::min(wake, deliver_due(port, until));
        if (!port.result.unplugged && port.chip.runs_by_itself()) acting.push_back(&port);
      }
      wake = std::min(wake, advance_chips(acting, until));
      for (SimPort& port : ports_) {
        wake = std::min(wake, send_due(port, now));
        wake = std::min(wake, pass_packets(port, now));
      }
      if (!keys_.empty() && !type_keys()) wake = std::min(wake, now + kKeyboardPollNs);
      send_signal_when_due();
      // Moments of Run::interrupt and Run::rival are looked for often.
      if (progress_) wake = std::min(wake, now + 2000000);
      wait_and_handle(std::max<int64_t>(0, wake - now_ns()));
      if (progress_) progress_();
    }
    return true;
  }

  // Called after each round of the poll loop.
  void on_progress(std::function<void()> hook) { progress_ = std::move(hook); }

  // Takes the events that are left once kestrin has exited.
  void finish() {
    drain_events();
    for (SimPort& port : ports_) {
      // The board has gone on by itself up to kestrin's exit.
      deliver_due(port, events_seen_ns_);
      advance_chip(port, events_seen_ns_);
      port.chip.finish();
    }
    // What kestrin showed last on the keyboard's terminal.
    for (pollfd fd = {keyboard_ ? keyboard_->master.get() : -1, POLLIN, 0};
         keyboard_ && poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);)
      read_keyboard();
    for (SimPort& port : ports_) {
      // What was still in the transmit buffer goes out after the exit, as
      // a driver sends it before it lets the port close.
      deliver_due(port, INT64_MAX);
      read_master(port);
      if (!port.written.empty()) {
        throw std::runtime_error("bytes reached " + port.result.path +
                                 " past the interposer (a write it did not see)");
      }
    }
  }

  std::string out_text, err_text;

 private:
  // The adapter is pulled out: closing the master hangs the slave up, as
  // the USB serial driver does when its device goes.
  void unplug(SimPort& port) {
    port.pty.master.reset();
    port.result.unplugged = true;
    port.outbox.clear();
    port.written.clear();
    port.wire.clear();
  }

  // Types the keys if the keyboard's pty is raw; true once they are typed.
  bool type_keys() {
    struct termios now;
    if (tcgetattr(keyboard_->slave.get(), &now) != 0) fail("tcgetattr " + keyboard_->slave_path);
    if (now.c_lflag & ICANON) return false;
    if (out_text.find(keys_after_out_) == std::string::npos) return false;
    if (write(keyboard_->master.get(), keys_.data(), keys_.size()) != static_cast<ssize_t>(keys_.size())) {
      fail("write " + keyboard_->slave_path);
    }
    keys_.clear();
    return true;
  }

  void send_signal_when_due() {
    if (signal_ == 0 || signal_sent_ || out_text.find(signal_text_) == std::string::npos) return;
    kill(signal_pid_, signal_);
    signal_sent_ = true;
  }

  void wait_and_handle(int64_t timeout_ns) {
    std::vector<pollfd> fds;
    fds.push_back({events_.get(), POLLIN, 0});
    fds.push_back({out_.get(), POLLIN, 0});
    fds.push_back({err_.get(), POLLIN, 0});
    for (SimPort& port : ports_) {
      fds.push_back({port.pty.master.get(), static_cast<short>(POLLIN | (port.blocked ? POLLOUT : 0)), 0});
    }
    // What the keyboard's pty shows: its echo, read and dropped, or
    // kestrin's standard output.
    fds.push_back({keyboard_ ? keyboard_->master.get() : -1, POLLIN, 0});
    struct timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000),
                               static_cast<long>(timeout_ns % 1000000000)};
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) {
      if (errno == EINTR) return;
      fail("ppoll");
    }
    // Line events first: they come before the output that follows them.
    if (fds[0].revents != 0) drain_events();
    if (fds[1].revents != 0) read_stream(out_, out_text);
    if (fds[2].revents != 0) read_stream(err_, err_text);
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (fds[3 + i].revents & POLLOUT) ports_[i].blocked = false;
      if (fds[3 + i].revents & POLLIN) read_master(ports_[i]);
    }
    if (fds.back().revents & POLLIN) read_keyboard();
  }

  void read_keyboard() {
    char shown[256];
    ssize_t n = read(keyboard_->master.get(), shown, sizeof shown);
    if (n < 0 && errno != EINTR && errno != EAGAIN) fail("read " + keyboard_->slave_path);
    if (n > 0 && keyboard_shows_out_) out_text.append(shown, static_cast<size_t>(n));
  }

  void read_stream(Fd& fd, std::string& text) {
    char buf[4096];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fd.reset();
    }
  }

  void drain_events() {
    for (;;) {
      int64_t asked_ns = now_ns();
      if (events_.get() < 0) {
        events_seen_ns_ = asked_ns;
        return;
      }
      char buf[sizeof(TtymapEvent) * 64];
      ssize_t n = read(events_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        events_seen_ns_ = asked_ns;
        return;
      }
      if (n <= 0) {
        events_.reset();  // kestrin has gone
        continue;
      }
      partial_.append(buf, static_cast<size_t>(n));
      size_t whole = partial_.size() / sizeof(TtymapEvent);
      for (size_t i = 0; i < whole; ++i) {
        TtymapEvent event;
        memcpy(&event, partial_.data() + i * sizeof event, sizeof event);
        handle(event);
      }
      partial_.erase(0, whole * sizeof(TtymapEvent));
    }
  }

  // A GPIO line's event goes to every chip whose reset is wired to it; a
  // freed line is as nobody drives it.
  void handle_gpio(const TtymapEvent& event) {
    if (event.slot < 0 || static_cast<size_t>(event.slot) >= gpio_.size()) {
      throw std::runtime_error("ttymap reported an unknown GPIO chip " + std::to_string(event.slot));
    }
    SimGpio& chip = gpio_[static_cast<size_t>(event.slot)];
    if (event.kind == kGpioOpenEvent) {
      chip.result.opens.push_back(event.value);
      return;
    }
    chip.result.events.push_back({event.kind, event.line, event.value, event.t_ns});
    int level = event.kind == GpioEvent::release ? -1 : event.value;
    for (SimPort& port : ports_) {
      const ChipOptions& wiring = port.chip.options();
      if (wiring.reset_line != ChipOptions::ResetLine::gpio || wiring.gpio_chip != chip.path ||
          wiring.gpio_line != event.line)
        continue;
      deliver_due(port, event.t_ns);
      port.chip.gpio(level, event.t_ns);
      take_replies(port);
      if (!paced_) deliver_due(port, INT64_MAX);
    }
  }

  void handle(const TtymapEvent& event) {
    if (is_gpio_event(event.kind)) {
      handle_gpio(event);
      return;
    }
    if (event.slot < 0 || static_cast<size_t>(event.slot) >= ports_.size()) {
      throw std::runtime_error("ttymap reported an unknown slot " + std::to_string(event.slot));
    }
    SimPort& port = ports_[static_cast<size_t>(event.slot)];
    // The bytes that reached the chip before this event come first.
    if (event.kind != kWriteEvent) deliver_due(port, event.t_ns);
    switch (event.kind) {
      case kPortOpen:
        ++port.result.opens;
        port.chip.opened(event.t_ns);
        break;
      case kPortClose:
        ++port.result.closes;
        break;
      case kPortDtr:
        port.chip.dtr(event.value != 0, event.t_ns);
        break;
      case kPortRts:
        port.chip.rts(event.value != 0, event.t_ns);
        break;
      case kPortSpeed:
        if (event.value > 0) port.baud = event.value;
        port.chip.speed(event.value, event.t_ns);
        break;
      case kWriteEvent:
        take_written(port, event.value, event.t_ns);
        break;
      case kOutputFlushStartEvent:
        port.flushing = true;
        break;
      case kOutputFlushEvent:
        drop_unsent(port, event.value, event.t_ns);
        break;
      case kCallsEvent:
        port.result.calls += event.value;
        break;
      case kFileFlagsEvent:
        port.result.file_flags.push_back({(event.value & 1) != 0, (event.value & 2) != 0,
                                          port.result.events.size(), port.result.writes.size()});
        break;
      case kInputFlushEvent:
        ++port.input_flushes;
        break;
      case kStopBitsEvent:
        port.stop_bits = event.value;
        port.chip.stop_bits(event.value, event.t_ns);
        break;
      case kSerialFlagsEvent:
        port.result.serial_flags.push_back(event.value);
        port.result.serial_flags_after = event.value;
        if (port.adapter == kAdapterFtdi)
          port.latency_ms = (event.value & kAsyncLowLatency) ? kAdapterLowLatencyMs : kAdapterLatencyMs;
        break;
      default:
        throw std::runtime_error("ttymap reported an unknown event " + std::to_string(event.kind));
    }
    if (!is_data_event(event.kind)) {
      PortEvent reported = {event.kind, event.value, event.t_ns, {}};
      if (event.kind == kPortSpeed) tcgetattr(port.pty.slave.get(), &reported.settings);
      port.result.events.push_back(reported);
    }
    if (event.kind != kWriteEvent) take_replies(port);
    // Unpaced, the line is instantaneous: the bytes are at the chip at once.
    if (!paced_) deliver_due(port, INT64_MAX);
  }

  // Reads whatever the master holds. A pty wakes a blocked writer only once
  // its reader has nearly emptied the buffer, so it is always drained.
  void read_master(SimPort& port) {
    if (port.result.unplugged) return;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = read(port.pty.master.get(), buf, sizeof buf);
      if (n > 0) {
        port.written.insert(port.written.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) fail("read " + port.result.path);
      return;
    }
  }

  // Gives the `count` bytes of one write to the chip with the time kestrin
  // wrote them.
  void take_written(SimPort& port, int count, int64_t t_ns) {
    if (port.result.unplugged) return;  // went with the adapter
    size_t wanted = static_cast<size_t>(count);
    int64_t give_up = now_ns() + kDeliveryNs;
    read_master(port);
    while (port.written.size() < wanted) {
      if (now_ns() >= give_up) {
        throw std::runtime_error(port.result.path + ": kestrin wrote " + std::to_string(count) +
                                 " bytes, the pty delivered " + std::to_string(port.written.size()));
      }
      pollfd fd = {port.pty.master.get(), POLLIN, 0};
      poll(&fd, 1, 10);
      read_master(port);
    }
    // Paced, the bytes leave the transmit buffer one frame time apart.
    int64_t frame = paced_ ? byte_ns(port.baud, port.stop_bits) : 0;
    for (size_t i = 0; i < wanted; ++i)
      port.wire.push_back({port.written[i], t_ns + static_cast<int64_t>(i + 1) * frame});
    port.written.erase(port.written.begin(), port.written.begin() + static_cast<long>(wanted));
    port.result.writes.push_back(count);
    port.result.input_flushes_before.push_back(port.input_flushes);
    port.input_flushes = 0;
  }

  // Hands the chip the bytes that have reached it by `until`; returns when
  // the next one will.
  int64_t deliver_due(SimPort& port, int64_t until) {
    if (port.flushing) return INT64_MAX;
    bool delivered = false;
    while (!port.wire.empty() && port.wire.front().arrival_ns <= until) {
      port.chip.receive(&port.wire.front().value, 1, port.wire.front().arrival_ns);
      port.wire.pop_front();
      delivered = true;
    }
    if (delivered) take_replies(port);
    return port.wire.empty() ? INT64_MAX : port.wire.front().arrival_ns;
  }

  // The last `count` bytes written were dropped from the transmit buffer.
  void drop_unsent(SimPort& port, int count, int64_t t_ns) {
    port.flushing = false;
    if (count < 0 || static_cast<size_t>(count) > port.wire.size()) {
      throw std::runtime_error(port.result.path + ": ttymap dropped " + std::to_string(count) +
                               " bytes, the line held " + std::to_string(port.wire.size()));
    }
    port.wire.erase(port.wire.end() - count, port.wire.end());
    port.result.output_flushes.push_back({t_ns, count});
  }

  // The chips that act by themselves, each up to `until`: on threads where
  // two or more run cogs. Returns when the first wants to run again.
  int64_t advance_chips(const std::vector<SimPort*>& acting, int64_t until) {
    std::vector<int64_t> next(acting.size(), INT64_MAX);
    auto advance = [&](size_t i) { next[i] = advance_chip(*acting[i], until); };
    size_t cogs = 0;
    for (const SimPort* port : acting) cogs += port->chip.cogs_running() ? 1 : 0;
    if (cogs > 1)
      chip_threads_.run(acting.size(), advance);
    else
      for (size_t i = 0; i < acting.size(); ++i) advance(i);
    return next.empty() ? INT64_MAX : *std::min_element(next.begin(), next.end());
  }

  // A chip that acts by itself (its emulated cogs, or its ROM waiting out
  // its window) runs up to `until`; returns when it wants to run again.
  int64_t advance_chip(SimPort& port, int64_t until) {
    if (port.result.unplugged || !port.chip.runs_by_itself()) return INT64_MAX;
    int64_t next = port.chip.advance(until);
    take_replies(port);
    return next;
  }

  void take_replies(SimPort& port) {
    std::vector<Chunk> replies = port.chip.take_output();
    port.outbox.insert(port.outbox.end(), replies.begin(), replies.end());
  }

  // Puts the replies that are due on the line; returns when the next is due.
  int64_t send_due(SimPort& port, int64_t now) {
    if (port.result.unplugged) port.outbox.clear();
    while (!port.outbox.empty()) {
      Chunk& chunk = port.outbox.front();
      int64_t due = paced_ ? std::max(chunk.at_ns, port.line_free_ns) : chunk.at_ns;
      if (due > now) return due;
      if (port.blocked) return INT64_MAX;
      // Paced: one byte at a time, each a frame's time after the previous.
      size_t left = chunk.bytes.size() - port.head_sent;
      size_t n = paced_ ? std::min<size_t>(1, left) : left;
      ssize_t written = n == 0                 ? 0
                        : port.holds_packets ? to_adapter(port, chunk.bytes.data() + port.head_sent, n, now)
                                             : write(port.pty.master.get(), chunk.bytes.data() + port.head_sent, n);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail("write " + port.result.path);
        port.blocked = true;
        return INT64_MAX;
      }
      port.head_sent += static_cast<size_t>(written);
      port.result.bytes_to_host += static_cast<size_t>(written);
      // From when it was due, not from when this loop came round to it: a
      // loop that wakes late sends the next bytes at once, so the line
      // keeps its rate, as a real one does, however busy the machine.
      if (paced_) port.line_free_ns = due + written * byte_ns(port.baud, port.stop_bits);
      if (port.head_sent == chunk.bytes.size()) {
        port.outbox.pop_front();
        port.head_sent = 0;
      }
    }
    return INT64_MAX;
  }

  // The adapter takes the bytes from the line into its packet; a full
  // packet goes to the host at once.
  ssize_t to_adapter(SimPort& port, const uint8_t* bytes, size_t n, int64_t now) {
    for (size_t i = 0; i < n; ++i) {
      if (port.packet.empty()) port.packet_due_ns = now + port.latency_ms * INT64_C(1000000);
      port.packet.push_back(bytes[i]);
      if (port.packet.size() == static_cast<size_t>(kAdapterPacketBytes)) pass_packet(port);
    }
    return static_cast<ssize_t>(n);
  }

  void pass_packet(SimPort& port) {
    port.to_host.insert(port.to_host.end(), port.packet.begin(), port.packet.end());
    port.packet.clear();
  }

  // Passes the packet on when its latency timer has run out, and puts what
  // the adapter has passed on into the master; returns when next due.
  int64_t pass_packets(SimPort& port, int64_t now) {
    if (port.result.unplugged) {
      port.packet.clear();
      port.to_host.clear();
    }
    if (!port.packet.empty() && port.packet_due_ns <= now) pass_packet(port);
    while (!port.to_host.empty() && !port.blocked) {
      uint8_t buf[4096];
      size_t n = std::min(sizeof buf, port.to_host.size());
      std::copy(port.to_host.begin(), port.to_host.begin() + static_cast<long>(n), buf);
      ssize_t written = write(port.pty.master.get(), buf, n);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail("write " + port.result.path);
        port.blocked = true;
        break;
      }
      port.to_host.erase(port.to_host.begin(), port.to_host.begin() + written);
    }
    return port.packet.empty() ? INT64_MAX : port.packet_due_ns;
  }

  std::deque<SimPort>& ports_;
  std::vector<SimGpio>& gpio_;
  bool paced_;
  Fd stdin_writer_;
  int64_t stdin_end_ns_ = 0;
  Fd events_;
  Fd out_;
  Fd err_;
  std::string partial_;  // an event record split across reads
  int64_t events_seen_ns_ = 0;  // every event reported before this has been handled
  Pty* keyboard_ = nullptr;
  bool keyboard_shows_out_ = false;
  std::string keys_;     // not yet typed
  std::string keys_after_out_;
  pid_t signal_pid_ = -1;
  int signal_ = 0;
  std::string signal_text_;
  bool signal_sent_ = false;
  std::function<void()> progress_;
  ChipThreads chip_threads_;
};

// Waits for kestrin to exit; returns its status, or -1 at the deadline.
int wait_for_exit(Child& child, int64_t deadline_ns) {
  for (;;) {
    int status;
    pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) fail("waitpid");
    if (done == child.pid) {
      child.pid = -1;
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (now_ns() >= deadline_ns) return -1;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::string port_path(int number) {
  if (number >= 1 && number <= 16) return "/dev/ttyS" + std::to_string(number - 1);
  if (number >= 17 && number <= 22) return "/dev/ttyUSB" + std::to_string(number - 17);
  throw std::invalid_argument("port number " + std::to_string(number) + " is not in 1..22");
}

namespace {

bool is_regular(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::vector<uint8_t> first_image(const Run& run) {
  bool options = true;
  for (const std::string& arg : run.args) {
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg.size() > 1 && arg[0] == '-') continue;
    const std::string path = arg[0] == '/' || run.cwd.empty() ? arg : run.cwd + "/" + arg;
    const bool named = arg.find(".binary") != std::string::npos || arg.find(".bin") != std::string::npos ||
                       arg.find(".eeprom") != std::string::npos;
    const std::string opened = named || !is_regular(path + ".binary") ? path : path + ".binary";
    if (!is_regular(opened)) continue;  // an option's value, such as the port
    std::ifstream in(opened, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return {};
}

bool asks_for_eeprom(const Run& run) {
  for (const std::string& arg : run.args) {
    if (arg == "--") return false;
    if (arg == "-e" || (arg.size() > 3 && arg.compare(0, 4, "--ee") == 0 && std::string("--eeprom").compare(0, arg.size(), arg) == 0))
      return true;
  }
  return false;
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrin-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  write_file(file(name), bytes);
  return file(name);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  return write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

namespace {

// What a USB adapter's descriptors say, for the device list: the chip of
// each adapter model, and a serial number that says whose it is.
std::vector<std::string> usb_ids(const std::string& adapter, int number, std::string* driver) {
  const std::string serial = "PROPSIM" + std::to_string(number);
  if (adapter == kAdapterFtdi || adapter == kAdapterFixedLatency) {
    *driver = "ftdi_sio";
    return {"0403", "6001", "FTDI", "FT232R USB UART", serial};
  }
  if (adapter == kAdapterCp2102) {
    *driver = "cp210x";
    return {"10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", serial};
  }
  *driver = "pl2303";
  return {"067b", "2303", "Prolific Technology Inc.", "USB-Serial Controller", serial};
}

// udev's by-id name of a USB device: its manufacturer, product and serial,
// blanks as underscores.
std::string by_id_name(const std::vector<std::string>& ids, const std::string& interface) {
  std::string name = "usb-" + ids[2] + "_" + ids[3] + "_" + ids[4] + "-" + interface;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// One port in the tree, as Linux would publish it (see publish_ports);
// `index` tells its USB device and controller from the others'.
void publish(DeviceTree& tree, const Port& port, int index) {
  const std::string path = port.path.empty() ? port_path(port.number) : port.path;
  const std::string name = base_name(path);
  if (path != "/dev/" + name || name.rfind("tty", 0) != 0) return;
  const std::string usb = "1-" + std::to_string(index + 1);
  if (name.rfind("ttyUSB", 0) == 0) {
    std::string driver;
    std::vector<std::string> ids = usb_ids(port.adapter, port.number, &driver);
    tree.usb_serial(name, usb, driver, ids);
    tree.by_id(by_id_name(ids, "if00-port0"), name);
  } else if (name.rfind("ttyACM", 0) == 0) {
    std::vector<std::string> ids = {"2e8a", "000a", "Raspberry Pi", "Pico", "PROPSIM" + std::to_string(port.number)};
    tree.acm(name, usb, ids);
    tree.by_id(by_id_name(ids, "if00"), name);
  } else {
    tree.uart(name, "00:" + std::to_string(10 + index), "serial", "4");
  }
}

}  // namespace

void publish_ports(const std::vector<Port>& ports, const std::string& root) {
  DeviceTree tree(root);
  for (size_t i = 0; i < ports.size(); ++i) publish(tree, ports[i], static_cast<int>(i));
}

namespace {

// A regular file that is already unlinked: somewhere for a rival's output.
Fd scratch_file() {
  char name[] = "/tmp/kestrin-rival-XXXXXX";
  Fd file = above_stdio(mkostemp(name, O_CLOEXEC));
  if (file.get() < 0) fail("mkostemp");
  unlink(name);
  return file;
}

std::string file_text(const Fd& file) {
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(file.get(), buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Starts `program` with the descriptors given for 0..2 (-1: closed).
// With file_size_limit >= 0 it may write no more than that to a file.
pid_t spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            const int (&stdio)[3], const std::string& cwd, const std::vector<int>& ignored = {},
            int64_t file_size_limit = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio[fd] >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
    else
      posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Signals as a shell gives them to a command: none blocked, every one at
  // its default, whatever the test runner ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, handled;
  sigemptyset(&none);
  sigfillset(&handled);
  for (int sig : ignored) sigdelset(&handled, sig);
  // An ignored signal reaches the child only by inheritance.
  std::vector<struct sigaction> saved(ignored.size());
  for (size_t i = 0; i < ignored.size(); ++i) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(ignored[i], &ignore, &saved[i]);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &handled);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Limits reach the child only by inheritance too. No core file: the
  // signals that end kestrin include some whose default dumps one.
  struct rlimit saved_core, saved_size;
  getrlimit(RLIMIT_CORE, &saved_core);
  getrlimit(RLIMIT_FSIZE, &saved_size);
  struct rlimit no_core = {0, saved_core.rlim_max};
  setrlimit(RLIMIT_CORE, &no_core);
  if (file_size_limit >= 0) {
    struct rlimit size = {static_cast<rlim_t>(file_size_limit), saved_size.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) fail("setrlimit RLIMIT_FSIZE");
  }
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, c_argv.data(), c_env.data());
  setrlimit(RLIMIT_FSIZE, &saved_size);
  setrlimit(RLIMIT_CORE, &saved_core);
  for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn " + program);
  }
  return pid;
}

// A second kestrin on the same ports, its output and events in files.
struct RivalRun {
  Child child;
  Fd out, err, events;
};

void collect_rival(RivalRun& rival, const std::deque<SimPort>& ports, int64_t deadline_ns, RivalResult* result) {
  result->status = wait_for_exit(rival.child, deadline_ns);
  result->out = file_text(rival.out);
  result->err = file_text(rival.err);
  std::string events = file_text(rival.events);
  for (size_t at = 0; at + sizeof(TtymapEvent) <= events.size(); at += sizeof(TtymapEvent)) {
    TtymapEvent event;
    memcpy(&event, events.data() + at, sizeof event);
    if (is_gpio_event(event.kind)) continue;
    if (event.slot >= 0 && static_cast<size_t>(event.slot) < ports.size())
      result->event_kinds[ports[static_cast<size_t>(event.slot)].number].push_back(event.kind);
  }
}

// The slot of the port numbered `number`: its position in the mapping.
size_t slot_of(const std::deque<SimPort>& ports, int number) {
  for (size_t slot = 0; slot < ports.size(); ++slot)
    if (ports[slot].number == number) return slot;
  throw std::invalid_argument("no port " + std::to_string(number) + " for a GPIO chip's node");
}

// A chip's entry of /sys as the kernel makes it: /sys/dev/char/MAJOR:MINOR
// leads to the chip's device, whose "subsystem" is the gpio bus.
void make_sys_entry(const TempDir& sys, const std::string& device, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path root = sys.path();
  fs::create_directories(root / "bus/gpio");
  fs::create_directories(root / "dev/char");
  fs::create_directories(root / "devices/platform/gpio-sim" / name);
  fs::create_directory_symlink("../../devices/platform/gpio-sim/" + name, root / "dev/char" / device);
  fs::create_directory_symlink("../../../../bus/gpio", root / "devices/platform/gpio-sim" / name / "subsystem");
}

// A node named as a GPIO chip that is none, at `node`.
void make_decoy(const GpioChip& g, const std::string& node, const std::deque<SimPort>& ports,
                std::deque<Pty>& ptys) {
  std::string link;
  switch (g.node) {
    case GpioNode::serial_port:
      link = ports[slot_of(ports, g.port)].result.path;
      break;
    case GpioNode::pty:
      ptys.push_back(open_pty());
      link = ptys.back().slave_path;
      break;
    case GpioNode::ptmx:
      link = "/dev/ptmx";
      break;
    case GpioNode::fifo:
      if (mkfifo(node.c_str(), 0660) != 0) fail("mkfifo " + node);
      return;
    case GpioNode::regular_file:
      write_file(node, {'n', 'o', ' ', 'c', 'h', 'i', 'p', '\n'});
      return;
    case GpioNode::chip:
      return;
  }
  if (symlink(link.c_str(), node.c_str()) != 0) fail("symlink " + node);
}

}  // namespace

Result run_kestrin(const Run& run) {
  std::string program = run.program.empty() ? KESTRIN_BIN : run.program;
  if (run.caller_stdio &&
      (run.stdin_is_terminal || run.stderr_is_terminal || run.stdin_is_empty_file || !run.stdin_text.empty() ||
       !run.keys.empty() || !run.stdout_path.empty() || run.stdout_is_keyboard || run.close_stdin ||
       run.close_stdout || run.close_stderr || !run.signal_after_out.empty())) {
    throw std::invalid_argument("caller_stdio leaves kestrin's standard streams as the caller has them");
  }
  if (run.stderr_to_stdout && (run.stderr_is_terminal || run.close_stderr || run.close_stdout || run.caller_stdio))
    throw std::invalid_argument("stderr_to_stdout needs a standard output and no standard error of its own");

  std::deque<SimPort> ports;
  std::string mapping, faults;
  for (const Port& p : run.ports) {
    if (p.path.find_first_of(";=") != std::string::npos || p.path.size() >= 256) {
      throw std::invalid_argument("port path \"" + p.path + "\" cannot be mapped");
    }
    ports.emplace_back(p);
    SimPort& port = ports.back();
    for (size_t i = 0; i + 1 < ports.size(); ++i) {
      if (ports[i].number == port.number || ports[i].result.path == port.result.path) {
        throw std::invalid_argument("port " + std::to_string(p.number) + " (" + port.result.path + ") given twice");
      }
    }
    port.pty = open_pty();
    if (!mapping.empty()) mapping += ";";
    mapping += port.result.path + "=" + port.pty.slave_path;
    for (const std::string& fault : p.line) {
      if (!faults.empty()) faults += ",";
      faults += std::to_string(ports.size() - 1) + "/" + fault;
    }
    if (!p.group.empty()) {
      const struct group* group = getgrnam(p.group.c_str());
      if (group == nullptr) throw std::invalid_argument("no group " + p.group);
      if (fchown(port.pty.slave.get(), static_cast<uid_t>(-1), group->gr_gid) != 0) fail("fchown");
    }
    if (p.mode >= 0 && fchmod(port.pty.slave.get(), static_cast<mode_t>(p.mode)) != 0) fail("fchmod");
    if (p.locked_elsewhere) {
      port.lock_holder = Fd(open(port.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (port.lock_holder.get() < 0 || flock(port.lock_holder.get(), LOCK_EX | LOCK_NB) != 0)
        fail("flock " + port.pty.slave_path);
    }
  }

  // The GPIO chips' nodes, in the directory that stands for /dev, and
  // their entries in the one that stands for /sys.
  TempDir gpio_dev;
  TempDir sys;
  std::deque<Pty> decoy_ptys;
  std::vector<SimGpio> gpio;
  std::string gpio_mapping;
  for (const GpioChip& g : run.gpio) {
    auto mappable = [](const std::string& text) { return text.find_first_of(";=,:") == std::string::npos; };
    std::string name = base_name(g.path);
    if (g.path.size() >= 256 || name.empty() || g.path.find_first_of(";=,") != std::string::npos ||
        !mappable(g.label) || g.lines < 0 || g.lines > 64)
      throw std::invalid_argument("GPIO chip \"" + g.path + "\" cannot be simulated");
    for (const SimGpio& other : gpio)
      if (base_name(other.path) == name) throw std::invalid_argument("GPIO chip " + name + " given twice");
    if (!gpio_mapping.empty()) gpio_mapping += ";";
    const std::string node = gpio_dev.file(name);
    if (g.node != GpioNode::chip) {
      make_decoy(g, node, ports, decoy_ptys);
      gpio_mapping += g.path + "=" + node + ",none,0,decoy";
      gpio.push_back({g.path, {}});
      continue;
    }
    gpio_dev.write(name, std::string());
    if (chmod(node.c_str(), static_cast<mode_t>(g.mode >= 0 ? g.mode : 0660)) != 0) fail("chmod " + node);
    if (!g.group.empty()) {
      const struct group* group = getgrnam(g.group.c_str());
      if (group == nullptr) throw std::invalid_argument("no group " + g.group);
      if (chown(node.c_str(), static_cast<uid_t>(-1), group->gr_gid) != 0) fail("chown " + node);
    }
    const std::string device = std::to_string(kGpioMajor) + ":" + std::to_string(gpio.size());
    make_sys_entry(sys, device, name);
    gpio_mapping += g.path + "=" + node + "," + g.label + "," + std::to_string(g.lines) + ",dev=" + device;
    if (g.set_error != 0) gpio_mapping += ",error=" + std::to_string(g.set_error);
    if (g.swapped_for_port != 0) gpio_mapping += ",swap=" + std::to_string(slot_of(ports, g.swapped_for_port));
    for (const auto& [offset, consumer] : g.held) {
      if (!mappable(consumer)) throw std::invalid_argument("consumer \"" + consumer + "\" cannot be simulated");
      gpio_mapping += "," + std::to_string(offset) + ":" + consumer;
    }
    gpio.push_back({g.path, {}});
  }

  std::optional<TempDir> scratch;
  if (run.cwd.empty()) scratch.emplace();
  std::string cwd = scratch ? scratch->path() : run.cwd;

  Pipe events = make_pipe();
  if (fcntl(events.write.get(), F_SETFD, 0) != 0) fail("fcntl");  // kestrin inherits it
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::optional<Pty> err_terminal;
  if (run.stderr_is_terminal) {
    err_terminal = open_terminal_pty(run.stderr_columns);
    err.read = std::move(err_terminal->master);
    err.write = std::move(err_terminal->slave);
  }
  Fd stdin_writer;
  std::optional<Pty> keyboard;
  Fd in;
  if (run.stdin_is_terminal) {
    keyboard = open_terminal_pty();
    in = Fd(fcntl(keyboard->slave.get(), F_DUPFD_CLOEXEC, 3));
    if (in.get() < 0) fail("fcntl F_DUPFD_CLOEXEC");
  } else {
    in = make_stdin(run, &stdin_writer);
  }
  if (run.stdout_is_keyboard && !keyboard) throw std::invalid_argument("stdout_is_keyboard needs stdin_is_terminal");
  Fd out_file;
  if (!run.stdout_path.empty()) {
    out_file = above_stdio(open(run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out_file.get() < 0) fail("open " + run.stdout_path);
  }
  int stdout_fd = keyboard && run.stdout_is_keyboard ? in.get() : out_file.get() >= 0 ? out_file.get() : out.write.get();

  std::vector<std::string> env = child_environment(run);
  if (!run.term.empty()) env.push_back("TERM=" + run.term);
  env.push_back("LD_PRELOAD=" + preload_for(program));
  env.push_back("TTYMAP_PORTS=" + mapping);
  env.push_back("TTYMAP_GPIO=" + gpio_mapping);
  env.push_back("TTYMAP_GPIO_DEV=" + gpio_dev.path());
  env.push_back("TTYMAP_GPIO_SYS=" + sys.path());
  if (!faults.empty()) env.push_back("TTYMAP_FAULTS=" + faults);
  if (run.paced) env.push_back("TTYMAP_PACED=1");
  if (!run.sysfs.empty()) env.push_back("TTYMAP_SYSFS=" + run.sysfs);
  env.push_back("TTYMAP_TX_FIFO=" + std::to_string(run.tx_buffer));
  std::string adapters;
  for (const SimPort& port : ports) {
    if (!adapters.empty()) adapters += ";";
    adapters += port.adapter + "," + std::to_string(port.result.serial_flags_after);
  }
  env.push_back("TTYMAP_ADAPTERS=" + adapters);
  std::vector<std::string> main_env = env;
  main_env.push_back("TTYMAP_EVENT_FD=" + std::to_string(events.write.get()));
  std::vector<std::string> argv = {run.argv0.empty() ? base_name(program) : run.argv0};
  argv.insert(argv.end(), run.args.begin(), run.args.end());

  Result result;
  Child child;
  int stdio[3] = {run.close_stdin ? -1 : in.get(), run.close_stdout ? -1 : stdout_fd,
                  run.stderr_to_stdout ? stdout_fd : run.close_stderr ? -1 : err.write.get()};
  if (run.caller_stdio) {
    for (int fd = 0; fd < 3; ++fd) stdio[fd] = fd;
  }
  result.start_ns = now_ns();
  child.pid = spawn(program, argv, main_env, stdio, cwd, run.ignored_signals, run.file_size_limit);
  in.reset();
  out_file.reset();
  out.write.reset();
  err.write.reset();
  events.write.reset();

  Simulation sim(ports, gpio, run.paced, std::move(events.read), std::move(out.read), std::move(err.read));
  sim.end_stdin_at(std::move(stdin_writer), result.start_ns + int64_t{run.stdin_open_ms} * 1000000);
  if (keyboard) sim.type_when_raw(&*keyboard, run.keys, run.keys_after_out, run.stdout_is_keyboard);
  if (run.signal != 0) sim.signal_when(child.pid, run.signal, run.signal_after_out);

  RivalRun rival;
  bool interrupt_due = run.interrupt.signal != 0 && run.interrupt.when;
  bool rival_due = !run.rival.args.empty() && run.rival.when;
  if (interrupt_due || rival_due) {
    sim.on_progress([&] {
      if (ports.empty()) return;
      Progress progress{ports.front().chip, sim.err_text, now_ns() - result.start_ns};
      if (interrupt_due && run.interrupt.when(progress)) {
        interrupt_due = false;
        result.interrupt_ns = now_ns();
        kill(child.pid, run.interrupt.signal);
      }
      if (rival_due && run.rival.when(progress)) {
        rival_due = false;
        rival.out = scratch_file();
        rival.err = scratch_file();
        rival.events = scratch_file();
        Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        int events_fd = fcntl(rival.events.get(), F_DUPFD, 3);  // inherited, unlike the original
        std::vector<std::string> rival_env = env;
        rival_env.push_back("TTYMAP_EVENT_FD=" + std::to_string(events_fd));
        std::vector<std::string> rival_argv = {argv[0]};
        rival_argv.insert(rival_argv.end(), run.rival.args.begin(), run.rival.args.end());
        const int rival_stdio[3] = {null_in.get(), rival.out.get(), rival.err.get()};
        rival.child.pid = spawn(program, rival_argv, rival_env, rival_stdio, cwd);
        ::close(events_fd);
        result.rival.started = true;
      }
    });
  }

  int64_t deadline = result.start_ns + static_cast<int64_t>(run.timeout_ms) * 1000000;
  bool done = sim.run_until_done(deadline);
  result.status = done ? wait_for_exit(child, deadline) : -1;
  result.end_ns = now_ns();
  if (result.status < 0) {
    throw std::runtime_error(describe(run, program) + " did not finish within " +
                             std::to_string(run.timeout_ms) + " ms\nstdout:\n" + sim.out_text +
                             "\nstderr:\n" + sim.err_text);
  }
  if (result.rival.started) collect_rival(rival, ports, deadline, &result.rival);
  sim.finish();

  result.out = std::move(sim.out_text);
  struct stat out_info;
  if (!run.stdout_path.empty() && stat(run.stdout_path.c_str(), &out_info) == 0 && S_ISREG(out_info.st_mode)) {
    std::ifstream file(run.stdout_path, std::ios::binary);
    result.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  result.err = std::move(sim.err_text);
  result.signal_sent = sim.signal_sent();
  if (keyboard) {
    struct termios after;
    result.stdin_restored = tcgetattr(keyboard->slave.get(), &after) == 0 &&
                            same_settings(keyboard->before, after);
  }
  for (SimGpio& chip : gpio) result.gpio[chip.path] = std::move(chip.result);
  for (SimPort& port : ports) {
    port.result.before = port.pty.before;
    port.result.restored = tcgetattr(port.pty.slave.get(), &port.result.after) == 0 &&
                           same_settings(port.pty.before, port.result.after);
    int exclusive = 0;
    port.result.exclusive_after = ioctl(port.pty.slave.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    port.lock_holder.reset();
    Fd probe(open(port.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    port.result.lock_free_after = probe.get() >= 0 && flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
    port.result.chip = port.chip.record();
    result.ports[port.number] = std::move(port.result);
  }
  return result;
}

}  // namespace sim
