// sim::Propeller: a Propeller 1 as seen from its serial line.
//
// The model is fed what the host does (DTR edges, line speed, bytes with the
// time they arrived) and answers with chunks of bytes to put on the line.
// It has two programs:
//
//  - the ROM boot loader, which runs after every reset: it reads the host's
//    bytes as low pulses (see line.h), checks the 250-bit handshake, answers
//    with the chip's 250 bits and its version, takes the load stream (one
//    bit per pulse) and answers the host's polls with its one-byte replies;
//  - the second-stage page loader, started by a good first-stage load (or
//    running from the start): it takes stuffed page frames and answers each
//    with a sync pair and the page's LRC.
//
// With one of the program faults ("prints=...", "exits=N", "echo") the
// image is a user's program instead: it runs after the load (or, with
// "program-after-files=N", once the page loader has taken N files), prints
// its output, and keeps what the host sends it.
//
// An image that is a launcher (a minimal Spin program that starts a cog
// program, as the fast loader is sent) runs on the cog emulator instead,
// once the ROM has checked it: see cog_board.h. Its RAM at the program's
// start and the EEPROM are recorded, for both paths, so the tests can
// compare them byte for byte.
//
// The boot EEPROM is one part for the ROM and the cogs alike: a 24LC256
// (32 KB) or a 24LC512 (64 KB), erased or seeded from a file before the
// run, and written to a file after it. The ROM programs and boots from its
// first 32 KB. A CLKSET with the reset bit on the cogs restarts the chip:
// the ROM runs again and, with no host pulse in its window, boots from the
// EEPROM. On RCFAST the cogs run at the board's RC frequency, which the
// ROM's times follow too.
//
// Everything it saw is kept in a ChipRecord for the tests. Misbehaviour is
// switched on by name through chip_options(), e.g. {"lrc-wrong=2", "cpu=3"}.
// A board of several processors is one loader that serves several cpus
// ({"cpu=2", "also-cpu=3"}): a sync pair for any of them selects that cpu
// for the frames that follow.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Bytes the chip puts on the line at (not before) at_ns.
struct Chunk {
  int64_t at_ns;
  std::vector<uint8_t> bytes;
};

// Every behaviour and fault, with the defaults of a good chip.
struct ChipOptions {
  static constexpr int kNone = -1;              // "not set" for indexes and bytes
  static constexpr int kReplyDefault = -1;      // reply byte chosen by the chip
  static constexpr int kReplySilent = -2;       // reply step happens, nothing sent
  static constexpr int kEveryAnswer = INT_MAX;  // a per-answer fault without a count

  // The board's reset circuit: the modem line that resets the chip, a GPIO
  // line, or none (the user resets it by hand, so the ROM listens from the
  // start).
  enum class ResetLine { dtr, rts, gpio, manual };

  // Whole chip
  ResetLine reset_line = ResetLine::dtr;
  // A board reset by hand: the user's press ends this long after the port
  // was first opened, and the ROM listens from then, for its window only.
  int hand_reset_ms = kNone;
  // Or the press ends hand_reset_after_ms after the host's N-th handshake
  // try began on the line (a try: bytes after 20 ms of quiet line), to
  // place presses across the host's cycle of tries. Needs a paced line.
  int hand_reset_try = kNone;
  int hand_reset_after_ms = 0;
  std::string gpio_chip = "/dev/gpiochip0";  // ResetLine::gpio: the chip and line wired to RESn
  int gpio_line = kNone;
  bool gpio_inverted = false;                // through a transistor: high resets
  bool no_chip = false;    // nothing on the line answers, ever
  bool silent = false;     // resets and decodes everything, never transmits
  int version = 1;         // chip version sent after the handshake

  // ROM handshake answer
  int signature_wrong = kNone;  // this answer byte is another valid answer byte
  int signature_frame = kNone;  // this answer byte is 0x00 (broken frame)
  int answer_pieces = kNone;    // kNone: each byte as its clock comes, as the ROM sends it;
                                // K: the answer gathered into K chunks, 3 ms apart
  int answer_short = 125;       // only this many answer bytes are sent
  int bad_version_reply = kNone;  // first version byte replaced by this byte
  int version_short = 4;        // only this many version bytes are sent
  int noise_at_reset = kNone;   // byte sent as soon as the reset pulse ends

  // The ROM's load: this image long (from 0) arrives with bit 0 flipped, so
  // the checksum is truly bad and the ROM stops after its refusal.
  int misread_long = kNone;

  // ROM replies after the load: a byte 0..255, kReplyDefault or kReplySilent
  int checksum_reply = kReplyDefault;
  int program_reply = kReplyDefault;
  int verify_reply = kReplyDefault;
  // The ROM's own times, which grow as its RC oscillator slows (8 to 20 MHz):
  // from the last long to the checksum reply (adding up the 32 KiB of RAM),
  // then to the programming reply and to the verify reply. The defaults are
  // a quick chip; kRc8MHz and kRc12MHz are the figures measured on the ROM.
  int sum_ms = 0;        // RAM sum time before the checksum reply is ready
  int program_ms = 100;  // EEPROM programming time before its reply is ready
  int verify_ms = 50;    // EEPROM verify time before its reply is ready

  // Second-stage loader
  bool loader_running = false;  // the loader runs from the start (no reset needed)
  bool no_loader = false;       // a good first-stage load does not start the loader
  int cpu = 1;                  // the cpu number the loader answers for
  std::vector<int> also_cpus{};  // further cpus it serves (other processors of the board)
  bool loader_silent = false;   // the loader parses frames but never answers
  int lrc_wrong = 0;            // the first N answers carry LRC ^ 0x01
  int lrc_ff = 0;               // the first N answers carry LRC 0xFF
  int sync_for_lrc = 0;         // the first N answers are FF cpu FF cpu
  int stray_before_sync = 0;    // the first N answers start with a stray 0x55
  int late_right_lrc = 0;       // the first N answers are followed by a second, right one

  // The user's program
  std::vector<uint8_t> program_output;  // printed as soon as it runs
  int program_exit = kNone;             // then the exit sequence FF 00 <this>
  bool program_echo = false;            // sends back every byte it receives
  int program_baud = 0;                 // prints only once the line runs at this speed (0: any)
  int program_after_files = 0;          // 0: the image is the program; N: the loader starts it
                                        // after its N-th end-of-file frame
  int exit_gap_ms = 0;                  // the exit sequence's bytes go this far apart
  bool unplug_after_output = false;     // the adapter is pulled unplug_ms after the output
  int unplug_ms = 100;
  int answers_from_reset = 1;           // the chip answers from this reset on (a board powered late)
  int64_t unplug_at_byte = -1;          // the adapter is pulled once this many host bytes have come; -1: never

  // The board under the emulated cogs (a launcher's program)
  double crystal_off_percent = 0.0;  // the crystal is this much off what the image claims
  bool no_crystal = false;           // the board has no crystal: a clock mode that needs one stops the chip
  int corrupt_byte = kNone;          // host byte N after the launch arrives with bit 3 flipped
  int drop_byte = kNone;             // host byte N after the launch never arrives
  int cut_line = kNone;              // host bytes from N after the launch on never arrive
  int double_packet = kNone;         // the N-th packet (a burst of bytes) after the launch arrives twice
  double eeprom_nak_ms = 0.0;        // every EEPROM write cycle lasts this much longer than 5 ms,
                                     // on the emulated board and in the ROM's programming
  bool refuse_launchers = false;     // the ROM answers every launcher's load with a bad checksum

  // The emulated cogs' answers on their way to the host. Their bytes are
  // counted from 1 over the chip's whole run (cog_sent); each fault names one.
  struct AnswerFault {
    enum Kind { flip, drop, dup, inject, delay };
    Kind kind;
    int index;                   // the answer byte; inject: 0 for before the first
    int value = 0;                 // flip: the bits' mask; delay: milliseconds
    std::vector<uint8_t> bytes{};  // inject: what arrives right after that byte
  };
  std::vector<AnswerFault> answer_faults;

  // The board's RC oscillator, 8 to 20 MHz: the cogs' clock on RCFAST.
  // "rc-clock=MHZ" sets it together with the ROM's times at it, and the
  // ROM's loops and its window then scale with it. Without it the ROM is
  // the strictest in each: its loops those of 8 MHz, its window (after a
  // press) that of 20 MHz, 150 ms.
  double rc_mhz = 12.0;
  bool rc_clock_given = false;

  // The boot EEPROM: its part, its bytes from $0000 before the run (erased,
  // $FF, beyond them) and the file that gets all of it after the run.
  static constexpr uint32_t kEeprom32K = 0x8000;   // a 24LC256: $8000 and up wrap onto $0000
  static constexpr uint32_t kEeprom64K = 0x10000;  // a 24LC512
  uint32_t eeprom_size = kEeprom32K;
  std::vector<uint8_t> eeprom_start{};
  bool eeprom_seeded = false;  // eeprom_start came from a file
  std::string eeprom_dump{};   // empty: none

  bool has_program() const {
    return !program_output.empty() || program_exit != kNone || program_echo;
  }
};

// The ROM's times at one RC oscillator frequency ("rc-clock=MHZ").
struct RomTimes {
  double mhz;
  int sum_ms;
  int program_ms;
  int verify_ms;
};
// As measured on the ROM code:
constexpr RomTimes kRc8MHz = {8, 150, 4700, 2000};   // the slowest chip the data sheet allows
constexpr RomTimes kRc12MHz = {12, 100, 4000, 1300};  // the nominal chip
// At any frequency from 8 to 20 MHz: the measured ones at 8 and 12, and
// elsewhere each time on the line through those two in the clock's period
// (a fixed part plus a number of clocks). At 20 MHz: 60, 3440 and 740 ms.
RomTimes rom_times(double mhz);

// Parses fault names ("silent", "version=2", "checksum-reply=ff", ...).
// Throws std::invalid_argument for an unknown name or a bad value.
ChipOptions chip_options(const std::vector<std::string>& faults);

// One line of help per fault name, for a runner's usage text.
struct FaultHelp {
  const char* name;  // with its argument, e.g. "version=N"
  const char* help;
};
const std::vector<FaultHelp>& fault_help();

// The Propeller boot sequence: `count` output bits of the 8-bit generator
// that starts at 0x50. Bits 0..249 are the host's, 250..499 the chip's.
std::vector<int> boot_sequence(int count);

// What the chip saw and did. The ROM fields describe the latest boot that
// the host took part in (they are cleared each time a reset pulse ends, and
// after a reboot from the cogs at the host's first pulse); the line and
// loader fields collect everything since the chip was made.
struct ChipRecord {
  struct DtrEdge {
    bool asserted;
    int64_t t_ns;
  };
  struct RxByte {
    uint8_t value;
    int64_t t_ns;
  };
  struct GpioLevel {
    int level;  // 1 high, 0 low, -1 free (nobody drives it)
    int64_t t_ns;
  };
  struct Reset {
    int64_t asserted_ns;
    int64_t listen_ns;  // when DTR went away and the ROM started listening; -1 while held
  };
  struct Reply {
    uint8_t value;
    int64_t t_ns;  // time of the poll that triggered it
  };
  struct PageFrame {
    uint32_t offset;             // address bits 0..23
    int cpu;                     // address bits 24..31
    uint32_t length;             // length long (always 512 for a recorded page)
    std::vector<uint8_t> data;   // the 512 data bytes, unstuffed
    uint8_t lrc;                 // xor of the 512 bytes
    bool answered;               // the loader sent a reply (not for a foreign cpu)
    int file_index;              // number of end-of-file frames before this one
    int64_t t_ns;                // arrival of its last byte
  };
  struct EofFrame {
    int cpu;
    int64_t t_ns;
  };
  // One file as a loader of several cpus sees it: from the sync pair that
  // selected its cpu to the end-of-file frame (or to the next sync, when the
  // host gave the file up). Only the frames for the selected cpu count.
  struct LoadedFile {
    int cpu;                     // the cpu its sync pair selected
    std::vector<uint8_t> data;   // for each page offset the last frame's data, whole pages
    int frames = 0;              // page frames for this cpu, resends included
    bool ended = false;          // its end-of-file frame came
    int64_t sync_ns = 0;         // arrival of its sync pair
  };

  // Line
  std::vector<DtrEdge> dtr_edges;  // every DTR report, also repeats
  std::vector<DtrEdge> rts_edges;  // every RTS report, also repeats
  std::vector<GpioLevel> gpio_levels;  // the wired GPIO line: every request, change and release
  std::vector<RxByte> received;    // every byte from the host, also during reset
  std::vector<int> speeds;         // every line speed reported
  std::vector<Reset> resets;       // one per reset pulse

  // ROM, latest boot
  bool handshake_ok = false;            // all 250 host bits matched
  int handshake_fail_bit = -1;          // index of the first wrong bit, -1 if none
  std::vector<uint8_t> answer_sent;     // handshake answer bytes put on the line
  std::vector<uint8_t> version_sent;    // version bytes put on the line
  int64_t command = -1;                 // command long, -1 until received
  int64_t count = -1;                   // count long, -1 until received
  std::vector<uint8_t> image;           // image longs received, little-endian bytes
  bool load_complete = false;           // all `count` longs arrived
  int checksum = -1;                    // the chip's checksum of the image (0 = good), -1 before
  int poll_sequences = 0;               // 0x76 bytes after the load (before the loader's first sync)
  int poll_bytes = 0;                   // all bytes after the load, up to the loader's first sync
                                        // pair (not counted); without a loader, until the next reset
  std::vector<Reply> replies;           // checksum, programming, verify replies sent
  // Pulses that came while the ROM's loop was still busy after the one
  // before (a long stored, a handshake bit compared): it found the line
  // already low and measured them short. Some of them it misread: took a
  // 0 for a 1, or missed the pulse.
  int late_pulses = 0;
  int misread_pulses = 0;

  // Second-stage loader, since the chip was made
  int own_cpu = 1;                      // the cpu the loader answers for
  std::vector<int> cpus;                // every cpu it serves, own_cpu first
  std::vector<int64_t> loader_starts;   // when the loader started running
  std::vector<int64_t> syncs;           // arrival of each sync pair the loader took
  std::vector<PageFrame> pages;         // every complete page frame, own cpu or foreign
  std::vector<EofFrame> eof_frames;     // every end-of-file frame
  std::vector<uint8_t> garbage;         // bytes the loader could not parse
  std::vector<LoadedFile> files;        // one per sync pair taken, in arrival order

  // Memory. `ram` is the 32 KB as the program found it when it started: after
  // a ROM load the image, zeros and the stack markers; after the emulated
  // cogs, the hub at the COGINIT of the interpreter. `eeprom` is the first
  // 32 KB of the EEPROM (a 24LC256's all) after the last programming, or
  // as it started (erased, $FF, unless seeded); on a 24LC512 `eeprom_high`
  // holds its other 32 KB, from $8000 (empty on a 24LC256).
  std::vector<uint8_t> ram;
  std::vector<uint8_t> eeprom;
  std::vector<uint8_t> eeprom_high;
  uint32_t eeprom_size = ChipOptions::kEeprom32K;
  bool eeprom_seeded = false;  // it started from a file ("eeprom=FILE")
  std::string eeprom_dump;     // the file that got it after the run ("eeprom-dump=FILE")
  // Set by Propeller::finish(): the 64-byte pages whose bytes the run
  // changed, by their addresses in order.
  std::vector<uint32_t> eeprom_pages_changed;
  // The ROM's boots from the EEPROM (after a wrong handshake bit, or a
  // window without a pulse, as after a reboot from the cogs), each at the
  // moment it begins: it reads the first 32 KB and launches them only when
  // their pbase is $0010 (eeprom_boot_launches), and shuts down otherwise.
  // What a launched image does is not simulated: the chip stays quiet
  // either way.
  struct EepromBoot {
    int64_t t_ns;
    bool launched;
  };
  std::vector<EepromBoot> eeprom_boots;
  // The emulated cogs
  int cog_runs = 0;                     // launchers started on them
  std::vector<uint8_t> cog_sent;        // every byte the cogs put on P30, decoded at the line's rate
  int64_t last_cog_byte_ns = -1;        // when the last of them had reached the host (answer faults
                                        // included: what the host got of them)
  int cog_program_starts = 0;           // programs started by them as the ROM loader starts one
  struct ProgramStart {
    int64_t t_ns;
    std::vector<uint8_t> ram;  // the 32 KB of hub RAM at the COGINIT of the interpreter
  };
  std::vector<ProgramStart> cog_starts;  // one for each of those programs
  bool cog_hung = false;                // a WAITCNT waited for its target to come round again
  bool cog_clock_stopped = false;       // the code stopped the clock (the ROM's shutdown)
  bool cog_clock_missing = false;       // the launcher's clock mode needs a crystal the board lacks
  std::vector<std::string> cog_faults;  // what the emulator does not model, met by the code
  int eeprom_write_cycles = 0;          // page writes of the EEPROM on the emulated board
  std::vector<uint32_t> eeprom_write_addresses;  // the address each of them was sent, in order
  int eeprom_bytes_read = 0;            // data bytes the cogs read from it
  // Resets by the cogs (a CLKSET with bit 7): at each the ROM ran again.
  std::vector<int64_t> cog_reboots;
  unsigned cog_start_other_cogs = 0;    // at the program's start: the other cogs on (bit n: cog n)
  unsigned cog_start_locks = 0;         // and the hub locks set (bit n: lock n)
  int cog_start_clock_mode = -1;        // and the CLK register, the clock it starts on
  std::vector<std::string> eeprom_violations;  // its bus timing below the data sheet's minimums

  // The user's program
  std::vector<int64_t> program_starts;  // when it started running
  std::vector<uint8_t> program_output;  // what it put on the line, exit sequence included
  std::vector<uint8_t> program_input;   // every byte it received

  // The file as the loader stored it: for each page offset the data of the
  // last frame received for it, padded to a whole page. Only frames for the
  // loader's own cpu count. file(i) takes only the frames of the i-th file
  // (the frames between the (i-1)-th and the i-th end-of-file frame).
  std::vector<uint8_t> file() const;
  std::vector<uint8_t> file(int index) const;

  // Bytes from the host that reached the chip after t_ns, up to the next
  // reset: what a program started then received.
  size_t host_bytes_after(int64_t t_ns) const;
};

// The 32 KB the ROM boot loader leaves after a serial load of `file` (its
// whole longs): the image, zeros, and the stack markers below dbase.
std::vector<uint8_t> rom_path_ram(const std::vector<uint8_t>& file);

// What an outside check reads of a chip's run, held against the ROM path's
// result for `file` (the image kestrin was given): for each program that
// started on the emulated cogs, "program started: RAM as the ROM path
// leaves it" or "program started: RAM differs at $XXXX" (the first
// address), and "after start: N bytes from host"; then, with `eeprom`,
// "EEPROM: as the ROM path writes it" or "EEPROM: differs at $XXXX".
std::vector<std::string> outcome_lines(const ChipRecord& chip, const std::vector<uint8_t>& file, bool eeprom);

class CogBoard;

// The ROM's EEPROM boot of these 32 KB: it reads them into RAM and
// launches them only when pbase (the word at $0006) is $0010; otherwise it
// shuts down, its outputs released.
bool eeprom_boot_launches(const std::vector<uint8_t>& eeprom);

class Propeller {
 public:
  explicit Propeller(ChipOptions options = {});

  void dtr(bool asserted, int64_t t_ns);                   // DTR edge from the interposer
  void rts(bool asserted, int64_t t_ns);                   // RTS edge from the interposer
  void gpio(int level, int64_t t_ns);                      // the wired GPIO line's level (-1: free)
  void speed(int baud, int64_t t_ns = 0);                  // line speed from the terminal settings
  void stop_bits(int count, int64_t t_ns = 0);             // 1 or 2, from the terminal settings
  // The emulated cogs run up to until_ns (their output then waits in
  // take_output); returns when they want to run again.
  int64_t advance(int64_t until_ns);
  // The run is over: what the emulated board holds (its EEPROM above all)
  // goes into the record, as the host left it; a ROM that waits for the
  // host's first pulse boots from the EEPROM, as none will come; the
  // EEPROM goes into the file of "eeprom-dump=" (std::runtime_error when
  // it cannot be written).
  void finish();
  bool cogs_running() const { return state_ == State::Cogs; }
  // It does something by itself, with no byte from the host: its cogs run,
  // or its ROM waits out its window. advance() then moves it on.
  bool runs_by_itself() const { return cogs_running() || awaits_first_pulse(); }
  void opened(int64_t t_ns);                               // the host opened the port
  void receive(const uint8_t* p, size_t n, int64_t t_ns);  // bytes from the host
  std::vector<Chunk> take_output();                        // what the chip sent since the last call
  const ChipRecord& record() const;                        // everything it saw

  const ChipOptions& options() const { return options_; }
  bool in_reset() const { return state_ == State::InReset; }
  bool loader_running() const { return state_ == State::Loader; }
  bool program_running() const { return state_ == State::Program; }
  // When the adapter is pulled out ("unplug-after-output"); INT64_MAX: never.
  int64_t unplug_ns() const { return unplug_ns_; }

 private:
  // What the chip is doing. The ROM states follow each other in this order.
  enum class State {
    Quiet,        // ignoring the line until the next reset
    InReset,      // DTR asserted
    Calibrating,  // ROM: waiting for the short and the long calibration pulse
    Handshake,    // ROM: comparing the host's 250 bits with the boot sequence
    Answer,       // ROM: one answer byte per clock byte
    Version,      // ROM: the version, two bits per clock byte
    Loading,      // ROM: command, count and image longs, one bit per pulse
    Replying,     // ROM: replies to the host's polls
    Cogs,         // a launcher's cog program on the emulator
    Loader,       // second-stage loader
    Program,      // the user's program
  };
  // Which reply the ROM gives next in State::Replying.
  enum class Step { Checksum, Program, Verify };
  // Where the loader is in its input.
  enum class Parse { Hunt, Frame };

  void reset_line(bool asserted, int64_t t_ns);
  void reboot(int64_t t_ns);
  bool awaits_first_pulse() const {
    return state_ == State::Calibrating && calibration_seen_ == 0 && window_end_ns_ != INT64_MAX;
  }
  void hand_reset_due(int64_t t_ns);
  void take_byte(uint8_t byte, int64_t t_ns);
  bool transmit(const std::vector<uint8_t>& bytes, int64_t at_ns);
  void pass_cog_byte(uint8_t value, int64_t t_ns);

  // ROM boot loader, one function per step
  void start_rom(int64_t t_ns, bool host_reset = true);
  void clear_rom_record();
  void rom_byte(uint8_t byte, int64_t t_ns);
  void rom_pulse(double width, int64_t t_ns);
  int64_t slots_ns(int64_t slots) const;
  int64_t clocks_ns(int clocks, double strictest_mhz) const;
  int64_t rom_busy_ns() const;
  void count_try(int64_t t_ns);
  int pulse_bit(double width) const;
  void calibrate(double width);
  void handshake_bit(int bit, int64_t t_ns);
  void clock_byte(uint8_t byte, int64_t t_ns);
  void send_answer_byte(int index, int64_t t_ns);
  void send_version_byte(int index, int64_t t_ns);
  void load_bit(int bit, int64_t t_ns);
  void load_long(uint32_t value, int64_t t_ns);
  void finish_load(int64_t t_ns);
  bool eeprom_mode() const;
  void poll_pulse(int64_t t_ns);
  void send_reply(int override_byte, uint8_t default_byte, int64_t t_ns);
  void run_image(int64_t t_ns);
  void run_program(int64_t t_ns);

  // Second-stage loader
  void start_loader(int64_t t_ns, bool after_first_stage);
  void loader_byte(uint8_t byte, int64_t t_ns);
  void hunt_byte(uint8_t byte, int64_t t_ns);
  void drop_byte(uint8_t byte);
  void take_sync(int cpu, int64_t t_ns);
  void parse_frame_byte(uint8_t byte, int64_t t_ns);
  void drop_frame();
  void frame_data(uint8_t byte, int64_t t_ns);
  void frame_header_done(int64_t t_ns);
  void page_done(int64_t t_ns);
  bool answer_page(const ChipRecord::PageFrame& page, int64_t t_ns);
  bool serves(int cpu) const;
  void store_page(const ChipRecord::PageFrame& page);

  // The user's program
  void start_program(int64_t t_ns);
  void program_prints(int64_t t_ns);
  void program_byte(uint8_t byte, int64_t t_ns);

  ChipOptions options_;
  ChipRecord record_;
  std::vector<Chunk> output_;
  State state_ = State::Quiet;
  bool reset_asserted_ = false;
  int64_t last_rx_ns_ = INT64_MIN;  // arrival of the previous byte, for quiet gaps
  int64_t last_tx_ns_ = INT64_MIN;  // at_ns of the last chunk, to keep them in order

  // ROM
  int64_t hand_reset_ns_ = INT64_MAX;  // hand-reset: when the press ends; INT64_MAX: not (or no more) due
  int64_t window_end_ns_ = INT64_MAX;  // the ROM boots the EEPROM unless its handshake is in by then
  bool rom_record_stale_ = false;      // a reboot from the cogs: the ROM fields still tell the last boot
  int64_t rom_start_ns_ = 0;     // when the ROM began to watch the line
  int tries_seen_ = 0;           // the host's handshake tries, for hand_reset_try
  uint8_t last_rx_byte_ = 0xFF;  // the byte before, for the high line after its last pulse
  double calibration_[2] = {0, 0};  // widths of the short and the long pulse, in bit-times
  int calibration_seen_ = 0;
  std::vector<int> sequence_;    // the 500 bits of the boot sequence
  int bits_done_ = 0;            // handshake bits compared
  int clocks_done_ = 0;          // clock bytes taken in Answer or Version
  std::vector<uint8_t> piece_;   // answer bytes not yet sent (answer-pieces)
  int pieces_sent_ = 0;
  int64_t last_piece_ns_ = 0;
  uint32_t long_value_ = 0;      // long being received
  int long_bits_ = 0;
  int longs_done_ = 0;
  Step step_ = Step::Checksum;
  int64_t ready_ns_ = 0;         // the next reply may go at or after this time
  bool counting_polls_ = false;

  // Loader
  Parse parse_ = Parse::Hunt;
  bool escape_ = false;            // a 0xFF came; the next byte decides
  bool escape_after_quiet_ = false;  // that 0xFF followed a quiet gap
  bool need_quiet_sync_ = false;   // cpu 255 after a first-stage load: sync only after quiet
  int selected_cpu_ = 0;           // the cpu of the latest sync pair; 0 before any
  std::vector<uint8_t> frame_;     // data bytes of the frame being parsed
  std::vector<uint8_t> raw_;       // the same bytes as they came on the line
  int answers_sent_ = 0;
  int file_index_ = 0;

  // Emulated cogs, and the EEPROM both paths share
  void start_cogs(int64_t t_ns);
  void end_cogs();
  void eeprom_boot(int64_t t_ns);
  void keep_eeprom();  // into the record
  std::shared_ptr<CogBoard> board_;
  std::vector<uint8_t> eeprom_;  // the whole part
  int stop_bits_ = 1;

  // Line and program
  int line_baud_ = 0;
  bool output_due_ = false;  // the program waits for its speed to print
  int64_t unplug_ns_ = INT64_MAX;
};

}  // namespace sim
