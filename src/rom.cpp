// The ROM boot loader's client (rom.h): reset pulses, handshake, pulse
// encoder, load stream and poll sequence, reply windows. Uses the first
// file, the settings, the serial module, the clock and the progress line.
#include "rom.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "delay.h"
#include "events.h"
#include "gpio.h"
#include "image.h"
#include "progress.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"
#include "uploads.h"

using namespace settings;

// ---------------------------------------------------------- boot handshake

namespace {

// The Propeller's boot sequence generator: an 8-bit shift register from 'P';
// each step outputs bit 0 and feeds back bits 7, 5, 4 and 1.
constexpr std::array<unsigned char, 500> boot_sequence_bits() {
  std::array<unsigned char, 500> bits{};
  unsigned reg = 0x50;
  for (unsigned char &bit : bits) {
    bit = reg & 1;
    unsigned feedback = ((reg >> 7) ^ (reg >> 5) ^ (reg >> 4) ^ (reg >> 1)) & 1;
    reg = ((reg << 1) | feedback) & 0xFF;
  }
  return bits;
}

constexpr std::array<unsigned char, 251> make_lfsr_out() {
  constexpr auto bits = boot_sequence_bits();
  std::array<unsigned char, 251> out{};
  out[0] = 0xCF;  // a short and a long pulse to calibrate on
  for (int j = 0; j < 125; ++j) out[1 + j] = 0xCE + bits[2 * j] + 16 * bits[2 * j + 1];
  for (int j = 126; j < 251; ++j) out[j] = 0x6B;  // clocks for the answer
  return out;
}

constexpr std::array<unsigned char, 125> make_lfsr_in() {
  constexpr auto bits = boot_sequence_bits();
  std::array<unsigned char, 125> in{};
  for (int j = 0; j < 125; ++j) in[j] = 0x8C + 3 * bits[250 + 2 * j] + 0x60 * bits[251 + 2 * j];
  return in;
}

static_assert(make_lfsr_out()[0] == 0xCF && make_lfsr_out()[1] == 0xDE && make_lfsr_out()[4] == 0xCE &&
                  make_lfsr_out()[125] == 0xDE && make_lfsr_out()[126] == 0x6B,
              "host half of the boot sequence");
static_assert(make_lfsr_in()[0] == 0xEC && make_lfsr_in()[3] == 0x8F && make_lfsr_in()[124] == 0x8F,
              "chip half of the boot sequence");

const unsigned char kClockByte = 0x6B;

}  // namespace

const std::array<unsigned char, 251> lfsrOut = make_lfsr_out();
const std::array<unsigned char, 125> lfsrIn = make_lfsr_in();

int SendBlockData(int port, const unsigned char *data, int length) {
  if (length < 0) return -1;
  errno = 0;
  int sent = 0;
  while (sent != length) {
    int chunk = length - sent < 1024 ? length - sent : 1024;
    int written = SendBuf(port, data + sent, chunk);
    if (written > 0) sent += written;
    if (errno != 0 && errno != EAGAIN) return -1;
  }
  return length;
}

void ESendByte(int port, unsigned char byte) {
  if (SendByte(port, byte) == 0) {
    note_error(ErrorClass::io, "Sending of serial data failed:: %s", strerror(errno));
    perror("Sending of serial data failed:");
    exit(1);
  }
}

int Get2Unaligned(int port) {
  errno = 0;
  ESendByte(port, kClockByte);
  int reply = ReceiveByte(port);
  if (reply < 0) return -1;
  bool framed = (reply & 0x9C) == 0x8C;
  bool low_pair = (reply & 0x03) == 0x00 || (reply & 0x03) == 0x03;
  bool high_pair = (reply & 0x60) == 0x00 || (reply & 0x60) == 0x60;
  if (framed && low_pair && high_pair) return ((reply & 0x03) ? 1 : 0) + ((reply & 0x60) ? 2 : 0);
  if (diagnose) fprintf(stderr, "Invalid reply %02X\n", reply);
  if (diagnose && !framed) fprintf(stderr, "Expected frame 1??0:11??, got %02X\n", reply & 0x9C);
  return -1;
}

namespace {

const char *reset_line_name() {
  if (reset_line == kResetGpio) return gpio_reset_name();
  return reset_line == kResetRts ? "RTS" : "DTR";
}

// A device without modem lines (a pseudo-terminal, some adapters) cannot
// reset the board; without this the run would only find no Propeller.
// Said once for each reset.
bool reset_line_warned = false;

// False only for a GPIO line that could not be driven (after the error
// line); a modem line that cannot be driven gets the warning.
bool drive_reset(int port, bool asserted) {
  if (reset_line == kResetGpio) return gpio_reset_drive(asserted);
  int driven;
  if (reset_line == kResetRts)
    driven = asserted ? SetRTS(port) : ClrRTS(port);
  else
    driven = asserted ? SetDTR(port) : ClrDTR(port);
  if (driven || reset_line_warned) return true;
  reset_line_warned = true;
  report_warning("Warning: cannot drive %s on %s: %s (try --reset=none)\n", reset_line_name(),
          ShortportName(port), strerror(errno));
  return true;
}

// The pulses on the line, -z's first one before.
bool pulse_reset(int port) {
  if (double_reset) {
    if (!drive_reset(port, true)) return false;
    mdelay(15);
    if (!drive_reset(port, false)) return false;
    mdelay(15);
  }
  if (!drive_reset(port, true)) return false;
  mdelay(15);
  return drive_reset(port, false);
}

// A pulse on the board's reset line; the ROM listens 95 ms after its end.
// A GPIO line is held only for the pulses. False after the error line.
bool reset_chip(int port) {
  reset_line_warned = false;
  if (reset_line == kResetGpio && !gpio_reset_hold()) return false;
  bool pulsed = pulse_reset(port);
  gpio_reset_release();
  if (!pulsed) return false;
  mdelay(95);
  return true;
}

// Gathers the chip's answer. USB adapters hand it over in packets of their
// own size, so read until it is complete or the line falls quiet.
int gather_answer(int port, unsigned char *answer, int size) {
  errno = 0;
  int received = 0;
  while (received < size && errno == 0) {
    int got = PollComport(port, answer + received, size - received);
    if (got <= 0) break;
    received += got;
  }
  return received;
}

int read_version(int port) {
  int version = 0;
  for (int pair = 0; pair < 4; ++pair) {
    int bits = Get2Unaligned(port);
    if (bits < 0) return -1;
    version = (version >> 2) + bits * 64;
  }
  return version;
}

}  // namespace

namespace {

// The handshake's parts. The version, -1, or kPortFailed after the perror
// line. A try of the hand-reset wait (`trying`) keeps its misses to itself.
//
// A try of the hand-reset wait sends the calibration, the 250 bits and one
// clock byte, packed as tightly as the load stream packs a long (70 bytes
// where the usual sequence takes 127): a chip that passed answers that
// clock at once, and only then do the other clocks of lfsrOut follow.
const int kTryClocksFrom = 1 + 125 + 1;
const int kTryCapacity = 96;  // 252 pulses, at worst three to a byte, and the clock
int build_hand_try(unsigned char *out);

// A try and the quiet line after it take kTryCycleMs. The ROM must find the
// line quiet when it starts, and the next try's 250 bits inside its window
// (150 ms at its fastest clock): so every press whose ROM starts in a gap
// loads, and only one that starts during a try is lost. The gap is what the
// try's line time leaves of the cycle: 134 ms at 115200 bit/s, 103 ms at
// 19200, and 10 ms are left for the host's and the adapter's delays.
const int kTryCycleMs = 140;

// A handshake whose port failed (an adapter pulled out): no try after it
// can reach a chip.
const int kPortFailed = -3;

bool send_probe(int port, const unsigned char *data, int length) {
  if (SendBlockData(port, data, length) >= 0) return true;
  note_error(ErrorClass::io, "prop_connect() probing for propeller signature: %s", strerror(errno));
  perror("prop_connect() probing for propeller signature");
  return false;
}

// The chip's answer to the sequence, compared, and then its version.
int read_answer(int port, bool trying) {
  unsigned char answer[lfsrIn.size()];
  int got = gather_answer(port, answer, sizeof answer);
  // A port whose reads fail ends the wait for a press, as failing writes do.
  if (trying && errno != 0 && errno != EAGAIN) {
    note_error(ErrorClass::io, "prop_connect gathering signature bytes: %s", strerror(errno));
    perror("prop_connect gathering signature bytes");
    return kPortFailed;
  }
  if (got < static_cast<int>(sizeof answer)) {
    if (verbose && !trying) fprintf(stderr, "Short signature; propeller not found\n");
    return -1;
  }
  if (errno != 0) {
    note_error(ErrorClass::io, "prop_connect gathering signature bytes: %s", strerror(errno));
    perror("prop_connect gathering signature bytes");
    return kPortFailed;
  }
  for (int i = 0; i < static_cast<int>(sizeof answer); ++i) {
    if (answer[i] == lfsrIn[i]) continue;
    if (diagnose && (answer[i] & 0x9C) != 0x8C)
      fprintf(stderr, "Clocking bits of signature are incorrect:Expected 1??0:11??:(0x8C) Got 0x%02X\n",
              answer[i] & 0x9C);
    if (diagnose)
      fprintf(stderr, "Signature byte #%d error: Wanted %02X, but received %02X\n", i, lfsrIn[i], answer[i]);
    if (verbose && !trying) fprintf(stderr, "Invalid signature; Propeller not found\n");
    return -1;
  }
  return read_version(port);
}

// One handshake after a reset: the whole sequence, then the answer.
int handshake(int port) {
  if (!send_probe(port, lfsrOut.data(), static_cast<int>(lfsrOut.size()))) return kPortFailed;
  return read_answer(port, false);
}

// One try of the hand-reset wait; a line that stays quiet until the cycle
// is over means no chip listened.
int hand_try(int port, const unsigned char *try_bytes, int length) {
  const int64_t cycle_end_us = MonotonicUs() + int64_t{kTryCycleMs} * 1000;
  if (!send_probe(port, try_bytes, length)) return kPortFailed;
  if (!WaitByteReady(port, static_cast<int>(std::max<int64_t>(cycle_end_us - MonotonicUs(), 0)))) return -1;
  const int clocks = static_cast<int>(lfsrOut.size()) - kTryClocksFrom;
  if (!send_probe(port, lfsrOut.data() + kTryClocksFrom, clocks)) return kPortFailed;
  return read_answer(port, true);
}

// How long the hand reset is waited for.
const int64_t kHandResetWaitUs = 10 * 1000000;

}  // namespace

int prop_connect(int port) {
  bool reset = reset_line != kResetNone;
  if (reset && reset_delay > 0) {
    announce("the delay before the reset on ", ShortportName(port));
    if (verbose) fprintf(stderr, "delaying before reset\n");
    mdelay(reset_delay);
    if (verbose) fprintf(stderr, "reset\n");
  }
  ClearInput(port);
  if (reset) {
    if (!quiet) fprintf(stderr, "Resetting %s and probing for a Propeller Version1\n", reset_line_name());
    announce("the reset on ", ShortportName(port));
    if (!reset_chip(port)) return kResetFailed;
  } else if (!quiet) {
    fprintf(stderr, "Probing for a Propeller Version1 without a reset\n");
  }
  announce("the handshake on ", ShortportName(port));
  int version = handshake(port);
  return version == kPortFailed ? -1 : version;
}

// The ROM listens from about 50 ms after the reset is released, and only
// for 150 to 375 ms (by its clock) for the calibration and the 250 bits; a
// line that is not idle when it starts makes it boot the EEPROM. So the
// handshake is tried again and again, each try followed by an idle line,
// until a chip answers or the wait is over: a press at any moment then
// meets a try in the ROM's window, unless the ROM starts during a try.
int prop_connect_by_hand(int port) {
  if (!quiet) fprintf(stderr, "Waiting for a Propeller on %s: press its reset button\n", ShortportName(port));
  announce("the wait for a reset by hand on ", ShortportName(port));
  unsigned char try_bytes[kTryCapacity];
  const int length = build_hand_try(try_bytes);
  int64_t end_us = MonotonicUs() + kHandResetWaitUs;
  for (;;) {
    ClearInput(port);
    int version = hand_try(port, try_bytes, length);
    if (version == kPortFailed) return -1;
    if (version > 0 || MonotonicUs() >= end_us) return version;
  }
}

// ------------------------------------------------------------ long encoder

namespace {

// Decodes bytes by the pulse code: each run of low bit-times is one bit,
// 1 when it is one bit-time long, 0 when longer; the first bit ends at bit 0.
uint32_t decode_pulses(const unsigned char *bytes, int count) {
  uint32_t result = 0;
  for (int i = 0; i < count; ++i) {
    int run = 1;  // the start bit
    for (int slot = 0; slot <= 8; ++slot) {
      bool low = slot < 8 && !((bytes[i] >> slot) & 1);
      if (low) {
        ++run;
      } else if (run > 0) {
        result = (result >> 1) | (run == 1 ? 0x80000000u : 0u);
        run = 0;
      }
    }
  }
  return result;
}

}  // namespace

namespace {

// After a long's last pulse the ROM stores the long (a hub write that waits
// for its slot) and loops before it watches the line again: about 100
// clocks, 12.5 us on its slowest RC clock (8 MHz). A pulse that comes
// sooner is measured short, and a 0 read as 1. Where two bit-times are
// shorter than that, a long's last pulse leaves three (the ROM can read
// no rate at which three are shorter).
bool long_needs_three_bit_times() { return baudrate > 0 && int64_t{2} * 8000000 / baudrate < 100; }

// Where a pulse may begin in a byte already begun (`punch` names the first
// free slot): a 1 at d1 to d7, a 0 at d1 to d6, whose second bit-time must
// not be the stop bit.
bool pulse_fits(unsigned punch, bool one) { return (punch & 0x3E) || (punch & (one ? 0xC0u : 0x60u)); }

// Where the last pulse of a long may begin: earlier at higher speeds, so
// that the chip has stored the long before the next one starts. Where it
// needs three bit-times, a last 1 and a last 0 both end by d5.
bool last_pulse_fits(unsigned punch, bool one) {
  if (long_needs_three_bit_times()) return (punch & (one ? 0x3Eu : 0x1Eu)) != 0;
  int speed_factor = baudrate > 0 ? baudrate / 115200 : 0;
  unsigned late_start = one ? 0xC0u : 0x60u;
  late_start = speed_factor >= 8 ? 0u : late_start >> speed_factor;
  return (punch & 0x3E) || (punch & late_start);
}

// Pulses into bytes: each at the first free slot of the byte being built,
// or, where it does not fit, at the start bit of the next byte; one high
// bit-time follows it. The caller's punch byte names the first free slot.
struct PulsePacker {
  unsigned char **cursor;
  unsigned char *punch;
  unsigned char byte = 0xFF;

  void put(bool one, bool fits) {
    if (fits) {
      byte ^= *punch;
      *punch = static_cast<unsigned char>(*punch << 1);
    } else if (*punch != 1) {
      *(*cursor)++ = byte;  // no room left: the pulse opens the next byte
      byte = 0xFF;
      *punch = 1;
    }
    if (!one) {
      byte ^= *punch;
      *punch = static_cast<unsigned char>(*punch << 1);
    }
    *punch = static_cast<unsigned char>(*punch << 1);  // the gap
  }

  // The byte being built goes out; the next pulse opens a byte of its own.
  void finish() {
    *(*cursor)++ = byte;
    *punch = 1;
  }
};

}  // namespace

int Pack32Bits(unsigned char **cursor, unsigned char *punch, uint32_t value) {
  unsigned char *start = *cursor;
  if (diagnose) fprintf(stderr, "%08lX --encode--> ", static_cast<unsigned long>(value));

  PulsePacker packer{cursor, punch};
  for (int bit = 0; bit < 32; ++bit) {
    bool one = (value >> bit) & 1u;
    packer.put(one, bit == 31 ? last_pulse_fits(*punch, one) : pulse_fits(*punch, one));
  }
  packer.finish();

  int count = static_cast<int>(*cursor - start);
  if (diagnose) {
    for (int i = 0; i < count; ++i) fprintf(stderr, "%02X ", start[i]);
    fprintf(stderr, "punch=%02X\n", *punch);
    uint32_t decoded = decode_pulses(start, count);
    fprintf(stderr, "%08X<--decode--\n", static_cast<unsigned>(decoded));
    if (decoded != value) {
      report_error(ErrorClass::file, "Encode/decode mismatch\n");
      exit(1);
    }
  }
  return count;
}

namespace {

// The try of the hand-reset wait: the calibration (a 1 and a 0) and the
// host's 250 bits packed as the load stream packs a long, the last pulse
// ending as a long's does, then one clock byte. Its length.
int build_hand_try(unsigned char *out) {
  constexpr auto bits = boot_sequence_bits();
  const int pulses = 2 + 250;
  unsigned char *cursor = out;
  unsigned char punch = 1;
  PulsePacker packer{&cursor, &punch};
  for (int i = 0; i < pulses; ++i) {
    bool one = i == 0 || (i >= 2 && bits[i - 2]);
    packer.put(one, i == pulses - 1 ? last_pulse_fits(punch, one) : pulse_fits(punch, one));
  }
  packer.finish();
  *cursor++ = kClockByte;
  return static_cast<int>(cursor - out);
}

}  // namespace

// -------------------------------------------------------------- load stream

unsigned char encodedBuffer[90134];
unsigned char pollSequence[4096];
int pollLength;

namespace {

uint32_t image_long(uint32_t offset) {
  return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<uint32_t>(buffer[offset + 2]) << 16 | static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

// The longs the ROM must be sent. After the last long it receives it
// writes zeros up to $7FFC and then the two stack markers (at dbase - 8 and
// dbase - 4, as long writes), so a full EEPROM image goes only as far as
// its last long that differs from that: the RAM it sums, runs and programs
// is the same.
uint32_t longs_to_send(uint32_t size, ImageShape shape) {
  if (shape != ImageShape::full_eeprom) return size / 4;
  const uint32_t dbase = buffer[10] | buffer[11] << 8;
  const uint32_t marker_low = (dbase - 8) / 4, marker_high = (dbase - 4) / 4;
  uint32_t count = size / 4;
  while (count > 1 && (count - 1 == marker_low || count - 1 == marker_high || image_long(4 * (count - 1)) == 0))
    --count;
  return count;
}

void dump_stream(int length) {
  fprintf(stderr, "Encoded file length is %ld characters\n", static_cast<long>(length));
  for (int i = 0; i < length; ++i) fprintf(stderr, "%02X%c", encodedBuffer[i], (i + 1) % 16 == 0 ? '\n' : ' ');
  fprintf(stderr, "\n");
}

void build_poll_sequence() {
  int64_t length = static_cast<int64_t>(baudrate) * 30 / 11000;
  if (length > static_cast<int64_t>(sizeof pollSequence)) {
    report_error(ErrorClass::usage, "Internal error: insufficient polling memory\n");
    exit(1);
  }
  pollLength = static_cast<int>(length);
  if (diagnose) fprintf(stderr, "Polling sequence for 30ms will be %d bytes long\n", pollLength);
  for (int i = 0; i < pollLength; ++i) pollSequence[i] = i == 0 ? 0x76 : 0xFF;
}

}  // namespace

int EncodeBinary(uint32_t size) {
  ImageShape shape = image_shape(size);
  if (shape == ImageShape::corrupt) {
    report_error(ErrorClass::file, "Corrupt binary file detected, Aborting the load.\n");
    return 0;
  }
  unsigned char *cursor = encodedBuffer;
  unsigned char punch = 1;
  int length = 0;

  if (diagnose) fprintf(stderr, "Encoding command for %s\n", eeprom ? "EEProm program" : "Ram load");
  length += Pack32Bits(&cursor, &punch, eeprom ? 3 : 1);
  if (diagnose)
    fprintf(stderr, "File size=%lu bytes =%lu 32bit words\n", static_cast<unsigned long>(size),
            static_cast<unsigned long>(size / 4));
  const uint32_t count = longs_to_send(size, shape);
  if (diagnose && count < size / 4)
    fprintf(stderr, "Sending %lu of them: the ROM writes the zeros and stack markers after them\n",
            static_cast<unsigned long>(count));
  length += Pack32Bits(&cursor, &punch, count);

  if (diagnose) fprintf(stderr, "Encoding binary file\n");
  for (uint32_t i = 0; i < count; ++i) length += Pack32Bits(&cursor, &punch, image_long(4 * i));
  // Judged only when the whole image is encoded, as the -d trace shows it.
  if (!image_checksum_ok(shape, size)) {
    report_error(ErrorClass::file, "Binary file's checksum was wrong. Aborting load.\n");
    return 0;
  }
  if (diagnose) dump_stream(length);
  build_poll_sequence();
  return length;
}

int LoadPropellerFile(const char *name) {
  int size = read_image(name);
  return size < 0 ? 0 : EncodeBinary(static_cast<uint32_t>(size));
}

// ------------------------------------------------------ load acknowledgement

namespace {

// Reply windows, long enough for a chip on the slowest RC clock its data
// sheet allows (8 MHz): it adds up its RAM in 150 ms after the last long,
// programs the EEPROM in 4.7 s (7.24 s with a part whose write cycle is
// 10 ms, twice the 24LC256's) and verifies it in 2.0 s. The checksum
// window opens when the load stream has left the port, the others when the
// reply before them is in.
const int kChecksumWindowMs = 700;
const int kProgrammingWindowMs = 9000;
const int kVerifyWindowMs = 3000;

// The line as this program has kept it busy: since `since_us`, with `bytes`
// bytes of 10 bit-times each. Their line time says when they will have left
// the port at the earliest; a port that cannot tell when its output has
// drained (a pseudo-terminal) is taken to need that long.
struct LineUse {
  int64_t since_us;
  int64_t bytes;
};
LineUse line_use = {0, 0};

int64_t line_time_us(int64_t bytes) {
  return baudrate > 0 ? bytes * 10 * 1000000 / baudrate : 0;
}

int64_t line_free_us() { return line_use.since_us + line_time_us(line_use.bytes); }

void note_sent(int64_t written_at_us, int bytes) {
  if (line_free_us() <= written_at_us) line_use = {written_at_us, 0};
  line_use.bytes += bytes;
}

// The first-stage image on the progress line counts what has left the
// port, not what the driver took: the load stream's bytes written less
// those still queued, and no more than the line time since the stream
// began allows. It ends at the chip's checksum reply.
struct StreamProgress {
  bool active;
  int64_t start_us;
  int length;   // of the stream
  int written;  // of it, so far
};
StreamProgress stream_progress = {false, 0, 0, 0};
// The record of the first file's load, for the progress line.
FileUpload image_upload;

void count_stream_sent(int port) {
  if (!stream_progress.active) return;
  int64_t gone = stream_progress.written - std::max(PendingOutput(port), 0);
  int64_t line_bytes = baudrate > 0 ? (MonotonicUs() - stream_progress.start_us) * baudrate / 10000000 : gone;
  gone = std::max<int64_t>(0, std::min(gone, line_bytes));
  image_upload.bytes = static_cast<uint64_t>(loaded_image_size()) * static_cast<uint64_t>(gone) /
                       static_cast<uint64_t>(std::max(stream_progress.length, 1));
  progress_update();
}

// The line's last state, its success's name when `ok`.
void finish_image_progress(bool ok) {
  if (!ok) upload_fail(&image_upload, "not loaded");
  upload_end(&image_upload);
  progress_finish();
}

// The checksum reply (-1 for none) ends the line: a chip that replied has
// had every byte of the stream. With -e a good one moves it on to the
// EEPROM, until the verify's reply (end_eeprom_progress).
void end_stream_progress(int checksum) {
  if (!stream_progress.active) return;
  if (checksum >= 0) image_upload.bytes = static_cast<uint64_t>(loaded_image_size());
  stream_progress.active = false;
  if (checksum == 0 && eeprom) {
    image_upload.stage = "programming the EEPROM";
    progress_redraw();
    return;
  }
  finish_image_progress(checksum == 0);
}

// With -e, after a good checksum reply, the line stays until the EEPROM's
// replies: `stage` is what the ROM does now.
bool eeprom_on_line() { return image_upload.stage != nullptr && image_upload.ended_ns == 0; }

void show_eeprom_stage(const char *stage) {
  if (!eeprom_on_line()) return;
  image_upload.stage = stage;
  progress_redraw();
}

// The EEPROM's last reply, or a failed one, ends the line.
void end_eeprom_progress(bool ok) {
  if (eeprom_on_line()) finish_image_progress(ok);
}

// Waits until what was written has left the port, or until a byte comes
// in while it drains: a reply seen late would let more polls reach a chip
// that has already answered. The time it did. A queue that stops shrinking
// is waited for no longer than the read timeout.
int64_t wait_until_sent(int port) {
  int64_t changed_us = MonotonicUs();
  int last = -1;
  for (;;) {
    int queued = PendingOutput(port);
    if (queued <= 0) {
      DrainOutput(port);  // the byte on the wire, or a port that cannot count
      break;
    }
    int64_t now_us = MonotonicUs();
    if (queued != last) {
      last = queued;
      changed_us = now_us;
    } else if (now_us - changed_us >= int64_t{timeout} * 1000) {
      break;
    }
    // No longer than the queue needs, so the window opens when it has drained.
    int64_t step_us = std::min<int64_t>(std::max<int64_t>(line_time_us(queued), 100), 20000);
    if (WaitByteReady(port, static_cast<int>(step_us))) break;
    count_stream_sent(port);
  }
  count_stream_sent(port);
  return std::max(MonotonicUs(), line_free_us());
}

// When the output queue will be empty: by its line time, or later when the
// port counts more bytes queued than that.
int64_t queue_empty_at(int port, int64_t now_us) {
  int queued = PendingOutput(port);
  return std::max(line_free_us(), queued > 0 ? now_us + line_time_us(queued) : now_us);
}

// Poll sequences that still fit into the window.
int polls_left(int64_t deadline_us, int64_t now_us) {
  int64_t poll_us = line_time_us(pollLength);
  if (poll_us <= 0 || now_us >= deadline_us) return 0;
  return static_cast<int>((deadline_us - now_us) / poll_us);
}

// Awaits the ROM's replies; false when one was missing or wrong.
bool await_replies(int port) {
  announce("the wait for the checksum reply", nullptr);
  int checksum = GetResponse(port, kChecksumWindowMs);
  end_stream_progress(checksum);
  if (checksum != 0) {
    report_error(ErrorClass::checksum, "Checksum failed after uploading %s program\n", eeprom ? "eeprom" : "ram memory");
    transfer_failed = 1;
    // The ROM has stopped (or never had the image): it programs nothing.
    return false;
  }
  if (!eeprom) return true;
  // From here the ROM programs the whole EEPROM by itself: what a note of
  // an earlier try said about it no longer holds.
  signals_set_note(nullptr);
  announce("the wait for the EEPROM programming reply", nullptr);
  if (GetResponse(port, kProgrammingWindowMs) != 0) {
    end_eeprom_progress(false);
    report_error(ErrorClass::eeprom_program, "Propeller did not succeed in programming the eprom\n");
    transfer_failed = 1;
    return false;
  }
  announce("the wait for the EEPROM verify reply", nullptr);
  show_eeprom_stage("verifying the EEPROM");
  bool verified = GetResponse(port, kVerifyWindowMs) == 0;
  end_eeprom_progress(verified);
  if (!verified) {
    report_error(ErrorClass::eeprom_verify, "EEprom programming did not verify correctly\n");
    transfer_failed = 1;
    return false;
  }
  return true;
}

// The poll bytes still queued would reach the program the chip has just
// started (or a loader's serial input): they never go out.
void discard_polls(int port) {
  ClearOutput(port);
  line_use = {MonotonicUs(), 0};
}

}  // namespace

// The window opens when the bytes before it have left the port. While it
// lasts, the poll sequence goes out again and again at the pace of the
// line: the next is written when no more than one is still queued, so the
// line never idles and the queue never grows.
int GetResponse(int port, int wait_ms) {
  int64_t deadline_us = wait_until_sent(port) + int64_t{wait_ms} * 1000;
  int64_t poll_us = line_time_us(pollLength);
  int polls = 0;
  while (!ByteReady(port)) {
    int64_t now_us = MonotonicUs();
    if (now_us >= deadline_us) break;
    int64_t empty_at_us = queue_empty_at(port, now_us);
    if (empty_at_us - now_us <= poll_us) {
      if (SendBlockData(port, pollSequence, pollLength) <= 0) {
        polls = polls_left(deadline_us, now_us);
        break;
      }
      note_sent(now_us, pollLength);
      continue;
    }
    int64_t until_us = std::min(empty_at_us - poll_us, deadline_us);
    WaitByteReady(port, static_cast<int>(until_us - now_us));
  }
  // The read timeout still takes a reply that comes just after the window.
  int reply = ReceiveByte(port);
  if (reply < 0) {
    progress_clear();
    if (verbose) fprintf(stderr, "Propeller failed to respond %d\n", polls);
    return -1;
  }
  if (reply == 0xF8) return 0;
  if (reply == 0xFF) return 1;
  if (diagnose) fprintf(stderr, "Invalid response: %02X\n", reply);
  return -1;
}

namespace {

// The load stream in the writes SendBlockData would make, with the share
// of the image that has left the port after each.
int send_load_stream(int port, const unsigned char *stream, int length) {
  const int kStep = 1024;
  FileUpload *upload = &image_upload;
  upload_prepare(upload, loaded_image_path(), 0);
  upload->paged = false;
  if (eeprom) upload->success = "programmed and verified";
  upload_begin(upload);
  upload->size = static_cast<int64_t>(loaded_image_size());
  stream_progress = {true, MonotonicUs(), length, 0};
  progress_start(upload, loaded_image_path(), diagnose == 0 && !quiet);
  for (int sent = 0; sent < length;) {
    int chunk = length - sent < kStep ? length - sent : kStep;
    if (SendBlockData(port, stream + sent, chunk) < 0) {
      upload_fail(upload, "write failed");
      end_stream_progress(-1);
      return -1;
    }
    sent += chunk;
    stream_progress.written = sent;
    count_stream_sent(port);
  }
  return length;
}

}  // namespace

int prop_upload(int port, const unsigned char *stream, int length) {
  int64_t start_us = MonotonicUs();
  bool sent = send_load_stream(port, stream, length) >= 0;
  if (!sent) {
    note_error(ErrorClass::io, "prop_upload(): %s", strerror(errno));
    perror("prop_upload()");
    transfer_failed = 1;
  } else {
    note_sent(start_us, length);  // its line time counts from the start of the write
  }
  bool replied = await_replies(port);
  discard_polls(port);
  return sent && replied ? 0 : -1;
}

int rom_send_and_confirm(int port, const unsigned char *stream, int length) {
  // A run that loads no image has no poll sequence yet.
  if (pollLength == 0) build_poll_sequence();
  int64_t start_us = MonotonicUs();
  if (SendBlockData(port, stream, length) < 0) return -1;
  note_sent(start_us, length);
  int reply = GetResponse(port, kChecksumWindowMs);
  discard_polls(port);
  return reply;
}

bool prop_reset(int port) {
  if (reset_line == kResetNone) {
    fprintf(stderr, "hint: press the reset button of the board on %s\n", ShortportName(port));
    return true;
  }
  announce("the reset on ", ShortportName(port));
  return reset_chip(port);
}

int prop_reconnect(int port) {
  return reset_line == kResetNone ? prop_connect_by_hand(port) : prop_connect(port);
}

