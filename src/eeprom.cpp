// The EEPROM's own work (eeprom.h): the host's side of kestrin's loader for
// it (eeprom_loader.p1asm, whose top comment has the chip's side).
//
// A session, in the order of a run:
//  1. Reset and handshake as for any load. Then, through the ROM protocol,
//     the launcher: the fast loader's core with the clock of --clock's
//     crystal (the bit time patched in, as for --fast), or on the RC clock
//     (clock mode $00) with its first long a jump to the code after the
//     core that measures the host's bit time.
//  2. The port switches to the session's rate: on the RC clock kRcRate
//     with two stop bits, 34.7 of the chip's clocks a bit at its slowest
//     8 MHz, which its loops hold; on a crystal the --fast rate (or the
//     next lower one where the core's receive loop keeps up). On the RC
//     clock, once the ROM has had time to launch (kLaunchMs), the host
//     sends kPatternBytes bytes of $00, which the loader times; then the
//     loader says hello at that bit time. Without a hello the pattern goes
//     again, up to kPatternTries times.
//  3. Packet 0: the loader's extension and the EEPROM cog's longs, with its
//     CRC, as the fast loader's packet 0, until it is taken ($A0).
//  4. Commands, one at a time: READ of kBlock bytes (the loader reads the
//     next block ahead while it sends), WRITE of a page, SUMS, END. Each
//     answer is checked whole (its CRC, and that it answers this command:
//     what, address, count) before anything of it is used; a command
//     refused, or an answer missing or wrong, is sent again (after a fill
//     of $FF bytes that ends any command the loader is still waiting for,
//     and a quiet line), up to kSends times.
//  5. A read (--read-eeprom, --verify-eeprom): the part's 32 or 64 KB in
//     blocks from $0000, then SUMS: the loader's sums over what it read in
//     order must be the host's over what it kept, a second check of the
//     whole read. The file of --read-eeprom is written whole or not at all
//     (whole_file_*).
//  6. --eeprom-data: first the check that the upper half is memory of its
//     own (upper_half_is_real), then the data's pages read, those that
//     differ written, and read back.
//  7. END: the loader answers, then resets the chip; the ROM runs again
//     and, the host sending nothing more, finds the line idle through its
//     window and boots from the EEPROM as after a power-up.
#include "eeprom.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "delay.h"
#include "eeprom_cog.h"
#include "eeprom_loader.h"
#include "events.h"
#include "fast.h"
#include "image.h"
#include "progress.h"
#include "rom.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"
#include "uploads.h"

using namespace settings;

namespace {

const uint32_t kBootBytes = 32768;  // the part's first half: what the ROM boots
const uint32_t kPage = 64;          // a 24LC256's page; half a 24LC512's
const uint32_t kBlock = 2048;       // the bytes of one READ
const int kRcRate = 230400;
const int kRcStopBits = 2;
const uint32_t kRcClaimedHz = 12000000;  // the launcher's clkfreq on RCFAST: a claim nobody reads
const int kPatternBytes = 4;
const int kPatternTries = 3;
// The ROM's start-up of the launch, 400,000 RCFAST clocks (50 ms at 8 MHz),
// the interpreter's and the loader's 50,000 clocks of quiet line (6 ms at
// 8 MHz), before the loader times the pattern.
const int kLaunchMs = 70;
const int kHelloWindowMs = 120;
const int kSends = 8;
const int kFillExtra = 76;
const int kAnswerSlackMs = 100;
const int kQuietMs = 25;

const int kRead = eeprom_loader::kSym_OP_READ;
const int kWrite = eeprom_loader::kSym_OP_WRITE;
const int kSums = eeprom_loader::kSym_OP_SUMS;
const int kEnd = eeprom_loader::kSym_OP_END;
const int kDone = eeprom_loader::kSym_DONE;
const int kNotAcknowledged = eeprom_loader::kSym_NOT_ACKNOWLEDGED;
const int kHello = eeprom_loader::kSym_HELLO;
const int kTaken = eeprom_loader::kSym_TAKEN;
const int kRefused = eeprom_loader::kSym_REFUSED;
const uint32_t kMaxWrite = 128;

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::vector<unsigned char> *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// ---- what the work needs, prepared before the port opens

struct Work {
  std::vector<uint8_t> reference;  // --verify-eeprom: what -e FILE would leave
  uint32_t read_bytes = 0;         // a read's length from $0000
  std::vector<uint8_t> data;       // --eeprom-data, or the upper half of -e's 64 KB file
  uint32_t data_address = 0;
  const char *data_name = nullptr;
} work;

bool read_whole(const char *name, size_t limit, std::vector<uint8_t> *bytes) {
  FILE *file = fopen(name, "rb");
  if (!file) {
    const int err = errno;
    report_error(ErrorClass::file, "Error: Unable to open file %s\n", name);
    fprintf(stderr, "hint: %s: %s\n", name, strerror(err));
    return false;
  }
  bytes->assign(limit + 1, 0);
  const size_t got = fread(bytes->data(), 1, bytes->size(), file);
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    report_error(ErrorClass::file, "Error: cannot read %s\n", name);
    return false;
  }
  bytes->resize(got);
  return true;
}

// The file to compare with: a 32 KB or 64 KB image of the EEPROM as it
// is, or an image that -e would load, checked as -e checks it.
bool prepare_verify() {
  char path[kNameCapacity + 1];
  FILE *file = open_image(verify_eeprom_file, path, true);
  if (!file) return false;
  fclose(file);
  std::vector<uint8_t> bytes;
  if (!read_whole(path, 2 * kBootBytes, &bytes)) return false;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (size == 2 * kBootBytes && eeprom_size < static_cast<int32_t>(size)) {
    report_error(ErrorClass::file, "Error: %s holds 64 KB, the EEPROM 32 KB: give --eeprom-size=64K for a 24LC512\n", path);
    return false;
  }
  if (size != kBootBytes && size != 2 * kBootBytes) {
    if (size > kBootBytes) {
      report_error(ErrorClass::file, "Error: %s holds %u bytes: an image has at most 32768, a 64 KB EEPROM's 65536\n", path,
              static_cast<unsigned>(size));
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), buffer);
    if (size % 4 != 0 || image_shape(size) != ImageShape::binary) {
      report_error(ErrorClass::file, "Error: %s is no Propeller image that -e would load\n", path);
      return false;
    }
    if (!image_checksum_ok(ImageShape::binary, size)) {
      report_error(ErrorClass::file, "Error: %s has a wrong checksum: -e would not load it\n", path);
      return false;
    }
  }
  work.reference = eeprom_left_by_load(bytes);
  work.read_bytes = static_cast<uint32_t>(work.reference.size());
  return true;
}

bool prepare_data() {
  if (!read_whole(eeprom_data_file, static_cast<size_t>(eeprom_size), &work.data)) return false;
  const uint64_t end = static_cast<uint64_t>(eeprom_data_address) + work.data.size();
  if (work.data.empty()) {
    report_error(ErrorClass::file, "Error: %s is empty: nothing to write\n", eeprom_data_file);
    return false;
  }
  if (end > static_cast<uint64_t>(eeprom_size)) {
    report_error(ErrorClass::file, "Error: %s (%zu bytes) at $%04X does not fit in the %d KB EEPROM: it would end at $%llX\n",
            eeprom_data_file, work.data.size(), static_cast<unsigned>(eeprom_data_address), eeprom_size / 1024,
            static_cast<unsigned long long>(end - 1));
    return false;
  }
  work.data_address = static_cast<uint32_t>(eeprom_data_address);
  work.data_name = eeprom_data_file;
  return true;
}

// ---- the session

// What an answer came to.
enum class Answer { taken, refused, none, lost };

int64_t host_line_us(size_t bytes, int rate, int stop_bits) {
  return static_cast<int64_t>(bytes) * (9 + stop_bits) * 1000000 / rate;
}

// The loader sends 10 bits a byte and one more each fourth.
int64_t chip_line_us(size_t bytes, int rate) { return static_cast<int64_t>(bytes) * 41 * 1000000 / 4 / rate; }

// One byte by `deadline_us`: the byte, -1 for none, -2 for a failed port.
int read_byte(int port, int64_t deadline_us) {
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline_us - MonotonicUs(), 0);
    if (!WaitByteReady(port, static_cast<int>(std::min<int64_t>(left, 1000000)))) {
      if (left == 0) return -1;
      continue;
    }
    unsigned char byte;
    const int got = PollComport(port, &byte, 1);
    if (got == 1) return byte;
    if (got < 0) return -2;
  }
}

class Session {
 public:
  explicit Session(int port) : port_(port) {}

  // Steps 1 to 3. False after the error line; the board is then reset.
  bool open() {
    rc_ = clock_hz == 0;
    const uint32_t clock = rc_ ? kEepromCogRcClock : static_cast<uint32_t>(clock_hz);
    if (rc_) {
      rate_ = kRcRate;
      stop_bits_ = kRcStopBits;
    } else {
      rate_ = fast_loader_rate(clock, fast ? fast : kFastDefaultRate);
      if (rate_ == 0) return false;  // refused by eeprom_work_prepare
      stop_bits_ = fast_stop_bits(fast_bit_clocks(clock, rate_));
    }
    // Packet 0: the extension, with the part's size, and the EEPROM cog.
    std::vector<unsigned char> rest;
    for (uint32_t reg = eeprom_loader::kSym_ext_start; reg < eeprom_loader::kSym_ext_end; ++reg) {
      uint32_t value = eeprom_loader::kCode[reg];
      if (reg == eeprom_loader::kSym_part_end) value = static_cast<uint32_t>(eeprom_size);
      put32(&rest, value);
    }
    for (uint32_t value : eeprom_cog_code(clock, false, true)) put32(&rest, value);
    std::vector<uint32_t> code(eeprom_loader::kCode,
                               eeprom_loader::kCode + (rc_ ? eeprom_loader::kSym_measure_end : eeprom_loader::kSym_core_end));
    if (rc_) {
      code[0] = 0x5C7C0000u | eeprom_loader::kSym_measure;  // jmp #measure
    } else {
      const uint32_t bit = fast_bit_clocks(clock, rate_);
      code[eeprom_loader::kSym_bit_time] = bit;
      code[eeprom_loader::kSym_delay0] = bit * 3 / 2 - 10;
      code[eeprom_loader::kSym_quiet_turns] = clock / 1000 / 12 + 1;
    }
    code[eeprom_loader::kSym_ext_longs] = static_cast<uint32_t>(rest.size() / 4 + 1);
    const std::vector<unsigned char> launcher =
        fast_launcher_image(code, rc_ ? kRcClaimedHz : clock, rc_ ? 0x00 : static_cast<uint8_t>(clock_mode));
    announce("the load of kestrin's loader on ", ShortportName(port_));
    if (!fast_send_launcher(port_, launcher, "EEPROM loader")) {
      report_error(ErrorClass::checksum, "Error: the ROM boot loader on %s did not take kestrin's loader\n", ShortportName(port_));
      return false;
    }
    DrainOutput(port_);
    if (SetComportLine(port_, rate_, stop_bits_) != 0) {
      report_error(ErrorClass::port, "Error: %s cannot be set to %d bit/s for kestrin's loader\n", ShortportName(port_), rate_);
      return false;
    }
    announce("the start of kestrin's loader on ", ShortportName(port_));
    if (!hello()) {
      if (lost_) return line_failed();
      report_no_answer();
      return false;
    }
    if (verbose)
      fprintf(stderr, "EEPROM loader: %d bit/s, %d stop bit%s, %s\n", rate_, stop_bits_, stop_bits_ == 1 ? "" : "s",
              rc_ ? "on the RC clock" : "on the crystal");
    if (!send_packet0(fast_packet(rest, 0))) {
      if (lost_) return line_failed();
      report_no_answer();
      return false;
    }
    return true;
  }

  // Reads `count` bytes from `address` into `out`, block by block, each
  // shown on `progress` when given. False after the error line.
  bool read(uint32_t address, uint32_t count, std::vector<uint8_t> *out, FileUpload *progress = nullptr) {
    out->clear();
    for (uint32_t at = address; at < address + count; at += kBlock) {
      const uint32_t length = std::min(kBlock, address + count - at);
      std::vector<unsigned char> answer;
      const int64_t asked = MonotonicUs();
      if (!command(kRead, at, {}, length, &answer)) return false;
      if (diagnose) fprintf(stderr, "EEPROM loader: %u bytes at $%04X in %lld ms\n", static_cast<unsigned>(length),
                            static_cast<unsigned>(at), static_cast<long long>((MonotonicUs() - asked) / 1000));
      if (!done(answer, "read", at)) return false;
      out->insert(out->end(), answer.begin() + 8, answer.begin() + 8 + length);
      if (progress) {
        progress->bytes += length;
        progress_update();
      }
    }
    return true;
  }

  // Writes the bytes (within one page, at most kMaxWrite) at `address`.
  bool write(uint32_t address, const std::vector<uint8_t> &bytes) {
    std::vector<unsigned char> answer;
    return command(kWrite, address, bytes, 0, &answer) && done(answer, "write", address);
  }

  // The loader's sums over the reads in order from $0000.
  bool sums(uint32_t *sum_a, uint32_t *sum_b, uint32_t *reached) {
    std::vector<unsigned char> answer;
    if (!command(kSums, 0, {}, 12, &answer) || !done(answer, "check of the read", 0)) return false;
    *sum_a = le32(&answer[8]);
    *sum_b = le32(&answer[12]);
    *reached = le32(&answer[16]);
    return true;
  }

  // Step 7: the board restarts from its EEPROM; the line stays idle for
  // the ROM's window. Without the loader's answer, the board is reset.
  void end() {
    announce("the restart of the board on ", ShortportName(port_));
    std::vector<unsigned char> command_bytes = command_packet(kEnd, 0, 0);
    std::vector<unsigned char> answer;
    ClearInput(port_);
    Answer got = Answer::none;
    if (SendAll(port_, command_bytes.data(), static_cast<int>(command_bytes.size()), timeout) >= 0)
      got = await(kEnd, 0, 0, MonotonicUs() + host_line_us(command_bytes.size(), rate_, stop_bits_) +
                                  int64_t{kAnswerSlackMs} * 1000, &answer);
    if (got != Answer::taken) {
      // It may have restarted: it is told nothing more, but reset.
      if (verbose) fprintf(stderr, "EEPROM loader: no answer to the end; the board is reset\n");
      reset_board();
    }
  }

  // After the restart the host sends nothing more: the ROM finds the line
  // idle through its window and boots from the EEPROM, whether kestrin is
  // still there or has closed the port (which drives no line: DTR is
  // already low, and an idle TX stays high). Waiting out the window would
  // only make the run slower.
  void idle_window() { SetComportLine(port_, baudrate, 1); }

  bool rc() const { return rc_; }

 private:
  bool hello() {
    const int tries = rc_ ? kPatternTries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (rc_) {
        mdelay(attempt == 0 ? kLaunchMs : 1);
        const std::vector<unsigned char> pattern(kPatternBytes, 0x00);
        if (SendAll(port_, pattern.data(), kPatternBytes, timeout) < 0) return lose();
      }
      const int64_t deadline = MonotonicUs() + int64_t{rc_ ? kHelloWindowMs : 500} * 1000;
      for (;;) {
        const int byte = read_byte(port_, deadline);
        if (byte == kHello) return true;
        if (byte == -2) return lose();
        if (byte < 0) break;
      }
    }
    return false;
  }

  // Packet 0 until the loader takes it.
  bool send_packet0(const std::vector<unsigned char> &packet) {
    const int64_t wait_us = host_line_us(packet.size(), rate_, stop_bits_) + int64_t{kAnswerSlackMs} * 1000;
    for (int attempt = 0; attempt < kSends; ++attempt) {
      ClearInput(port_);
      if (SendAll(port_, packet.data(), static_cast<int>(packet.size()), timeout) < 0) return lose();
      const int64_t deadline = MonotonicUs() + wait_us;
      int byte;
      while ((byte = read_byte(port_, deadline)) >= 0 && byte != kTaken && byte != kRefused) {
      }
      if (byte == kTaken) return true;
      if (byte == -2) return lose();
      if (byte < 0) fill(packet.size());
      quiet();
    }
    return false;
  }

  // A command: its address, its head, its CRC; a WRITE's data goes apart.
  std::vector<unsigned char> command_packet(int what, uint32_t address, uint32_t count) {
    std::vector<unsigned char> bytes;
    put32(&bytes, address);
    put32(&bytes, static_cast<uint32_t>(what) | count << 16);
    put32(&bytes, fast_crc(0xFFFFFFFFu, bytes.data(), bytes.size()));
    return bytes;
  }

  // Sends a command until a whole answer to it comes (its head, address
  // and `answer_bytes` of data, checked). False after the error line.
  bool command(int what, uint32_t address, const std::vector<uint8_t> &data, uint32_t answer_bytes,
               std::vector<unsigned char> *answer) {
    const uint32_t count = data.empty() ? answer_bytes : static_cast<uint32_t>(data.size());
    const std::vector<unsigned char> packet = command_packet(what, address, count);
    std::vector<unsigned char> data_packet(data.begin(), data.end());
    if (!data.empty()) put32(&data_packet, fast_crc(0xFFFFFFFFu, data.data(), data.size()));
    const int64_t taken_us = host_line_us(packet.size(), rate_, stop_bits_) + int64_t{kAnswerSlackMs} * 1000;
    const int64_t wait_us = host_line_us(packet.size() + data_packet.size(), rate_, stop_bits_) +
                            chip_line_us(12 + answer_bytes, rate_) + eeprom_us(answer_bytes + data.size()) +
                            int64_t{kAnswerSlackMs} * 1000;
    for (int attempt = 0; attempt < kSends; ++attempt) {
      ClearInput(port_);
      if (SendAll(port_, packet.data(), static_cast<int>(packet.size()), timeout) < 0) return line_failed();
      Answer got = Answer::taken;
      if (!data.empty()) {
        got = await_taken(MonotonicUs() + taken_us);
        if (got == Answer::taken &&
            SendAll(port_, data_packet.data(), static_cast<int>(data_packet.size()), timeout) < 0)
          return line_failed();
      }
      if (got == Answer::taken) got = await(what, address, answer_bytes, MonotonicUs() + wait_us, answer);
      if (got == Answer::taken) return true;
      if (got == Answer::lost) return line_failed();
      if (diagnose) fprintf(stderr, "EEPROM loader: command %d at $%04X %s\n", what, static_cast<unsigned>(address),
                            got == Answer::refused ? "refused" : "not answered");
      if (got == Answer::none) fill(packet.size());
      quiet();
    }
    report_error(ErrorClass::io, "Error: kestrin's loader on %s did not answer\n", ShortportName(port_));
    return false;
  }

  // The loader's $A0 for a WRITE's command, before its data.
  Answer await_taken(int64_t deadline) {
    for (;;) {
      const int byte = read_byte(port_, deadline);
      if (byte == -2) return Answer::lost;
      if (byte < 0) return Answer::none;
      if (byte == kTaken) return Answer::taken;
      if (byte == kRefused) return Answer::refused;
    }
  }

  // The answer to (what, address) with `length` bytes of data, whole by
  // `deadline`: its CRC right, and its head this command's (DONE with the
  // data, or another result without).
  Answer await(int what, uint32_t address, uint32_t length, int64_t deadline, std::vector<unsigned char> *answer) {
    answer->clear();
    for (;;) {
      const int byte = read_byte(port_, deadline);
      if (byte == -2) return Answer::lost;
      if (byte < 0) return Answer::none;
      answer->push_back(static_cast<unsigned char>(byte));
      switch (eeprom_answer(*answer, what, address, length)) {
        case EepromAnswer::more: continue;
        case EepromAnswer::taken: return Answer::taken;
        case EepromAnswer::refused: return Answer::refused;
        case EepromAnswer::wrong: return Answer::none;
      }
    }
  }

  // The answer's result: DONE, else the error line.
  bool done(const std::vector<unsigned char> &answer, const char *what, uint32_t address) {
    const int result = eeprom_answer_result(answer);
    if (result == kDone) return true;
    const bool writing = strcmp(what, "write") == 0;
    if (result == kNotAcknowledged)
      report_error(writing ? ErrorClass::eeprom_program : ErrorClass::eeprom_verify,
                   "Error: the EEPROM on %s did not answer the %s at $%04X\n", ShortportName(port_), what,
                   static_cast<unsigned>(address));
    else
      report_error(ErrorClass::io, "Error: kestrin's loader on %s did not take the %s at $%04X\n",
                   ShortportName(port_), what, static_cast<unsigned>(address));
    return false;
  }

  // What the chip's EEPROM work on `bytes` may take, at its slowest: 27
  // steps and a loop a byte, the polling of a write cycle.
  int64_t eeprom_us(size_t bytes) const {
    const double clock = rc_ ? 8e6 : clock_hz;
    const double byte_clocks = 27.0 * eeprom_cog_step(rc_ ? kEepromCogRcClock : static_cast<uint32_t>(clock_hz)) + 100;
    return static_cast<int64_t>(bytes * byte_clocks / clock * 1e6) + 20000;
  }

  // Bytes of $FF that end any command the loader still waits for.
  void fill(size_t longest) {
    const std::vector<unsigned char> bytes(std::max<size_t>(longest, 12 + kMaxWrite) + kFillExtra, 0xFF);
    SendAll(port_, bytes.data(), static_cast<int>(bytes.size()), timeout);
    DrainOutput(port_);
  }

  // Until nothing comes for kQuietMs: what the loader still says (a
  // refusal of the fill) is no answer to the next command.
  void quiet() {
    const int64_t give_up = MonotonicUs() + int64_t{kAnswerSlackMs} * 10000;
    while (read_byte(port_, std::min(MonotonicUs() + int64_t{kQuietMs} * 1000, give_up)) >= 0 &&
           MonotonicUs() < give_up) {
    }
    mdelay(2);  // the loader's millisecond of quiet line before it listens
    ClearInput(port_);
  }

  // The port failed (errno tells why).
  bool lose() {
    lost_ = true;
    return false;
  }

  bool line_failed() {
    report_error(ErrorClass::io, "Error: %s failed: %s\n", ShortportName(port_), strerror(errno));
    lost_ = true;
    return false;
  }

  void report_no_answer() {
    if (rc_)
      report_error(ErrorClass::not_found,
                   "Error: kestrin's loader did not answer on %s on the chip's RC clock; the board is reset\n",
                   ShortportName(port_));
    else
      report_error(ErrorClass::not_found,
                   "Error: kestrin's loader did not answer on %s at %d Hz: does the board have the crystal of --clock? The board is reset\n",
                   ShortportName(port_), clock_hz);
    reset_board();
  }

  void reset_board() {
    SetComportLine(port_, baudrate, 1);
    prop_reset(port_);
  }

  int port_;
  bool rc_ = true;
  int rate_ = kRcRate;
  int stop_bits_ = kRcStopBits;
  bool lost_ = false;  // the port failed
};

// ---- the read, the verify, the data

// The read of --read-eeprom and --verify-eeprom: the bytes, checked block
// by block and as a whole.
bool read_part(Session *session, uint32_t bytes, std::vector<uint8_t> *out) {
  FileUpload progress;
  progress_start_eeprom(&progress, bytes, "read", diagnose == 0 && !quiet);
  bool ok = session->read(0, bytes, out, &progress);
  uint32_t sum_a = 0, sum_b = 0, reached = 0, mine_a = 0, mine_b = 0;
  if (ok) ok = session->sums(&sum_a, &sum_b, &reached);
  if (ok) {
    fast_check_sums(*out, &mine_a, &mine_b);
    if (reached != bytes || sum_a != mine_a || sum_b != mine_b) {
      report_error(ErrorClass::eeprom_verify, "Error: the read of the EEPROM did not check out as a whole: its sums differ\n");
      ok = false;
    }
  }
  if (!ok) upload_fail(&progress, "not read");
  upload_end(&progress);
  progress_finish();
  return ok;
}

int read_and_verify(Session *session, int port) {
  std::vector<uint8_t> board;
  const uint32_t bytes = std::max(read_eeprom_file ? static_cast<uint32_t>(eeprom_size) : 0u, work.read_bytes);
  announce("the read of the EEPROM on ", ShortportName(port));
  if (!read_part(session, bytes, &board)) return 1;
  session->end();
  int status = 0;
  if (read_eeprom_file) {
    std::vector<uint8_t> kept(board.begin(), board.begin() + eeprom_size);
    announce("the writing of ", read_eeprom_file);
    if (!whole_file_finish(kept)) {
      status = 1;
    } else if (!quiet) {
      fprintf(stderr, "Read %d bytes of EEPROM from %s into %s\n", eeprom_size, ShortportName(port),
              read_eeprom_file);
    }
  }
  if (verify_eeprom_file) {
    const std::vector<uint8_t> part(board.begin(), board.begin() + work.reference.size());
    const EepromDifference d = eeprom_difference(part, work.reference);
    if (d.bytes == 0) {
      if (!quiet) fprintf(stderr, "EEPROM on %s matches %s\n", ShortportName(port), verify_eeprom_file);
    } else {
      report_error(ErrorClass::eeprom_verify, "EEPROM on %s differs from %s: %u bytes in %u pages, the first at $%04X\n",
                   ShortportName(port), verify_eeprom_file, static_cast<unsigned>(d.bytes),
                   static_cast<unsigned>(d.pages), static_cast<unsigned>(d.first));
      status = 1;
    }
  }
  announce("the board's restart from its EEPROM on ", ShortportName(port));
  session->idle_window();
  return status;
}

// What an interrupted write of the data leaves, for the Interrupted line.
char data_note[400];

void note_data(const char *text) {
  snprintf(data_note, sizeof data_note, "%s", text);
  signals_set_note(data_note);
}

// On a part given as 64 KB: whether $8000 and up are memory of their own,
// which a 24LC256 (32 KB; it ignores A15) answers with its first half
// again. Halves that differ anywhere are their own; where they hold the
// same bytes, a write tells, chosen so that it changes nothing of the
// first half on a 32 KB part, however much of it arrives: at $8000+X+64
// (X aligned on 128, with pages P at X and Q at X+64 that differ), 128
// bytes of Q twice. A 24LC256 writes them into its page at X+64, which
// holds Q already, byte for byte; a 24LC512's page of 128 bytes at
// $8000+X takes the first 64 at its second half (Q already) and the rest,
// wrapping, at its first half: P there becomes Q, read back at $8000+X.
// That page then gets P again. 1: its own; 0: a 32 KB part; -1: failed
// (after the error line).
int upper_half_is_real(Session *session, int port, uint32_t data_from, uint32_t data_to) {
  for (uint32_t at = 0; at < kBootBytes; at += kBlock) {
    std::vector<uint8_t> lower, upper;
    if (!session->read(at, kBlock, &lower) || !session->read(kBootBytes + at, kBlock, &upper)) return -1;
    if (lower != upper) return 1;
    const uint32_t in_from = data_from > kBootBytes + at ? data_from - kBootBytes - at : 0;
    const uint32_t in_to = data_to > kBootBytes + at ? data_to - kBootBytes - at : 0;
    const int block = eeprom_check_block(lower, in_from, in_to);
    if (block < 0) continue;
    const uint32_t x = at + static_cast<uint32_t>(block);
    const std::vector<uint8_t> p(lower.begin() + block, lower.begin() + block + kPage);
    std::vector<uint8_t> qq(lower.begin() + block + kPage, lower.begin() + block + 2 * kPage);
    qq.insert(qq.end(), qq.begin(), qq.end());
    char text[300];
    snprintf(text, sizeof text,
             "The EEPROM's first 32 KB are as they were; on a 64 KB part its page at $%04X may hold a copy of the "
             "one after it",
             static_cast<unsigned>(kBootBytes + x));
    note_data(text);
    std::vector<uint8_t> seen;
    if (!session->write(kBootBytes + x + kPage, qq) || !session->read(kBootBytes + x, kPage, &seen)) return -1;
    if (seen == p) return 0;
    if (!std::equal(seen.begin(), seen.end(), qq.begin())) {
      report_error(ErrorClass::eeprom_program, "Error: the EEPROM on %s answers neither as a 32 KB nor as a 64 KB part\n", ShortportName(port));
      return -1;
    }
    if (!session->write(kBootBytes + x, p) || !session->read(kBootBytes + x, kPage, &seen)) return -1;
    if (seen != p) {
      report_error(ErrorClass::eeprom_program, "Error: the EEPROM on %s did not take back its page at $%04X\n",
                   ShortportName(port), static_cast<unsigned>(kBootBytes + x));
      return -1;
    }
    return 1;
  }
  report_error(ErrorClass::eeprom_program,
               "Error: the EEPROM on %s holds the same bytes in both halves, with nothing in them that can tell a 32 KB part from a 64 KB one without writing into the first half; load a program with -e first\n",
               ShortportName(port));
  return -1;
}

int write_data(Session *session, int port) {
  const uint32_t first = work.data_address & ~(kPage - 1);
  const uint32_t end = (work.data_address + static_cast<uint32_t>(work.data.size()) + kPage - 1) & ~(kPage - 1);
  announce("the check of the EEPROM's upper half on ", ShortportName(port));
  const int real = upper_half_is_real(session, port, first, end);
  if (real == 0)
    report_error(ErrorClass::eeprom_program, "Error: the EEPROM on %s has 32 KB; --eeprom-data needs a 64 KB part\n",
                 ShortportName(port));
  if (real <= 0) return 1;
  signals_set_note(nullptr);
  announce("the writing of the EEPROM on ", ShortportName(port));
  std::vector<uint8_t> board, pages;
  if (!session->read(first, end - first, &board)) return 1;
  const std::vector<uint32_t> writes = eeprom_pages_to_write(work.data_address, work.data, board, &pages);
  char text[300];
  snprintf(text, sizeof text,
           "The EEPROM's pages from $%04X to $%04X hold either their old bytes or the new ones: kestrin cannot know "
           "which; the first 32 KB are as they were",
           static_cast<unsigned>(first), static_cast<unsigned>(end - 1));
  if (!writes.empty()) note_data(text);
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::vector<uint8_t> page(pages.begin() + static_cast<long>(i * kPage),
                                    pages.begin() + static_cast<long>((i + 1) * kPage));
    if (!session->write(writes[i], page)) return 1;
  }
  // Read back, each run of pages written in one read.
  for (size_t i = 0; i < writes.size();) {
    size_t j = i + 1;
    while (j < writes.size() && writes[j] == writes[j - 1] + kPage) ++j;
    std::vector<uint8_t> seen;
    if (!session->read(writes[i], static_cast<uint32_t>((j - i) * kPage), &seen)) return 1;
    const std::vector<uint8_t> wanted(pages.begin() + static_cast<long>(i * kPage),
                                      pages.begin() + static_cast<long>(j * kPage));
    const EepromDifference d = eeprom_difference(seen, wanted);
    if (d.bytes > 0) {
      report_error(ErrorClass::eeprom_verify, "Error: the EEPROM on %s did not keep %s: %u bytes differ, the first at $%04X\n",
                   ShortportName(port), work.data_name, static_cast<unsigned>(d.bytes),
                   static_cast<unsigned>(writes[i] + d.first));
      return 1;
    }
    i = j;
  }
  signals_set_note(nullptr);
  if (!quiet)
    fprintf(stderr, "Wrote %s into the EEPROM on %s at $%04X: %zu of its %u pages changed\n", work.data_name,
            ShortportName(port), static_cast<unsigned>(work.data_address), writes.size(),
            static_cast<unsigned>((end - first) / kPage));
  return 0;
}

// ---- the file written whole or not at all

char temporary[PATH_MAX + 64];
volatile sig_atomic_t temporary_pending = 0;
int temporary_fd = -1;
std::string target;
bool cleanup_installed = false;

// For the signal handler and the program's end: a file not renamed goes.
void remove_temporary() {
  if (!temporary_pending) return;
  unlink(temporary);
  temporary_pending = 0;
}

void remove_temporary_at_exit() {
  if (temporary_fd >= 0) close(temporary_fd);
  temporary_fd = -1;
  remove_temporary();
}

bool write_all(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_back_same(const char *path, const std::vector<uint8_t> &bytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> seen(bytes.size() + 1);
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, seen.data() + got, seen.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == seen.size()) break;
  }
  close(fd);
  return got == bytes.size() && std::equal(bytes.begin(), bytes.end(), seen.begin());
}

}  // namespace

// ---- eeprom.h

bool eeprom_work() {
  return read_eeprom_file || verify_eeprom_file || eeprom_data_file || !loaded_upper_half().empty();
}

bool eeprom_work_alone() { return (read_eeprom_file || verify_eeprom_file || eeprom_data_file) && file_count == 0; }

bool eeprom_work_prepare() {
  work = Work();
  const bool session = read_eeprom_file || verify_eeprom_file || eeprom_data_file;
  if (session && clock_hz && fast_loader_rate(static_cast<uint32_t>(clock_hz), fast ? fast : kFastDefaultRate) == 0) {
    report_error(ErrorClass::usage, "Error: at %d Hz kestrin's loader takes none of the --fast rates\n", clock_hz);
    return false;
  }
  if (verify_eeprom_file && !prepare_verify()) return false;
  if (eeprom_data_file && !prepare_data()) return false;
  if (!loaded_upper_half().empty()) {
    // -e of a 64 KB .eeprom file: its upper half is data for $8000 on.
    if (file_count > 1) {
      report_error(ErrorClass::usage,
                   "Error: %s holds 64 KB: its upper half restarts the board after the load; follow-on files cannot go with it\n",
                   file_name[0]);
      return false;
    }
    work.data = loaded_upper_half();
    work.data_address = kBootBytes;
    work.data_name = file_name[0];
    eeprom_size = 2 * kBootBytes;
  }
  if (read_eeprom_file && !whole_file_begin(read_eeprom_file)) return false;
  return true;
}

int eeprom_work_run(int port) {
  Session session(port);
  if (!session.open()) {
    whole_file_abandon();
    session.idle_window();
    return 1;
  }
  if (!work.data.empty()) {
    const int status = write_data(&session, port);
    session.end();
    session.idle_window();
    signals_set_note(nullptr);
    return status;
  }
  const int status = read_and_verify(&session, port);
  whole_file_abandon();
  return status;
}

EepromAnswer eeprom_answer(const std::vector<uint8_t> &bytes, int what, uint32_t address, uint32_t length) {
  if (bytes.size() == 1 && bytes[0] == kRefused) return EepromAnswer::refused;
  const size_t have = bytes.size();
  if (have < 12) return EepromAnswer::more;
  const uint32_t head = le32(bytes.data());
  const uint32_t count = head >> 16;
  const int result = static_cast<int>(head >> 8 & 0xFF);
  // The head of an answer to this command: DONE with its data, any other
  // result with none.
  if ((head & 0xFF) != static_cast<uint32_t>(what) || le32(bytes.data() + 4) != address ||
      count != (result == kDone ? length : 0))
    return EepromAnswer::wrong;
  if (have < 12 + count) return EepromAnswer::more;
  if (have > 12 + count || fast_crc(0xFFFFFFFFu, bytes.data(), have) != 0) return EepromAnswer::wrong;
  return EepromAnswer::taken;
}

int eeprom_answer_result(const std::vector<uint8_t> &bytes) { return static_cast<int>(le32(bytes.data()) >> 8 & 0xFF); }

EepromDifference eeprom_difference(const std::vector<uint8_t> &board, const std::vector<uint8_t> &file) {
  EepromDifference d;
  const size_t size = std::min(board.size(), file.size());
  int64_t last_page = -1;
  for (size_t i = 0; i < size; ++i) {
    if (board[i] == file[i]) continue;
    if (d.bytes == 0) d.first = static_cast<uint32_t>(i);
    ++d.bytes;
    if (static_cast<int64_t>(i / kPage) != last_page) {
      ++d.pages;
      last_page = static_cast<int64_t>(i / kPage);
    }
  }
  return d;
}

std::vector<uint8_t> eeprom_left_by_load(const std::vector<uint8_t> &file) {
  if (file.size() == kBootBytes || file.size() == 2 * kBootBytes) return file;
  return fast_rom_ram(file.data(), static_cast<uint32_t>(file.size()));
}

std::vector<uint32_t> eeprom_pages_to_write(uint32_t address, const std::vector<uint8_t> &data,
                                            const std::vector<uint8_t> &board, std::vector<uint8_t> *pages) {
  const uint32_t first = address & ~(kPage - 1);
  std::vector<uint8_t> wanted(board);
  std::copy(data.begin(), data.end(), wanted.begin() + (address - first));
  std::vector<uint32_t> writes;
  pages->clear();
  for (size_t at = 0; at + kPage <= wanted.size(); at += kPage) {
    if (std::equal(wanted.begin() + at, wanted.begin() + at + kPage, board.begin() + at)) continue;
    writes.push_back(first + static_cast<uint32_t>(at));
    pages->insert(pages->end(), wanted.begin() + at, wanted.begin() + at + kPage);
  }
  return writes;
}

int eeprom_check_block(const std::vector<uint8_t> &lower, uint32_t from, uint32_t to) {
  int found = -1;
  for (uint32_t block = 0; block + 2 * kPage <= lower.size(); block += 2 * kPage) {
    if (std::equal(lower.begin() + block, lower.begin() + block + kPage, lower.begin() + block + kPage)) continue;
    if (block + 2 * kPage > from && block < to) return static_cast<int>(block);
    if (found < 0) found = static_cast<int>(block);
  }
  return found;
}

bool whole_file_begin(const char *path) {
  target = path;
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    report_error(ErrorClass::file, "Error: cannot write %s: %s\n", path, strerror(EISDIR));
    return false;
  }
  const char *slash = strrchr(path, '/');
  const std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : "";
  const std::string base = slash ? slash + 1 : path;
  if (snprintf(temporary, sizeof temporary, "%s.%s.kestrin-XXXXXX", folder.c_str(), base.c_str()) >=
      static_cast<int>(sizeof temporary)) {
    report_error(ErrorClass::file, "Error: cannot write %s: %s\n", path, strerror(ENAMETOOLONG));
    return false;
  }
  if (!cleanup_installed) {
    signals_add_cleanup(remove_temporary);
    atexit(remove_temporary_at_exit);
    cleanup_installed = true;
  }
  // Blocked, so that no signal finds a file made but not yet known.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  temporary_fd = mkstemp(temporary);
  const int err = errno;
  if (temporary_fd >= 0) temporary_pending = 1;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (temporary_fd < 0) {
    report_error(ErrorClass::file, "Error: cannot write %s: %s\n", path, strerror(err));
    return false;
  }
  fcntl(temporary_fd, F_SETFD, FD_CLOEXEC);
  return true;
}

bool whole_file_finish(const std::vector<uint8_t> &bytes) {
  if (temporary_fd < 0) return false;
  // The mode the file has, or a new file's.
  struct stat info;
  mode_t mode;
  if (stat(target.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  const bool written = write_all(temporary_fd, bytes) && fsync(temporary_fd) == 0 && fchmod(temporary_fd, mode) == 0;
  int err = errno;
  const bool closed = close(temporary_fd) == 0;
  if (written && !closed) err = errno;
  temporary_fd = -1;
  if (!written || !closed || !read_back_same(temporary, bytes)) {
    report_error(ErrorClass::file, "Error: cannot write %s: %s\n", target.c_str(), written && closed ? "it reads back otherwise"
                                                                                       : strerror(err));
    remove_temporary();
    return false;
  }
  if (rename(temporary, target.c_str()) != 0) {
    err = errno;
    report_error(ErrorClass::file, "Error: cannot write %s: %s\n", target.c_str(), strerror(err));
    remove_temporary();
    return false;
  }
  temporary_pending = 0;
  // The new name itself on the disk.
  const char *slash = strrchr(target.c_str(), '/');
  const std::string folder = slash ? target.substr(0, static_cast<size_t>(slash - target.c_str() + 1)) : ".";
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void whole_file_abandon() {
  if (temporary_fd >= 0) close(temporary_fd);
  temporary_fd = -1;
  remove_temporary();
}

std::string whole_file_temporary() { return temporary_pending ? std::string(temporary) : std::string(); }
