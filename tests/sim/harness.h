// sim::run_kestrin: runs the real kestrin binary end to end against simulated
// Propeller chips, one per pseudo-terminal, and reports what each chip saw.
//
// Each Port gets a pty pair whose slave stands in for the port's table path
// (through the ttymap interposer, preloaded into kestrin) and a sim::Propeller
// on the master side. The run is single-threaded: one poll loop feeds the
// chips with what kestrin writes and the line events the interposer reports,
// and puts the chips' replies on the line at their time.
//
//   sim::TempDir dir;
//   dir.write("loader.binary", sim::make_binary(64));
//   sim::Result r = sim::run_kestrin({{"-p", "17", "loader.binary"}, {{17, {}}}, dir.path()});
//   EXPECT_TRUE(r.ports.at(17).chip.handshake_ok);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <termios.h>

#include "propeller.h"

namespace sim {

// A simulated port: the command-line number and the chip behind it. A port
// can also stand for any other device path (path set): the number is then
// only its key in Result::ports.
struct Port {
  int number = 0;                   // 1..22, as on the command line
  std::vector<std::string> chip{};  // fault names for sim::chip_options; empty: a good chip
  std::string path{};               // empty: the table path of `number`
  // The adapter and its driver (see kAdapter*), and the driver's serial
  // flags (ASYNC_*) before the run.
  std::string adapter = "uart";
  int serial_flags = 0;
  std::vector<std::string> line{};  // line faults of the interposer (see ttymap.cpp), e.g.
                                    // "write-error=EIO@3000": every write fails after 3000 bytes,
                                    // "no-carrier": an open without O_NONBLOCK never returns
                                    // "open-error=EIO": every open fails with EIO
                                    // "no-modem-lines": DTR and RTS cannot be driven (ENOTTY)
  bool locked_elsewhere = false;    // another process holds the device's flock for the whole run
  std::string group{};              // the device node's group (by name); empty: as made
  int mode = -1;                    // the device node's mode, e.g. 0660; -1: as made. kestrin
                                    // may open it only as these bits allow (no root override)
};

// What stands at a GpioChip's path: a simulated chip, or a node named as one
// that is none, which kestrin must never open (GpioResult::opens).
enum class GpioNode {
  chip,
  serial_port,   // a symbolic link to the device of the port numbered GpioChip::port
  pty,           // a symbolic link to a pseudo-terminal's slave
  ptmx,          // a symbolic link to /dev/ptmx
  fifo,
  regular_file,
};

// A simulated GPIO chip (see ttymap.cpp): its node is a character device
// of the kernel's gpio bus, as /sys/dev/char shows it, and answers the
// chip's ioctls, so kestrin can request its lines. A chip's
// "gpio-reset=LINE" wires one of its lines to that chip's reset.
struct GpioChip {
  std::string path = "/dev/gpiochip0";  // its node in /dev, by which kestrin names it
  GpioNode node = GpioNode::chip;
  int port = 0;                         // GpioNode::serial_port: the port's number
  // Once kestrin has looked at the chip's node (stat, fstat), its path leads
  // to this port's device instead, as a node replaced by a link; 0: never.
  int swapped_for_port = 0;
  std::string label = "pinctrl-bcm2711";
  int lines = 58;                       // at most 64
  std::map<int, std::string> held{};    // lines another consumer holds: offset -> its label
  int set_error = 0;                    // every set of a line's values fails with this errno
                                        // (an expander that stopped answering); 0: none
  std::string group{};                  // the node's group (by name); empty: as made
  int mode = -1;                        // the node's mode, e.g. 0060; -1: as made (0660).
                                        // kestrin may open it only as these bits allow
};

// What a run has come to, for the moments of Run::interrupt and Run::rival.
struct Progress {
  const Propeller& chip;    // the chip of the run's first port
  const std::string& err;   // kestrin's standard error so far
  int64_t elapsed_ns;       // since kestrin was started
};
using When = std::function<bool(const Progress&)>;

// A signal sent to kestrin once, at the first moment `when` holds.
struct Interrupt {
  int signal = 0;  // 0: none
  When when{};
};

// A second kestrin, started at the first moment `when` holds, on the same
// ports. Its output goes apart; its line events are recorded but reach no
// chip (a byte it wrote would make the run fail, as a write unseen).
struct Rival {
  std::vector<std::string> args{};  // empty: none
  When when{};
};

// Adapters. A "uart" passes every received byte on at once and keeps the
// serial flags it is given. An "ftdi" adapter holds received bytes in
// packets of 62 until the packet is full or its latency timer runs out,
// counted from the packet's first byte: 16 ms, or 1 ms while
// ASYNC_LOW_LATENCY is set. A "fixed-latency" adapter holds them the same
// way for 16 ms, and its driver answers no serial-flag request.
inline const char kAdapterUart[] = "uart";
inline const char kAdapterFtdi[] = "ftdi";
inline const char kAdapterFixedLatency[] = "fixed-latency";
// A "cp2102" passes bytes on at once, as a uart, but its chip makes no rate
// above 921600: asked for more, the line runs at 921600.
inline const char kAdapterCp2102[] = "cp2102";
constexpr int kAdapterPacketBytes = 62;
constexpr int kAdapterLatencyMs = 16;
constexpr int kAdapterLowLatencyMs = 1;

struct Run {
  std::vector<std::string> args{};   // kestrin's arguments, without the program name
  std::vector<Port> ports{};         // every other table path fails to open (ENOENT)
  std::string cwd{};                 // directory with the fixtures; empty: a fresh temp dir
  std::string stdin_text{};          // standard input, through a pipe that is then closed
  bool stdin_is_empty_file = false;  // standard input from an empty regular file instead
  int stdin_open_ms = 0;             // the pipe is closed only this long after the start
  bool paced = false;                // kestrin's writes and the chips' replies take line time
  int tx_buffer = 256;               // paced: the driver's transmit buffer (kUsbDriverBuffer)
  int timeout_ms = 60000;            // longer runs are killed and throw std::runtime_error
  std::string program{};             // empty: the kestrin of this build
  std::string argv0{};               // empty: the program's file name ("kestrin")
  // Variables set for kestrin, e.g. {{"KESTRIN_PORT", "17"}}. KESTRIN_PORT
  // is never taken from the tests' own environment.
  std::map<std::string, std::string> env{};

  // A keyboard: standard input is a pseudo-terminal in its default (cooked)
  // mode instead of a pipe, and `keys` are typed on it once kestrin has put
  // it in raw mode (never, if it does not).
  bool stdin_is_terminal = false;
  std::string keys{};
  std::string keys_after_out{};  // and not before standard output holds this text
  // Standard output is the keyboard's terminal too, as in a shell
  // (needs stdin_is_terminal); Result::out holds what it showed.
  bool stdout_is_keyboard = false;
  // Standard error is a pseudo-terminal of stderr_columns columns (0: a
  // terminal that tells no width); Result::err holds what it showed (the
  // terminal turns "\n" into "\r\n").
  bool stderr_is_terminal = false;
  int stderr_columns = 80;
  // Standard error goes where standard output goes, as with 2>&1: the same
  // pipe (or stdout_path, or the keyboard's terminal); Result::out then
  // holds both, in the order they were written, and Result::err is empty.
  bool stderr_to_stdout = false;
  std::string term = "xterm";        // TERM for kestrin; empty: not set
  // Standard output goes to this path instead of a pipe, opened for writing
  // (a file is created or emptied), e.g. "/dev/full"; Result::out then holds
  // what a regular file received.
  std::string stdout_path{};
  int64_t file_size_limit = -1;      // bytes kestrin may write to a file (ulimit -f); -1: no limit
  // A signal sent to kestrin once its standard output holds this text (at
  // once, if it is empty).
  int signal = 0;
  std::string signal_after_out{};
  Interrupt interrupt{};
  Rival rival{};
  std::vector<int> ignored_signals{};  // kestrin starts with these ignored (as under nohup)
  bool close_stdin = false;          // kestrin starts with that descriptor closed
  bool close_stdout = false;
  bool close_stderr = false;
  // kestrin's standard input, output and error are the caller's own, as
  // propsim --terminal gives them: a user at a terminal sees the progress
  // line and types into -T. Nothing is captured (Result::out and err stay
  // empty), and none of the options above for those streams may be set.
  bool caller_stdio = false;
  std::vector<GpioChip> gpio{};      // the only GPIO chips in /dev; any other fails to open
  // A directory laid out as sysfs and udev's /dev/serial links, read in
  // place of the machine's (see ttymap.cpp); empty: the machine's own.
  std::string sysfs{};
};

// What a USB serial adapter's Linux driver takes at once: a write returns
// while up to this many bytes are still to go out on the line.
constexpr int kUsbDriverBuffer = 4096;

// What the interposer reported about a port (the kinds of ttymap.cpp).
enum PortEventKind {
  kPortOpen = 1,   // value: kestrin's descriptor
  kPortClose = 2,  // value: kestrin's descriptor
  kPortDtr = 3,    // value: 1 asserted, 0 de-asserted
  kPortSpeed = 4,  // value: output speed in bit/s set by a tcsetattr, 0 for B0
  kPortRts = 6,    // value: 1 asserted, 0 de-asserted
};

struct PortEvent {
  int kind;  // PortEventKind
  int value;
  int64_t t_ns;
  // kPortSpeed: the slave's settings as the harness read them on taking the
  // event. A later tcsetattr of kestrin's may already be in them when it
  // made one before the harness got round to the event.
  struct termios settings;
};

// A descriptor's file flags, at its open and after each F_SETFL, with how
// far the run had come: the line events and the writes before.
struct FileFlags {
  bool nonblocking;    // O_NONBLOCK
  bool close_on_exec;  // FD_CLOEXEC
  size_t events_before;
  size_t writes_before;
};

// A tcflush of the output: the bytes not yet begun on the line never went out.
struct OutputFlush {
  int64_t t_ns;
  int dropped;  // bytes the chip never received (always 0 unpaced)
};

struct PortResult {
  std::string path;               // the device path, e.g. "/dev/ttyUSB0"
  std::vector<PortEvent> events;  // in the order kestrin made them
  std::vector<OutputFlush> output_flushes;
  int opens = 0;
  int closes = 0;
  bool restored = false;          // the slave's settings after the run equal those before
  struct termios before {};       // the slave's settings before the run
  struct termios after {};        // and after it
  bool exclusive_after = false;   // TIOCEXCL was still set after the run
  bool lock_free_after = false;   // another open could take the flock after the run
  std::vector<int> writes;        // the size of every write kestrin made, in order; 0 for one
                                  // that took nothing (the line faults zero-write and eagain)
  std::vector<int> input_flushes_before;  // for each write: the input flushes since the one before
  std::vector<FileFlags> file_flags;
  size_t bytes_to_host = 0;       // bytes the chip put on the line
  bool unplugged = false;         // the adapter was pulled ("unplug-after-output")
  std::vector<int> serial_flags;  // every set of the driver's serial flags, in order
  int serial_flags_after = 0;     // the driver's serial flags after the run
  // kestrin's calls on the port (read, write, ioctl, tcsetattr, tcflush,
  // tcdrain), counted for each descriptor when it is closed.
  int64_t calls = 0;
  ChipRecord chip;
};

// What kestrin did with a GPIO chip's lines, in order.
struct GpioEvent {
  enum Kind { request = 13, change = 14, release = 15 };
  int kind;
  int line;   // the offset
  int level;  // physical: the level requested (-1: as an input), the new one, or the one at the release
  int64_t t_ns;
};

struct GpioResult {
  std::vector<GpioEvent> events;
  // The flags of every open that reached the node's device (an O_PATH
  // descriptor reaches none), e.g. O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC.
  std::vector<int> opens;
};

struct RivalResult {
  bool started = false;
  int status = -1;
  std::string out, err;
  std::map<int, std::vector<int>> event_kinds;  // by port number: its PortEventKind values, 5 for a write
};

struct Result {
  int status = -1;                 // exit status, or 128 + signal
  std::string out, err;            // kestrin's standard output and error
  std::map<int, PortResult> ports;  // by port number
  std::map<std::string, GpioResult> gpio;  // by the chip's path
  int64_t start_ns = 0, end_ns = 0;  // CLOCK_MONOTONIC around the run
  bool stdin_restored = false;       // stdin_is_terminal: its settings after the run equal those before
  bool signal_sent = false;
  int64_t interrupt_ns = -1;         // when Run::interrupt's signal was sent
  RivalResult rival;
};

// Runs kestrin as described. Throws std::invalid_argument for a bad Run and
// std::runtime_error when the run cannot be set up or exceeds its timeout.
Result run_kestrin(const Run& run);

// The table path of a command-line port number: 1 -> "/dev/ttyS0",
// 17 -> "/dev/ttyUSB0". Throws std::invalid_argument outside 1..22.
std::string port_path(int number);

// Lays the ports out under `root` as Linux publishes serial devices, for
// Run::sysfs: a ttyUSB as a USB serial converter of its adapter's kind,
// with its udev by-id link, a ttyACM as a CDC ACM device, any other
// /dev/tty* as a built-in UART; a port at any other path is no device of its
// own. A USB device's serial number is PROPSIM and the port's number.
void publish_ports(const std::vector<Port>& ports, const std::string& root);

// The first file of kestrin's command line, read as kestrin finds it (a
// name without .binary, .bin or .eeprom gets .binary, unless only the name
// as given is a file), from run.cwd; empty when none is there.
std::vector<uint8_t> first_image(const Run& run);
// Whether kestrin's command line asks for the EEPROM (-e, or --eeprom or a
// prefix of it from --ee).
bool asks_for_eeprom(const Run& run);

// CLOCK_MONOTONIC in nanoseconds, the clock of every timestamp here.
int64_t now_ns();

// A fresh directory for fixtures, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file into the directory and returns its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace sim
