// --fast: the host's side of kestrin's fast loader.
//
// The protocol, in the order of a run (the chip's side is described and
// done in fast_loader.p1asm):
//
//  1. Reset and handshake as for any load. Then, through the ROM protocol
//     at the load speed (command 1, RAM and run), the launcher: a minimal
//     Spin program whose header carries the image's own clkfreq and
//     clkmode, and whose cog code is the fast loader's core (at most
//     1.5 KB on the wire). The ROM applies that clock mode safely before
//     it starts anything, so the loader runs at the program's clock. An
//     image on the internal RC clock (RCFAST, RCSLOW: CLKSEL 0 or 1) never
//     goes this way: its clock is not known to a few percent, and the bit
//     times below are counted in clocks. It goes through the ROM protocol.
//  2. Patched into the core before it is sent: the bit time in clocks
//     (clkfreq / rate, rounded) and the first sample's delay (1.5 bit times
//     minus the 10 clocks of the start-edge path) of the loader's rate,
//     1 ms of quiet line, and the length of packet 0. The core is small:
//     every long through the ROM costs about 11 bytes at 115200.
//  3. After the ROM's checksum reply the port switches to the loader's
//     rate, with two stop bits where a bit lasts fewer than 64 clocks, and
//     the loader says hello ($F1). The loader's rate is the image's rate
//     where a bit lasts kLoaderBitClocks or more (the core's receive loop),
//     else the next lower step that does (fast_loader_rate).
//  4. Packet 0: the rest of the loader (its extension, with the image's
//     rate, the packets' constants and the check's sums patched in), with
//     -e the EEPROM cog's program after it (eeprom_cog.p1asm, with its
//     I2C step, polling limit and `early`), and its CRC-32 long. Once it
//     is taken, the port switches to the image's rate (where that differs)
//     and the image follows from hub $0000.
//  5. Packets of fast_packet_bytes() data bytes (4 KB into RAM, where
//     each answer's turn on the line and the adapter's latency timer is
//     time lost; 1 KB with -e, whose EEPROM cog takes the image chunk by
//     chunk as the packets come) and a CRC-32 long (reflected, $EDB88320,
//     register from $FFFFFFFF, or that xor kOddStart for odd packets: the
//     one-bit sequence number); the image's last packet holds only what is
//     left of it, so the host sends the image's bytes and no more. Stop
//     and wait: $A0 + parity takes a packet, $EE refuses one; a packet
//     sent again whose answer was lost ends the loader's CRC at the other
//     parity's fixed residue, and it answers it again. What came before
//     an attempt is cleared, and an answer read before the attempt can be
//     whole at the loader (its line time, less kFastLinePercent for an
//     adapter that runs fast) belongs to no attempt: an earlier one's,
//     late, or noise. Waits: the packet's line
//     time plus kAnswerSlackMs (an adapter's latency timer of 16 ms, a
//     busy machine's scheduler). On silence the host sends kFillExtra
//     bytes of $FF more than a packet, which end any packet the loader is
//     still in, waits for the line to be quiet for the loader and for its
//     answers to stop (kQuietAnswersMs without one: a late answer is never
//     taken for the next attempt's), and sends again; after a refusal it
//     waits for the quiet only.
//  6. The last packet's answer is the whole-image check: the loader zeros
//     the rest of RAM, writes the stack markers, checks the Spin checksum
//     rule over the 32 KB, and compares two sums over its longs with the
//     ones the host computed of the RAM the ROM loader would leave
//     (fast_rom_ram, fast_check_sums): GOOD, BAD_SUM or BAD_CHECK. The
//     outcomes are results, each a byte and its complement, chosen so that
//     one or two flipped bits, a lost or a doubled byte never make a
//     failure read as a success (ResultReader). The last packet carries
//     kTailBytes of $FF after it, which reach the loader while it checks:
//     one that lost a few bytes on the line ends the packet on them and
//     refuses it. So the host does not fill after the last packet: it
//     waits kCheckSlackMs beyond the check's time, and when no clear result
//     comes it cannot know whether the program has started; it says so
//     and sends nothing more. Only a loader that refused something before
//     the packet could be whole (a copy of an earlier packet on the line)
//     and then said nothing is known to listen still, having lost the
//     packet in its wait for a quiet line: it gets the fill and the packet
//     again.
//  7. -e: the loader's second cog programs the EEPROM while the image
//     comes in, each 1 KB chunk once its packet is taken, when the RAM the
//     ROM would leave passes the Spin sum (fast_early_chunks: the chunks
//     below the image's end and its stack markers, 31 at most), the rest
//     after the check. It reads each chunk first and writes only the pages
//     that differ, $0000 into pbase before the first of them and page 0
//     last, then reads back the pages it wrote. After GOOD: PROGRESS_2KB
//     every 2 KB compared (several may come as one), then the results
//     PROGRAMMED or NOT_PROGRAMMED, VERIFIED or NOT_VERIFIED, and after
//     VERIFIED the count of pages written (two results, low byte first);
//     bytes that are none of these are skipped until the window ends. The
//     same outcomes give the ROM path's messages. A load that fails once
//     the EEPROM cog may have begun (packet 0 sent with the sum good, or
//     the check passed) adds kNoProgramNote: the cog may have written
//     pbase $0000, and the ROM does not boot such an EEPROM; whether it
//     had to, the host cannot know.
//  8. The program starts as the ROM loader starts it. The host sends
//     nothing after the last packet's tail that could reach it.
//
// Step-down: a loader that does not answer (no hello, or a packet not
// taken after kSends tries) is tried again one step lower (fast_step_down),
// after a new reset and handshake; below the last step the image goes
// through the ROM protocol. One warning line per step. When the ROM itself
// refuses the launcher, no fast rate was tried: one warning, and the ROM
// protocol.
#include "fast.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "clock.h"
#include "delay.h"
#include "eeprom_cog.h"
#include "events.h"
#include "fast_loader.h"
#include "image.h"
#include "progress.h"
#include "rom.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"
#include "uploads.h"

using namespace settings;

namespace {

const uint32_t kPoly = 0xEDB88320u;
const uint32_t kOddStart = 0x5A5A5A5Au;
const uint32_t kChunkBytes = 1024;  // what cog 1 takes at a time, with -e
const int kSends = 8;
const int kFillExtra = 76;
const int kTailBytes = 8;
const int kAnswerSlackMs = 100;
const int kCheckSlackMs = 2000;  // an answer late by a busy host or adapter, before giving up
const int kFastLinePercent = 5;  // an adapter's rate above the nominal one, at most
const int kQuietAnswersMs = 25;
const int kHelloWindowMs = 500;
const int kStrayProgressSteps = 8;  // progress bytes beyond the loader's 16 that a bad line may bring
const int kStageStepMs = 1500;   // 32 pages, each polled for 10 ms at most
const int kVerifyWindowMs = 3000;  // the read-back: 32 KB at some 400 kHz
const int kCountWindowMs = 100;    // the count of pages written, right after the verify
const uint32_t kRamBytes = 32768;
const uint32_t kStackMarker = 0xFFF9FFFFu;

// Answers of the loader (fast_loader.p1asm): its steps' single bytes, and
// the results, each sent as the byte and then its complement.
const int kHello = fast_loader::kSym_HELLO;
const int kTaken = fast_loader::kSym_TAKEN;
const int kRefused = fast_loader::kSym_REFUSED;
const int kProgress = fast_loader::kSym_PROGRESS_2KB;
const int kGood = fast_loader::kSym_GOOD;
const int kBadSum = fast_loader::kSym_BAD_SUM;
const int kBadCheck = fast_loader::kSym_BAD_CHECK;
const int kProgrammed = fast_loader::kSym_PROGRAMMED;
const int kNotProgrammed = fast_loader::kSym_NOT_PROGRAMMED;
const int kVerified = fast_loader::kSym_VERIFIED;
const int kNotVerified = fast_loader::kSym_NOT_VERIFIED;
// No clear result came for the check: the program may have started.
const int kUnknown = -2;

const int kRates[] = {460800, 921600, 1000000, 1500000, 2000000, 3000000};

// Said when a -e load failed before its check passed, after the EEPROM cog
// may have begun: it writes $0000 into pbase first, and the ROM boots from
// the EEPROM only with pbase $0010.
const char kNoProgramNote[] =
    "The EEPROM may hold no program now: if a page had to be written, the chip stops at power-up until a load "
    "succeeds";

// The core's receive loop takes 29 clocks a bit, and its long's end must
// fall inside the stop bits: the floor for the hello and packet 0.
const uint32_t kLoaderBitClocks = 36;

// From this many clocks a bit, the image's receive loop waits for a high
// line after each long (it must begin before the next start edge); below,
// it goes straight to the start-bit wait (which must begin after the long's
// last data bit): whichever leaves more room for the host's bits to be
// off. Here the two meet (fast_loader.p1asm, rx_image).
const uint32_t kHighWaitBitClocks = 36;

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put32(unsigned char *p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put16(unsigned char *p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// The CRC register after `bits` zero bits.
uint32_t crc_zeros(uint32_t reg, int bytes) {
  std::vector<unsigned char> zeros(static_cast<size_t>(bytes), 0);
  return fast_crc(reg, zeros.data(), zeros.size());
}

// The clock the loader runs at: the board's crystal that --clock names,
// or else the image's own.
uint32_t loader_clkfreq(const unsigned char *image) { return clock_hz ? static_cast<uint32_t>(clock_hz) : le32(image); }
uint8_t loader_clkmode(const unsigned char *image) { return clock_hz ? static_cast<uint8_t>(clock_mode) : image[4]; }

uint32_t packet_start(int index) { return index % 2 ? ~kOddStart : 0xFFFFFFFFu; }

// What a run of the fast loader came to.
enum class Session {
  loaded,        // the loader answered to the end (the outcome may still be a failure)
  no_answer,     // the loader did not answer at this rate: step down
  rom_refused,   // the ROM did not take the launcher: no rate was tried
  line_lost,     // the port failed
};

// What an attempt at a packet came to.
enum class Answer {
  taken,    // its answer, for the last packet the check's result
  refused,  // the loader found it wrong and listens again
  none,     // nothing that answers it
  swallowed,  // the last packet: none, but the loader refused something before it could be whole
              // (a copy of an earlier packet), and may have lost it in its wait for a quiet line
  lost,     // the port failed
};

// The loader's results: a byte and then its complement. Bytes that make no
// result are skipped, as strays on the line.
class ResultReader {
 public:
  // The result that `byte` completes, or -1.
  int take(int byte) {
    const int result = previous_ >= 0 && byte == (previous_ ^ 0xFF) ? previous_ : -1;
    previous_ = result >= 0 ? -1 : byte;
    return result;
  }

 private:
  int previous_ = -1;
};

struct Stats {
  int packets = 0;
  int resent = 0;
  int64_t start_us = 0;
  int64_t launcher_us = 0;  // the launcher through the ROM
  int64_t hello_us = 0;     // the ROM's launch to the loader's hello
  int64_t stream_us = 0;    // hello to the check's answer
  int64_t eeprom_us = 0;
};

// One byte from the port by `deadline_us`, -1 for none, -2 for a failed port.
// The port is looked at once more at the deadline: an answer that came as
// the wait ended (or while the host was not scheduled) is there in time.
int read_answer(int port, int64_t deadline_us) {
  for (;;) {
    int64_t left = std::max<int64_t>(deadline_us - MonotonicUs(), 0);
    if (!WaitByteReady(port, static_cast<int>(std::min<int64_t>(left, 1000000)))) {
      if (left == 0) return -1;
      continue;
    }
    unsigned char byte;
    int got = PollComport(port, &byte, 1);
    if (got == 1) return byte;
    if (got < 0) return -2;
  }
}

// The first file's name, for messages.
const char *image_name() { return file_name[0] ? file_name[0] : "the image"; }

// The port at another rate once what it still holds has gone out at this one.
int switch_line(int port, int rate, int stop_bits) {
  DrainOutput(port);
  return SetComportLine(port, rate, stop_bits);
}

int64_t line_us(int bytes, int rate, int stop_bits) {
  return static_cast<int64_t>(bytes) * (9 + stop_bits) * 1000000 / rate;
}

class FastRun {
 public:
  FastRun(int port, int rate, uint32_t size)
      : port_(port), rate_(rate), size_(size), ram_(fast_rom_ram(buffer, size)) {
    clkfreq_ = loader_clkfreq(buffer);
    bit_clocks_ = fast_bit_clocks(clkfreq_, rate);
    stop_bits_ = fast_stop_bits(bit_clocks_);
    loader_rate_ = fast_loader_rate(clkfreq_, rate);
    loader_stop_bits_ = fast_stop_bits(fast_bit_clocks(clkfreq_, loader_rate_));
    packet_data_ = static_cast<int>(fast_packet_bytes(eeprom != 0));
    packets_ = 1 + static_cast<int>((size + packet_data_ - 1) / packet_data_);
    early_ = eeprom && fast_spin_sum_good(ram_);
  }

  Session run(FileUpload *upload, Stats *stats) {
    stats_ = stats;
    upload_ = upload;
    stats_->start_us = MonotonicUs();
    std::vector<unsigned char> rest = fast_extension(buffer, size_, rate_, eeprom != 0);
    std::vector<unsigned char> launcher =
        fast_launcher(clkfreq_, loader_clkmode(buffer), rate_, static_cast<uint32_t>(rest.size()));
    if (!send_launcher(launcher)) return Session::rom_refused;
    stats_->launcher_us = MonotonicUs() - stats_->start_us;
    if (!set_line(loader_rate_, loader_stop_bits_)) return Session::no_answer;
    int64_t hello_from = MonotonicUs();
    if (!hello()) return Session::no_answer;
    announce("the load of ", file_name[0]);
    int64_t stream_from = MonotonicUs();
    stats_->hello_us = stream_from - hello_from;
    for (int index = 0; index < packets_; ++index) {
      Session sent = index == 0 ? send_packet(0, rest, loader_rate_, loader_stop_bits_)
                                : send_packet(index, packet_data(index), rate_, stop_bits_);
      if (sent != Session::loaded) return sent;
      if (index == 0 && loader_rate_ != rate_ && !set_line(rate_, stop_bits_)) return Session::no_answer;
      if (index > 0) {
        upload_->bytes = std::min<uint64_t>(size_, static_cast<uint64_t>(index) * packet_data_);
        upload_->resent = static_cast<uint32_t>(stats_->resent);  // packets sent again
        progress_update();
      }
    }
    stats_->stream_us = MonotonicUs() - stream_from;
    upload_->bytes = size_;
    upload_->resent = static_cast<uint32_t>(stats_->resent);
    if (check_ != kGood) upload_fail(upload_, "not loaded");
    upload_end(upload_);
    progress_finish();
    return eeprom_answers();
  }

  int check_answer() const { return check_; }
  // With -e, the EEPROM cog may have written $0000 into pbase: packet 0
  // went out with one that programs before the check, or the check passed
  // and it disarmed the EEPROM with chunk 0.
  bool disarm_possible() const { return disarm_possible_; }
  int loader_rate() const { return loader_rate_; }
  int programmed() const { return programmed_; }
  int verified() const { return verified_; }
  int pages_written() const { return pages_written_; }

 private:
  // The launcher through the ROM protocol, command 1; true on the ROM's
  // checksum OK.
  bool send_launcher(const std::vector<unsigned char> &launcher) {
    announce("the load of the fast loader", nullptr);
    return fast_send_launcher(port_, launcher, "Fast loader");
  }

  bool set_line(int rate, int stop_bits) {
    if (switch_line(port_, rate, stop_bits) == 0) return true;
    if (verbose) fprintf(stderr, "The port cannot be set to %d bit/s\n", rate);
    return false;
  }

  bool hello() {
    announce("the start of the fast loader", nullptr);
    int64_t deadline = MonotonicUs() + int64_t{kHelloWindowMs} * 1000;
    for (;;) {
      int byte = read_answer(port_, deadline);
      if (byte == kHello) return true;
      if (byte < 0) {
        if (verbose) fprintf(stderr, "The fast loader did not say hello at %d bit/s\n", loader_rate_);
        return false;
      }
    }
  }

  // The data of image packet `index` (from 1): the image's next packet's
  // worth, the last packet only what is left of it.
  std::vector<unsigned char> packet_data(int index) const {
    size_t from = static_cast<size_t>(index - 1) * packet_data_;
    size_t end = std::min<size_t>(from + packet_data_, size_);
    return std::vector<unsigned char>(ram_.begin() + static_cast<long>(from), ram_.begin() + static_cast<long>(end));
  }

  // Sends packet `index` until the loader takes it. The last one goes with
  // its tail, and is followed by a fill only when the loader shows that it
  // still listens: after its tail the loader may be starting the program.
  Session send_packet(int index, const std::vector<unsigned char> &data, int rate, int stop_bits) {
    std::vector<unsigned char> packet = fast_packet(data, index);
    const bool last = index == packets_ - 1;
    const int parity = index % 2;
    const int64_t packet_us = line_us(static_cast<int>(packet.size()), rate, stop_bits);
    const int64_t whole_us = packet_us - packet_us * kFastLinePercent / 100;
    const int64_t wait_us =
        packet_us + (last ? check_us() + int64_t{kCheckSlackMs} * 1000 : int64_t{kAnswerSlackMs} * 1000);
    if (last) packet.insert(packet.end(), kTailBytes, 0xFF);
    for (int attempt = 0; attempt < kSends; ++attempt) {
      if (attempt > 0) ++stats_->resent;
      ++stats_->packets;
      ClearInput(port_);  // what came before this attempt answers no part of it
      const int64_t sent_at = MonotonicUs();
      if (SendAll(port_, packet.data(), static_cast<int>(packet.size()), timeout) < 0) return Session::line_lost;
      if (index == 0 && early_) {
        disarm_possible_ = true;
        signals_set_note(kNoProgramNote);
      }
      const int64_t deadline = MonotonicUs() + wait_us;
      const Answer answer = last ? await_check(sent_at + whole_us, deadline, parity)
                                 : await_taken(sent_at + whole_us, deadline, parity);
      if (answer == Answer::lost) return Session::line_lost;
      if (answer == Answer::taken) return Session::loaded;
      if (last && answer == Answer::none) {
        if (diagnose) fprintf(stderr, "Packet %d: no clear answer\n", index);
        check_ = kUnknown;
        return Session::loaded;
      }
      if (diagnose) fprintf(stderr, "Packet %d %s\n", index, answer == Answer::refused ? "refused" : "not answered");
      if (answer != Answer::refused) {
        const int fill_bytes = static_cast<int>(packet.size()) + kFillExtra;
        std::vector<unsigned char> fill(static_cast<size_t>(fill_bytes), 0xFF);
        if (SendAll(port_, fill.data(), fill_bytes, timeout) < 0) return Session::line_lost;
        mdelay(static_cast<int>(line_us(fill_bytes, rate, stop_bits) / 1000) + 1);
      }
      // The loader listens again after 1 ms of quiet line, once what is
      // left of this attempt is out; and an answer still on its way to us
      // must not be taken for the next attempt's.
      const int64_t left_us = sent_at + line_us(static_cast<int>(packet.size()), rate, stop_bits) - MonotonicUs();
      if (left_us > 0) mdelay(static_cast<int>(left_us / 1000) + 1);
      const Answer late = quiet_answers(last, parity);
      if (late == Answer::lost) return Session::line_lost;
      if (late == Answer::taken) return Session::loaded;
    }
    if (verbose) fprintf(stderr, "The fast loader did not take packet %d\n", index);
    return Session::no_answer;
  }

  // The answer to an image packet (not the last) or packet 0 by `deadline`.
  // One read before the packet can be whole at the loader (`whole_at`) is
  // not its answer: an earlier attempt's, late, or noise; taken, it would
  // send packets to a loader that has not had this one.
  Answer await_taken(int64_t whole_at, int64_t deadline, int parity) {
    for (;;) {
      const int byte = read_answer(port_, deadline);
      if (byte == -2) return Answer::lost;
      if (byte < 0) return Answer::none;
      if (MonotonicUs() < whole_at) continue;
      if (byte == kTaken + parity) return Answer::taken;
      if (byte == kRefused) return Answer::refused;
      // The packet before's answer again, or a stray byte: this one's is still to come.
    }
  }

  // The last packet's answer, the check's result, by `deadline` (taken:
  // kept in check_). A refusal counts only as the first byte the loader
  // said to this attempt: after a byte that may have been part of a
  // result, it could be one that the loader sent before it started the
  // program. none: nothing clear came; swallowed: nothing at all after a
  // refusal that came too early to be this attempt's.
  Answer await_check(int64_t whole_at, int64_t deadline, int parity) {
    ResultReader results;
    bool heard = false, refused_early = false;
    for (;;) {
      const int byte = read_answer(port_, deadline);
      if (byte == -2) return Answer::lost;
      if (byte < 0) return refused_early && !heard ? Answer::swallowed : Answer::none;
      if (MonotonicUs() < whole_at) {
        refused_early = refused_early || byte == kRefused;
        continue;
      }
      if (takes_check(results.take(byte))) return Answer::taken;
      if (byte == kRefused && !heard) return Answer::refused;
      if (byte != kTaken + (parity ^ 1)) heard = true;  // not the packet before's again
    }
  }

  // True when `result` is the check's (kept in check_).
  bool takes_check(int result) {
    if (result != kGood && result != kBadSum && result != kBadCheck) return false;
    check_ = result;
    if (eeprom && result == kGood) {
      disarm_possible_ = true;  // chunk 0 disarms, also when the cog waited for the check
      // From here the loader ends the EEPROM's work by itself.
      signals_set_note(nullptr);
    }
    return true;
  }

  // Takes what the loader still says until it has said nothing for
  // kQuietAnswersMs (an adapter's latency timer, and some), so that no late
  // answer is taken for the next attempt's. taken when one of them says that
  // the packet was taken after all (its answer was late), lost when the
  // port failed, else none.
  Answer quiet_answers(bool last, int parity) {
    const int64_t give_up = MonotonicUs() + int64_t{kAnswerSlackMs} * 10000;
    ResultReader results;
    for (;;) {
      int byte = read_answer(port_, std::min(MonotonicUs() + int64_t{kQuietAnswersMs} * 1000, give_up));
      if (byte == -2) return Answer::lost;
      if (byte >= 0 && (last ? takes_check(results.take(byte)) : byte == kTaken + parity)) return Answer::taken;
      if (byte == -1 || MonotonicUs() >= give_up) break;
    }
    ClearInput(port_);
    return Answer::none;
  }

  // The loader's fill and check of the 32 KB, at its clock: some 100
  // clocks a long, twice that for safety.
  int64_t check_us() const { return static_cast<int64_t>(kRamBytes / 4) * 100 * 2 * 1000000 / clkfreq_ + 50000; }

  // With -e, after a good check (or one whose result was lost): the
  // programming's progress and outcome, then the verify's. Bytes that are
  // neither progress nor a stage's result are skipped until its window ends.
  Session eeprom_answers() {
    if (!eeprom || (check_ != kGood && check_ != kUnknown)) return Session::loaded;
    announce("the EEPROM programming by the fast loader", nullptr);
    int64_t eeprom_from = MonotonicUs();
    // The programming on the progress line of its own, 2 KB a step.
    FileUpload programming;
    progress_start_eeprom(&programming, kRamBytes, "programmed and verified", diagnose == 0 && !quiet);
    // The loader reports 2 KB 16 times in all. A few more are a line that
    // doubled some (a stray byte is no failure); a chip that says it far
    // more often is not the loader, and must not hold the run beyond them.
    const int most_steps = static_cast<int>(kRamBytes / 2048) + kStrayProgressSteps;
    int steps = 0;
    int64_t deadline = MonotonicUs() + int64_t{kStageStepMs} * 1000;
    ResultReader results;
    int result = -1;
    for (;;) {
      const int byte = read_answer(port_, deadline);
      if (byte < 0) break;
      result = results.take(byte);
      if (result == kProgrammed || result == kNotProgrammed) break;
      if (byte != kProgress) continue;
      if (++steps > most_steps) break;
      programming.bytes = std::min<uint64_t>(programming.bytes + 2048, kRamBytes);
      progress_update();
      deadline = MonotonicUs() + int64_t{kStageStepMs} * 1000;
    }
    programmed_ = result == kProgrammed ? 1 : result == kNotProgrammed ? 0 : -1;
    if (programmed_ != 1) {
      upload_fail(&programming, "not programmed");
      upload_end(&programming);
      progress_finish();
      stats_->eeprom_us = MonotonicUs() - eeprom_from;
      return Session::loaded;
    }
    programming.bytes = kRamBytes;  // the last steps may have come as one
    announce("the EEPROM verify by the fast loader", nullptr);
    programming.stage = "verifying";
    progress_redraw();
    verified_ = stage_result(kVerified, kNotVerified, MonotonicUs() + int64_t{kVerifyWindowMs} * 1000);
    if (verified_ != 1) upload_fail(&programming, "not verified");
    else pages_written_ = pages_written_result();
    upload_end(&programming);
    progress_finish();
    stats_->eeprom_us = MonotonicUs() - eeprom_from;
    return Session::loaded;
  }

  // After VERIFIED, the count of pages the EEPROM cog wrote: its low byte
  // and its high byte, each a result (kCountWindowMs for both); -1 when
  // they did not come clear.
  int pages_written_result() {
    const int64_t deadline = MonotonicUs() + int64_t{kCountWindowMs} * 1000;
    ResultReader results;
    int bytes[2], got = 0;
    while (got < 2) {
      const int byte = read_answer(port_, deadline);
      if (byte < 0) return -1;
      const int result = results.take(byte);
      if (result >= 0) bytes[got++] = result;
    }
    const int count = bytes[0] | bytes[1] << 8;
    return count <= static_cast<int>(kRamBytes / 64) ? count : -1;
  }

  // A stage's result by `deadline`: 1 for `good`, 0 for `bad`, -1 for none.
  int stage_result(int good, int bad, int64_t deadline) {
    ResultReader results;
    for (;;) {
      const int byte = read_answer(port_, deadline);
      if (byte < 0) return -1;
      const int result = results.take(byte);
      if (result == good) return 1;
      if (result == bad) return 0;
    }
  }

  int port_;
  int rate_;
  uint32_t size_;
  std::vector<unsigned char> ram_;  // what the ROM loader would leave in RAM
  uint32_t clkfreq_ = 0;
  uint32_t bit_clocks_ = 0;
  int stop_bits_ = 1;
  int loader_rate_ = 0;  // of the hello and packet 0
  int loader_stop_bits_ = 1;
  int packet_data_ = 0;  // bytes of an image packet
  int packets_ = 0;
  int check_ = -1;       // the check's answer
  int programmed_ = -1;  // 1 programmed, 0 refused, -1 no answer
  int verified_ = -1;    // the same for the verify
  int pages_written_ = -1;  // by the EEPROM cog, once verified; -1 untold
  bool early_ = false;   // -e, and the image passes the Spin sum
  bool disarm_possible_ = false;
  Stats *stats_ = nullptr;
  FileUpload *upload_ = nullptr;
};

// The clock the image's header asks for is a crystal or PLL clock.
bool runs_on_rc_clock(uint8_t clkmode) { return (clkmode & 0x07) < 2 || (clkmode & 0x80); }

// The loader's answers, in the ROM path's words; true when all went well.
// With -e a stage's result (either) comes only after a good check, so it
// settles a check whose own result was lost.
bool report_outcome(const FastRun &run) {
  int check = run.check_answer();
  if (check == kBadSum || check == kBadCheck) {
    if (verbose && check == kBadCheck) fprintf(stderr, "The fast loader found RAM different from the image\n");
    report_error(ErrorClass::checksum, "Checksum failed after uploading %s program\n", eeprom ? "eeprom" : "ram memory");
  } else if (check == kUnknown && (!eeprom || run.programmed() < 0)) {
    report_error(ErrorClass::io, "Error: no clear answer from the fast loader to the end of %s: it may or may not have started the program\n",
            image_name());
  } else if (eeprom && run.programmed() != 1) {
    report_error(ErrorClass::eeprom_program, "Propeller did not succeed in programming the eprom\n");
  } else if (eeprom && run.verified() != 1) {
    report_error(ErrorClass::eeprom_verify, "EEprom programming did not verify correctly\n");
  } else {
    return true;
  }
  transfer_failed = 1;
  return false;
}

// A new reset and handshake for the next try, at the load's speed.
bool reconnect(int port) {
  switch_line(port, baudrate, 1);
  if (prop_reconnect(port) == 1) return true;
  report_error(ErrorClass::not_found, "No Propeller found on port %s after the reset\n", ShortportName(port));
  transfer_failed = 1;
  return false;
}

void report_stats(int rate, int stop_bits, const FastRun &run, const Stats &stats) {
  if (!verbose) return;
  const int loader_rate = run.loader_rate();
  fprintf(stderr, "Fast loader: %d bit/s, %d stop bit%s, %d packets sent, %d resent\n", rate, stop_bits,
          stop_bits == 1 ? "" : "s", stats.packets, stats.resent);
  if (loader_rate != rate) fprintf(stderr, "Fast loader: its hello and packet 0 at %d bit/s\n", loader_rate);
  fprintf(stderr, "Fast loader times: through the ROM %lld ms, start %lld ms, stream and check %lld ms",
          static_cast<long long>(stats.launcher_us / 1000), static_cast<long long>(stats.hello_us / 1000),
          static_cast<long long>(stats.stream_us / 1000));
  if (eeprom) fprintf(stderr, ", EEPROM %lld ms", static_cast<long long>(stats.eeprom_us / 1000));
  fprintf(stderr, "\n");
  const int pages = run.pages_written();
  if (eeprom && pages >= 0)
    fprintf(stderr, "Fast loader: %d of the EEPROM's %u pages written, the others held their bytes already\n",
            pages, static_cast<unsigned>(kRamBytes / 64));
}

}  // namespace

uint32_t fast_packet_bytes(bool eeprom) { return eeprom ? kChunkBytes : 4 * kChunkBytes; }

int fast_clock_mode(const char *mode) {
  // OSCENA and the oscillator's mode; with the PLL, PLLENA and the tap.
  struct Named {
    const char *name;
    int bits;
  };
  const Named oscillators[] = {{"xinput", 0x20}, {"xtal1", 0x28}, {"xtal2", 0x30}, {"xtal3", 0x38}};
  const Named plls[] = {{"+pll1x", 0x43}, {"+pll2x", 0x44}, {"+pll4x", 0x45}, {"+pll8x", 0x46}, {"+pll16x", 0x47}};
  for (const Named &oscillator : oscillators) {
    const size_t length = strlen(oscillator.name);
    if (strncasecmp(mode, oscillator.name, length) != 0) continue;
    const char *rest = mode + length;
    if (*rest == '\0') return oscillator.bits | 0x02;  // the oscillator itself
    for (const Named &pll : plls)
      if (strcasecmp(rest, pll.name) == 0) return oscillator.bits | pll.bits;
  }
  return -1;
}

bool fast_rate_valid(int rate) {
  for (int r : kRates)
    if (r == rate) return true;
  return false;
}

uint32_t fast_crc(uint32_t reg, const unsigned char *data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ ((reg & 1) ? kPoly : 0);
  }
  return reg;
}

uint32_t fast_bit_clocks(uint32_t clkfreq, int rate) {
  if (rate <= 0) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(clkfreq) + static_cast<uint64_t>(rate) / 2) /
                               static_cast<uint64_t>(rate));
}

// The receive loop's bit is a WAITCNT and five instructions (26 clocks);
// one clock more for the bit time's rounding.
bool fast_bit_clocks_ok(uint32_t bit_clocks) { return bit_clocks >= 27 && bit_clocks < (1u << 24); }

int fast_stop_bits(uint32_t bit_clocks) { return bit_clocks < 64 ? 2 : 1; }

int fast_step_down(int rate) {
  const int steps[] = {3000000, 2000000, 921600, 460800};
  for (int step : steps)
    if (step < rate) return step;
  return 0;
}

int fast_loader_rate(uint32_t clkfreq, int rate) {
  for (int r = rate; r > 0; r = fast_step_down(r))
    if (fast_bit_clocks(clkfreq, r) >= kLoaderBitClocks) return r;
  return 0;
}

std::vector<unsigned char> fast_launcher_image(const std::vector<uint32_t> &code, uint32_t clkfreq, uint8_t clkmode) {
  const uint32_t n = static_cast<uint32_t>(code.size());
  std::vector<unsigned char> image(0x20 + 4 * n, 0);
  unsigned char *p = image.data();
  put32(p, clkfreq);
  p[4] = clkmode;
  put16(p + 0x06, 0x0010);
  put16(p + 0x08, 0x20 + 4 * n);
  put16(p + 0x0A, 0x28 + 4 * n);
  put16(p + 0x0C, 0x18 + 4 * n);
  put16(p + 0x0E, 0x2C + 4 * n);
  put16(p + 0x10, 0x10 + 4 * n);
  p[0x12] = 2;
  p[0x13] = 0;
  put16(p + 0x14, 0x08 + 4 * n);
  put16(p + 0x16, 0);
  for (uint32_t k = 0; k < n; ++k) put32(p + 0x18 + 4 * k, code[k]);
  // COGINIT(0, @entry, 0), then RETURN (never reached).
  const unsigned char bytecode[] = {0x35, 0xC7, 0x08, 0x39, 0x00, 0x00, 0x2C, 0x32};
  std::copy(bytecode, bytecode + 8, p + 0x18 + 4 * n);
  unsigned sum = 0;
  for (size_t i = 0; i < image.size(); ++i) sum += i == 5 ? 0 : image[i];
  p[5] = static_cast<unsigned char>(0x14 - sum);
  return image;
}

std::vector<unsigned char> fast_launcher(uint32_t clkfreq, uint8_t clkmode, int rate, uint32_t packet0_bytes) {
  std::vector<uint32_t> code(fast_loader::kCode, fast_loader::kCode + fast_loader::kSym_core_end);
  uint32_t bit = fast_bit_clocks(clkfreq, fast_loader_rate(clkfreq, rate));
  code[fast_loader::kSym_bit_time] = bit;
  code[fast_loader::kSym_delay0] = bit * 3 / 2 - 10;
  code[fast_loader::kSym_quiet_turns] = clkfreq / 1000 / 12 + 1;
  code[fast_loader::kSym_ext_longs] = packet0_bytes / 4 + 1;
  return fast_launcher_image(code, clkfreq, clkmode);
}

bool fast_send_launcher(int port, const std::vector<unsigned char> &launcher, const char *whose) {
  std::vector<unsigned char> stream(launcher.size() / 4 * 12 + 32);
  unsigned char *cursor = stream.data();
  unsigned char punch = 1;
  int length = Pack32Bits(&cursor, &punch, 1);
  length += Pack32Bits(&cursor, &punch, static_cast<uint32_t>(launcher.size() / 4));
  for (size_t i = 0; i < launcher.size(); i += 4) length += Pack32Bits(&cursor, &punch, le32(&launcher[i]));
  if (verbose) fprintf(stderr, "%s: %d bytes through the ROM boot loader\n", whose, length);
  return rom_send_and_confirm(port, stream.data(), length) == 0;
}

std::vector<unsigned char> fast_extension(const unsigned char *image, uint32_t size, int rate, bool eeprom) {
  static_assert(fast_loader::kSym_core_end <= fast_loader::kSym_ext_start &&
                    fast_loader::kSym_ext_start <= fast_loader::kSym_ext_end &&
                    fast_loader::kSym_ext_end <= fast_loader::kLongs,
                "the fast loader's extension follows its core");
  const uint32_t first = fast_loader::kSym_ext_start;
  std::vector<unsigned char> data((fast_loader::kSym_ext_end - first) * 4, 0);
  auto put = [&](uint32_t reg, uint32_t value) { put32(&data[(reg - first) * 4], value); };
  for (uint32_t reg = first; reg < fast_loader::kSym_ext_end; ++reg) put(reg, fast_loader::kCode[reg]);
  const uint32_t clkfreq = loader_clkfreq(image);
  const uint32_t bit = fast_bit_clocks(clkfreq, rate);
  put(fast_loader::kSym_image_bit_time, bit);
  put(fast_loader::kSym_image_delay0, bit * 3 / 2 - 10);
  put(fast_loader::kSym_long_next,
      bit < kHighWaitBitClocks ? fast_loader::kSym_long_start : fast_loader::kSym_image_long);
  const uint32_t packet_bytes = fast_packet_bytes(eeprom);
  const uint32_t packets = (size + packet_bytes - 1) / packet_bytes;
  const uint32_t last_bytes = size - (packets - 1) * packet_bytes;
  put(fast_loader::kSym_packets, packets);
  put(fast_loader::kSym_packet_longs, packet_bytes / 4 + 1);
  put(fast_loader::kSym_packet_bytes, packet_bytes);
  put(fast_loader::kSym_odd_start, kOddStart);
  put(fast_loader::kSym_other_residue, crc_zeros(kOddStart, static_cast<int>(packet_bytes) + 4));
  put(fast_loader::kSym_last_longs, last_bytes / 4 + 1);
  put(fast_loader::kSym_last_residue, crc_zeros(kOddStart, static_cast<int>(last_bytes) + 4));
  const std::vector<unsigned char> ram = fast_rom_ram(image, size);
  uint32_t sum_a = 0, sum_b = 0;
  fast_check_sums(ram, &sum_a, &sum_b);
  put(fast_loader::kSym_image_bytes, size);
  put(fast_loader::kSym_image_a, sum_a);
  put(fast_loader::kSym_image_b, sum_b);
  put(fast_loader::kSym_command, eeprom ? 3 : 1);
  // On --clock's crystal the program starts on its own clock, set as the
  // ROM sets it.
  put(fast_loader::kSym_own_clock, clock_hz ? 1 : 0);
  put(fast_loader::kSym_image_clkmode, image[4]);
  if (eeprom) {
    // The EEPROM cog's longs follow, where the extension starts it from.
    const bool early = fast_spin_sum_good(ram);
    put(fast_loader::kSym_early_chunks, early ? fast_early_chunks(image, size) : 0);
    for (uint32_t value : eeprom_cog_code(clkfreq, early, false)) {
      data.resize(data.size() + 4);
      put32(&data[data.size() - 4], value);
    }
  }
  return data;
}

bool fast_spin_sum_good(const std::vector<unsigned char> &ram) {
  unsigned sum = 0;
  for (unsigned char byte : ram) sum += byte;
  return sum % 256 == 0;
}

// Chunk c is final once the packet that brings it is taken, unless the
// check writes into it afterwards: the zeros after the image, the stack
// markers. Page 0 waits for the check in any case (chunk 31 at most).
uint32_t fast_early_chunks(const unsigned char *image, uint32_t size) {
  uint32_t dbase = static_cast<uint32_t>(image[10]) | static_cast<uint32_t>(image[11]) << 8;
  uint32_t first_marker = dbase >= 8 ? (dbase - 8) & 0xFFFCu : 0;
  uint32_t below = std::min(std::min(size, kRamBytes), first_marker);
  return std::min<uint32_t>(below / kChunkBytes, kRamBytes / kChunkBytes - 1);
}


void fast_check_sums(const std::vector<unsigned char> &ram, uint32_t *sum_a, uint32_t *sum_b) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i + 4 <= ram.size(); i += 4) {
    a += le32(&ram[i]);
    b += a;
  }
  *sum_a = a;
  *sum_b = b;
}

std::vector<unsigned char> fast_rom_ram(const unsigned char *image, uint32_t size) {
  std::vector<unsigned char> ram(kRamBytes, 0);
  std::copy(image, image + std::min(size, kRamBytes), ram.begin());
  uint32_t dbase = static_cast<uint32_t>(image[10]) | static_cast<uint32_t>(image[11]) << 8;
  // Hub addresses have 16 bits; a write above $7FFF is lost.
  for (uint32_t at : {(dbase - 4) & 0xFFFCu, (dbase - 8) & 0xFFFCu})
    if (at + 4 <= kRamBytes) put32(&ram[at], kStackMarker);
  return ram;
}

std::vector<unsigned char> fast_packet(const std::vector<unsigned char> &data, int index) {
  std::vector<unsigned char> packet(data);
  uint32_t reg = fast_crc(packet_start(index), data.data(), data.size());
  packet.resize(data.size() + 4);
  put32(&packet[data.size()], reg);
  return packet;
}

int fast_upload(int port, int rate, uint32_t size, const unsigned char *rom_stream, int rom_length) {
  uint32_t clkfreq = loader_clkfreq(buffer);
  bool rom = runs_on_rc_clock(loader_clkmode(buffer));
  if (rom)
    report_warning(
            "Warning: %s runs on the RC clock, which is not exact enough for the fast loader; loading through the "
            "ROM protocol\n",
            image_name());
  bool connected = true;  // the chip has passed the handshake for the first try
  bool disarmed = false;  // a try's EEPROM cog may have written pbase $0000
  auto failed = [&]() {
    if (disarmed) fprintf(stderr, "%s\n", kNoProgramNote);
    signals_set_note(nullptr);
    return -1;
  };
  while (!rom && rate > 0) {
    int next = fast_step_down(rate);
    uint32_t bit_clocks = fast_bit_clocks(clkfreq, rate);
    if (!fast_bit_clocks_ok(bit_clocks) || fast_loader_rate(clkfreq, rate) == 0) {
      if (next > 0)
        report_warning("Warning: at %lu Hz the fast loader cannot take %d bit/s; trying %d\n",
                static_cast<unsigned long>(clkfreq), rate, next);
      else
        report_warning("Warning: at %lu Hz the fast loader cannot take %d bit/s; loading through the ROM boot loader\n",
                static_cast<unsigned long>(clkfreq), rate);
      rate = next;
      continue;
    }
    if (!connected && !reconnect(port)) return failed();
    connected = false;
    events_path("fast", rate);
    FileUpload upload;
    upload_prepare(&upload, file_name[0], 0);
    upload_begin(&upload);
    upload.size = static_cast<int64_t>(size);
    progress_start(&upload, file_name[0], diagnose == 0 && !quiet);
    Stats stats;
    FastRun run(port, rate, size);
    Session session = run.run(&upload, &stats);
    disarmed = disarmed || run.disarm_possible();
    if (upload.ended_ns == 0) {  // the stream did not end
      upload_fail(&upload, "not loaded");
      upload_end(&upload);
      progress_finish();
    }
    const int line_errno = errno;
    switch_line(port, baudrate, 1);
    if (session == Session::line_lost) {
      errno = line_errno;
      note_error(ErrorClass::io, "fast loader: %s", strerror(errno));
      perror("fast loader");
      transfer_failed = 1;
      return failed();
    }
    if (session == Session::loaded) {
      report_stats(rate, fast_stop_bits(bit_clocks), run, stats);
      if (!report_outcome(run)) return failed();
      if (!quiet) fprintf(stderr, "Loaded through the fast loader at %d bit/s\n", rate);
      return 0;
    }
    if (session == Session::rom_refused) {
      report_warning("Warning: the ROM boot loader did not take the fast loader at %d bit/s; loading through the ROM boot loader\n",
              baudrate);
      break;
    }
    if (next > 0)
      report_warning("Warning: the fast loader did not answer at %d bit/s; trying %d\n", rate, next);
    else
      report_warning("Warning: the fast loader did not answer at %d bit/s; loading through the ROM boot loader\n",
              rate);
    // At no rate: the crystal that --clock names may not be the board's.
    if (next == 0 && clock_hz)
      fprintf(stderr, "hint: does the board have the crystal of --clock=%d (clock mode $%02X)?\n", clock_hz, clock_mode);
    rate = next;
  }
  // An EEPROM that a fast try disarmed stays so until the ROM has the image.
  signals_set_note(disarmed ? kNoProgramNote : nullptr);
  if (!connected && !reconnect(port)) return failed();
  announce("the load of ", file_name[0]);  // after the reconnect's handshake
  events_path("rom", 0);
  if (prop_upload(port, rom_stream, rom_length) != 0) return failed();
  if (!quiet) fprintf(stderr, "Loaded through the ROM boot loader\n");
  return 0;
}
