// kestrin: Propeller 1 loader.
//
// The run: read the command line, read and encode the first image, find the
// chip (DTR reset and ROM handshake), send the image to the ROM boot loader
// and await its replies, then send any further files page by page to the
// second-stage loader that the image started.
#include "kestrin.h"
#include "fast.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
#include "clock.h"
#include "gpio.h"
#include "progress.h"
#include "rs232.h"
#include "signals.h"
#include "terminal.h"

// ---------------------------------------------------------------- settings

namespace settings {
int32_t auto_port = 1;
int32_t port = 0;
int32_t second_port = -1;
int32_t baudrate = 115200;
int32_t fast = 0;
int32_t timeout = 250;
int32_t synctime = 100;
int32_t reset_delay = 0;
int32_t interfile_delay = 1000;
int32_t cpu = 1;
int32_t eeprom = 0;
int32_t wait = 0;
int32_t xmm_only = 0;
int32_t double_reset = 0;
int32_t reset_line = kResetDtr;
int32_t verbose = 0;
int32_t diagnose = 0;
int32_t file_count = 0;
char *file_name[kMaxFiles];
int32_t file_cpu[kMaxFiles];
int32_t cpu_per_file = 0;
int32_t terminal = 0;
int32_t terminal_baud = 0;
int32_t exit_code = 0;
int32_t exit_after = 0;
int32_t quiet = 0;
int32_t identify = 0;
}  // namespace settings

using namespace settings;

int transfer_failed = 0;

namespace {

const int kNameCapacity = 1000;
const int kMaxImage = 32768;
const uint32_t kMaxPagedFile = 1u << 24;  // the page offset has 24 bits

// Tells the signal handler what is under way: `what` and then `name`.
void under_way(const char *what, const char *name) {
  char text[kNameCapacity + 100];
  snprintf(text, sizeof text, "%s%s", what, name ? name : "");
  signals_set_activity(text);
}

}  // namespace

void announce(const char *what, const char *name) { under_way(what, name); }


// ---------------------------------------------------------- shared helpers

void safecpy(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  strncpy(dest, src, static_cast<size_t>(capacity));
}

void safecat(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  size_t used = strlen(dest);
  strncat(dest, src, static_cast<size_t>(capacity) - used);
}

namespace {

// The file-name rule: a name without a known extension gets ".binary".
// Returns false when the prepared name does not fit, since opening a
// truncated name could load some other file.
bool prepare_file_name(char *path, const char *name) {
  safecpy(path, name, kNameCapacity);
  if (strlen(name) > static_cast<size_t>(kNameCapacity)) return false;
  if (strstr(path, ".binary") || strstr(path, ".bin") || strstr(path, ".eeprom")) return true;
  safecat(path, ".binary", kNameCapacity);
  return strlen(name) + strlen(".binary") <= static_cast<size_t>(kNameCapacity);
}

bool is_regular_file(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Opens the file by the name rule; when the rule's name cannot be opened
// but the name as given is a file, that file. path is the name opened, or
// the rule's name when neither could be. A directory opens, and reads
// fail; `no_directory` refuses it at once.
FILE *open_image(const char *name, char *path, bool no_directory) {
  if (!prepare_file_name(path, name)) {
    fprintf(stderr, "Error: file name too long: %s\n", name);
    return nullptr;
  }
  FILE *file = fopen(path, "rb");
  int err = errno;
  if (!file && strcmp(path, name) != 0 && is_regular_file(name)) {
    FILE *given = fopen(name, "rb");
    if (given) {
      file = given;
      safecpy(path, name, kNameCapacity);
    }
  }
  if (verbose) fprintf(stderr, "Loading Propeller binary %s\n", path);
  struct stat info;
  if (file && no_directory && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    fclose(file);
    file = nullptr;
    err = EISDIR;
  }
  if (!file) {
    fprintf(stderr, "Error: Unable to open file %s\n", path);
    // A missing file says enough; any other reason is named.
    if (err != ENOENT) fprintf(stderr, "hint: %s: %s\n", path, strerror(err));
  }
  return file;
}

}  // namespace

// ------------------------------------------------------------------- ports

int prop_open(int port, int baudrate, int timeout_ms, int report) {
  if (OpenComport(port, baudrate, timeout_ms, report) != 0) return 1;
  // The open raises RTS too; a board reset through it must not stay in reset.
  if (reset_line == kResetRts) ClrRTS(port);
  return 0;
}

void prop_close(int port) { CloseComport(port); }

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
  fprintf(stderr, "Warning: cannot drive %s on %s: %s (try --reset=none)\n", reset_line_name(),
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

// One handshake: the boot sequence out, the chip's answer and version in.
// The version, -1, or kPortFailed after the perror line. A try of the
// hand-reset wait (`trying`) gives up on a line that stays quiet for
// kIdleAfterTryMs after the sequence has gone, and keeps its misses to
// itself.
//
// The ROM needs an idle line when it starts (at least 50 ms of it after a
// try) and the next try, handshake included, within its window (150 ms at
// its fastest clock). A press whose ROM starts while a try is on the line
// is lost, so the tries are kept short (below) against the quiet between
// them: 100 ms of it, which leaves the window 35 ms for the handshake
// (11 ms at 115200 bit/s) and for the bytes an adapter's FIFO still holds
// when its driver's queue is empty.
const int kIdleAfterTryMs = 100;

// A try sends the calibration, the 250 bits and one clock byte: a chip
// that passed answers that clock at once, and only then do the other
// clocks follow. A try without a chip is half as long on the line.
const int kTryBytes = 1 + 125 + 1;

// A handshake whose port failed (an adapter pulled out): no try after it
// can reach a chip.
const int kPortFailed = -3;

bool send_sequence(int port, int from, int to) {
  if (SendBlockData(port, lfsrOut.data() + from, to - from) >= 0) return true;
  perror("prop_connect() probing for propeller signature");
  return false;
}

int handshake(int port, bool trying) {
  const int all = static_cast<int>(lfsrOut.size());
  if (!send_sequence(port, 0, trying ? kTryBytes : all)) return kPortFailed;
  if (trying) {
    DrainOutput(port);
    if (!WaitByteReady(port, kIdleAfterTryMs * 1000)) return -1;
    if (!send_sequence(port, kTryBytes, all)) return kPortFailed;
  }
  unsigned char answer[lfsrIn.size()];
  if (gather_answer(port, answer, sizeof answer) < static_cast<int>(sizeof answer)) {
    if (verbose && !trying) fprintf(stderr, "Short signature; propeller not found\n");
    return -1;
  }
  if (errno != 0) {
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

// How long the hand reset is waited for.
const int64_t kHandResetWaitUs = 10 * 1000000;

}  // namespace

int prop_connect(int port) {
  bool reset = reset_line != kResetNone;
  if (reset && reset_delay > 0) {
    under_way("the delay before the reset on ", ShortportName(port));
    if (verbose) fprintf(stderr, "delaying before reset\n");
    mdelay(reset_delay);
    if (verbose) fprintf(stderr, "reset\n");
  }
  ClearInput(port);
  if (reset) {
    if (!quiet) fprintf(stderr, "Resetting %s and probing for a Propeller Version1\n", reset_line_name());
    under_way("the reset on ", ShortportName(port));
    if (!reset_chip(port)) return kResetFailed;
  } else if (!quiet) {
    fprintf(stderr, "Probing for a Propeller Version1 without a reset\n");
  }
  under_way("the handshake on ", ShortportName(port));
  int version = handshake(port, false);
  return version == kPortFailed ? -1 : version;
}

// The ROM listens from about 50 ms after the reset is released, and only
// for 150 to 375 ms (by its clock) for the first pulse; a line that is not
// idle when it starts makes it boot the EEPROM. So the handshake is tried
// again and again, each try followed by an idle line, until a chip answers
// or the wait is over: a press at any moment then meets a try in the ROM's
// window.
int prop_connect_by_hand(int port) {
  if (!quiet) fprintf(stderr, "Waiting for a Propeller on %s: press its reset button\n", ShortportName(port));
  under_way("the wait for a reset by hand on ", ShortportName(port));
  int64_t end_us = MonotonicUs() + kHandResetWaitUs;
  for (;;) {
    ClearInput(port);
    int version = handshake(port, true);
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

int Pack32Bits(unsigned char **cursor, unsigned char *punch, uint32_t value) {
  unsigned char *start = *cursor;
  if (diagnose) fprintf(stderr, "%08lX --encode--> ", static_cast<unsigned long>(value));

  // At higher speeds the last pulse must end earlier, so the chip has
  // settled before the next long starts.
  int speed_factor = baudrate > 0 ? baudrate / 115200 : 0;
  unsigned char byte = 0xFF;
  for (int bit = 0; bit < 32; ++bit) {
    bool one = (value >> bit) & 1u;
    unsigned late_start = one ? 0xC0u : 0x60u;
    if (bit == 31) late_start = speed_factor >= 8 ? 0u : late_start >> speed_factor;

    if ((*punch & 0x3E) || (*punch & late_start)) {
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
  *(*cursor)++ = byte;
  *punch = 1;

  int count = static_cast<int>(*cursor - start);
  if (diagnose) {
    for (int i = 0; i < count; ++i) fprintf(stderr, "%02X ", start[i]);
    fprintf(stderr, "punch=%02X\n", *punch);
    uint32_t decoded = decode_pulses(start, count);
    fprintf(stderr, "%08X<--decode--\n", static_cast<unsigned>(decoded));
    if (decoded != value) {
      fprintf(stderr, "Encode/decode mismatch\n");
      exit(1);
    }
  }
  return count;
}

// -------------------------------------------------- image and load stream

unsigned char buffer[32769];
unsigned char encodedBuffer[90134];
unsigned char pollSequence[4096];
int pollLength;

namespace {

const uint32_t kStackMarker = 0xFFF9FFFF;
// The image header: clock, checksum and the five base words. A compiler's
// empty program is this and one 12-byte object, 28 bytes in all.
const uint32_t kHeaderBytes = 16;

// The first file as opened, and the record of its load for the progress line.
char image_path[kNameCapacity + 1];
size_t image_size;
FileUpload image_upload;

enum class ImageShape { corrupt, binary, full_eeprom };

unsigned word_at(unsigned offset) { return buffer[offset] | (buffer[offset + 1] << 8); }

// A .binary holds exactly the program; a compiler's .eeprom file holds all
// 32 KiB, the program followed by zeros and the stack markers.
ImageShape image_shape(uint32_t size) {
  if (size < kHeaderBytes) return ImageShape::corrupt;
  unsigned program = word_at(8), stack = word_at(10);
  if ((size & ~3u) == program && stack >= program + 8) return ImageShape::binary;
  if (size == kMaxImage && program < size && program % 4 == 0 && stack >= program + 8 && stack <= size)
    return ImageShape::full_eeprom;
  return ImageShape::corrupt;
}

// The chip's own test of a full EEPROM image: the 32 KiB of RAM, with the
// stack markers it writes itself, must sum to 0.
bool full_eeprom_checksum_ok() {
  unsigned sum = 0;
  unsigned markers = word_at(10) - 8;
  for (unsigned i = 0; i < kMaxImage; ++i) {
    if (i >= markers && i < markers + 8)
      sum += (kStackMarker >> (8 * (i % 4))) & 0xFF;
    else
      sum += buffer[i];
  }
  return (sum & 0xFF) == 0;
}

void dump_stream(int length) {
  fprintf(stderr, "Encoded file length is %ld characters\n", static_cast<long>(length));
  for (int i = 0; i < length; ++i) fprintf(stderr, "%02X%c", encodedBuffer[i], (i + 1) % 16 == 0 ? '\n' : ' ');
  fprintf(stderr, "\n");
}

void build_poll_sequence() {
  int64_t length = static_cast<int64_t>(baudrate) * 30 / 11000;
  if (length > static_cast<int64_t>(sizeof pollSequence)) {
    fprintf(stderr, "Internal error: insufficient polling memory\n");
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
    fprintf(stderr, "Corrupt binary file detected, Aborting the load.\n");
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
  length += Pack32Bits(&cursor, &punch, size / 4);

  unsigned char checksum = 0xEC;
  if (diagnose) fprintf(stderr, "Encoding binary file\n");
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    checksum += buffer[i] + buffer[i + 1] + buffer[i + 2] + buffer[i + 3];
    uint32_t value = static_cast<uint32_t>(buffer[i]) | static_cast<uint32_t>(buffer[i + 1]) << 8 |
                     static_cast<uint32_t>(buffer[i + 2]) << 16 | static_cast<uint32_t>(buffer[i + 3]) << 24;
    length += Pack32Bits(&cursor, &punch, value);
  }
  bool checksum_ok = shape == ImageShape::binary ? checksum == 0 : full_eeprom_checksum_ok();
  if (!checksum_ok) {
    fprintf(stderr, "Binary file's checksum was wrong. Aborting load.\n");
    return 0;
  }
  if (diagnose) dump_stream(length);
  build_poll_sequence();
  return length;
}

int LoadPropellerFile(const char *name) {
  under_way("the reading of ", name);
  // A directory would be read as an empty, corrupt image.
  FILE *file = open_image(name, image_path, true);
  if (!file) return 0;
  size_t size = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  signals_set_activity(nullptr);
  image_size = size;
  if (size == sizeof buffer) {
    fprintf(stderr, "Error: %s is larger than %d bytes - this is too large to load as the first file\n", name,
            kMaxImage);
    return 0;
  }
  if (size % 4 != 0) {
    fprintf(stderr, "Error: %s length (%d) is not a multiple of 4, - check it is a a Propeller binary\n", name,
            static_cast<int>(size));
    return 0;
  }
  return EncodeBinary(static_cast<uint32_t>(size));
}

// ------------------------------------------------------ load acknowledgement

namespace {

// Reply windows, long enough for a chip on the slowest RC clock its data
// sheet allows (8 MHz): it adds up its RAM in 150 ms after the last long,
// programs the EEPROM in 4.7 s and verifies it in 2.0 s. The checksum
// window opens when the load stream has left the port, the others when the
// reply before them is in.
const int kChecksumWindowMs = 700;
const int kProgrammingWindowMs = 6000;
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

void count_stream_sent(int port) {
  if (!stream_progress.active) return;
  int64_t gone = stream_progress.written - std::max(PendingOutput(port), 0);
  int64_t line_bytes = baudrate > 0 ? (MonotonicUs() - stream_progress.start_us) * baudrate / 10000000 : gone;
  gone = std::max<int64_t>(0, std::min(gone, line_bytes));
  image_upload.bytes = static_cast<uint64_t>(image_size) * static_cast<uint64_t>(gone) /
                       static_cast<uint64_t>(std::max(stream_progress.length, 1));
  progress_update();
}

// A chip that replied has had every byte of the stream.
void end_stream_progress(bool replied) {
  if (!stream_progress.active) return;
  if (replied) image_upload.bytes = static_cast<uint64_t>(image_size);
  stream_progress.active = false;
  upload_end(&image_upload);
  progress_finish();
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
  bool ok = true;
  under_way("the wait for the checksum reply", nullptr);
  int checksum = GetResponse(port, kChecksumWindowMs);
  end_stream_progress(checksum >= 0);
  if (checksum != 0) {
    fprintf(stderr, "Checksum failed after uploading %s program\n", eeprom ? "eeprom" : "ram memory");
    transfer_failed = 1;
    ok = false;
  }
  if (!eeprom) return ok;
  // From here the ROM programs the whole EEPROM by itself: what a note of
  // an earlier try said about it no longer holds.
  if (ok) signals_set_note(nullptr);
  under_way("the wait for the EEPROM programming reply", nullptr);
  if (GetResponse(port, kProgrammingWindowMs) != 0) {
    fprintf(stderr, "Propeller did not succeed in programming the eprom\n");
    transfer_failed = 1;
    return false;
  }
  under_way("the wait for the EEPROM verify reply", nullptr);
  if (GetResponse(port, kVerifyWindowMs) != 0) {
    fprintf(stderr, "EEprom programming did not verify correctly\n");
    transfer_failed = 1;
    ok = false;
  }
  return ok;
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
  upload_prepare(upload, image_path, 0);
  upload->paged = false;
  upload_begin(upload);
  upload->size = static_cast<int64_t>(image_size);
  stream_progress = {true, MonotonicUs(), length, 0};
  progress_start(upload, image_path, diagnose == 0 && !quiet);
  for (int sent = 0; sent < length;) {
    int chunk = length - sent < kStep ? length - sent : kStep;
    if (SendBlockData(port, stream + sent, chunk) < 0) {
      upload_fail(upload, "write failed");
      end_stream_progress(false);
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
  int64_t start_us = MonotonicUs();
  if (SendBlockData(port, stream, length) < 0) return -1;
  note_sent(start_us, length);
  int reply = GetResponse(port, kChecksumWindowMs);
  discard_polls(port);
  return reply;
}

uint32_t loaded_image_size() { return static_cast<uint32_t>(image_size); }

int prop_reconnect(int port) {
  return reset_line == kResetNone ? prop_connect_by_hand(port) : prop_connect(port);
}

// ------------------------------------------------------ page upload protocol

int save_data = 0;

namespace {

const int kPageSize = 512;
const int kSends = 5;
const uint32_t kEndOfFile = 0xFFFFFE;
const int kEscape = 0x1FF;
const int kPending = 0x100;

bool holds_pending_byte() { return save_data > kPending && save_data < kEscape; }

// One byte of the reply stream, with five tries of the read timeout;
// kReadFailed when the port itself failed.
int read_reply_byte(int port) {
  for (int tries = 0; tries < 5; ++tries) {
    int byte = ReceiveByte(port);
    if (diagnose >= 2) fprintf(stderr, "Read result %d\n", byte);
    if (byte >= 0) return byte;
    if (byte == -2) return kReadFailed;
  }
  if (diagnose >= 2) fprintf(stderr, "Read result %d\n", -1);
  return -1;
}

int data_byte(int byte) {
  if (diagnose >= 2) fprintf(stderr, "Read byte 0x%02x\n", byte);
  return byte;
}

// A frame as it goes on the line, built whole so that it takes one write:
// at most a page and its two header longs, every byte stuffed.
struct Frame {
  unsigned char bytes[2 * (8 + kPageSize)];
  int length = 0;
};

void add_data(Frame *frame, unsigned char byte) {
  if (diagnose >= 2) fprintf(stderr, "Sending byte 0x%02x\n", byte);
  frame->bytes[frame->length++] = byte;
  if (byte == 0xFF) frame->bytes[frame->length++] = 0x00;  // 0xFF followed by non-zero is a sync
}

void add_long(Frame *frame, uint32_t value) {
  for (int i = 0; i < 4; ++i) add_data(frame, static_cast<unsigned char>(value >> (8 * i)));
}

// A port that takes nothing is given one read timeout before it counts as dead.
int send_frame(int port, const Frame &frame) { return SendAll(port, frame.bytes, frame.length, timeout) < 0 ? -1 : 0; }

}  // namespace

int orv_WriteByte(int port, unsigned char byte) {
  Frame frame;
  add_data(&frame, byte);
  return send_frame(port, frame);
}

int orv_WriteLong(int port, uint32_t value) {
  Frame frame;
  add_long(&frame, value);
  return send_frame(port, frame);
}

int orv_WriteSync(int port, int cpu) {
  Frame frame;
  frame.bytes[frame.length++] = 0xFF;
  frame.bytes[frame.length++] = static_cast<unsigned char>(cpu);
  return send_frame(port, frame);
}

int orv_WritePage(int port, const unsigned char *page, uint32_t offset, int cpu) {
  if (diagnose >= 1) fprintf(stderr, "Sending page %08lX\n", static_cast<unsigned long>(offset));
  Frame frame;
  add_long(&frame, offset | static_cast<uint32_t>(cpu) << 24);
  add_long(&frame, kPageSize);
  for (int i = 0; i < kPageSize; ++i) add_data(&frame, page[i]);
  return send_frame(port, frame);
}

int orv_WriteEnd(int port, int cpu) {
  Frame frame;
  add_long(&frame, static_cast<uint32_t>(cpu) << 24 | kEndOfFile);
  add_long(&frame, 0);
  return send_frame(port, frame);
}

int orv_ReadByte(int port, int cpu) {
  if (holds_pending_byte()) {
    int held = save_data - kPending;
    save_data = 0;
    return data_byte(held);
  }
  for (;;) {
    int byte = read_reply_byte(port);
    if (byte == kReadFailed) return kReadFailed;
    if (byte < 0) return -1;
    if (save_data != kEscape) {
      if (byte != 0xFF) return data_byte(byte);
      save_data = kEscape;
      continue;
    }
    if (byte == cpu) {
      save_data = 0;
      if (diagnose >= 2) fprintf(stderr, "Read sync for cpu %d\n", cpu);
      return -2;
    }
    if (byte == 0x00) {
      save_data = 0;
    } else if (byte != 0xFF) {
      save_data = kPending + byte;  // not data: taken again by the next call
    }
    return data_byte(0xFF);
  }
}

int orv_ReadSync(int port, int cpu) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    int first = ReceiveByte(port);
    int second = first == 0xFF ? ReceiveByte(port) : 0;
    if (first == -2 || second == -2) return kReadFailed;
    if (first == 0xFF && second == cpu) return 1;
    if (attempt < 6 && synctime > 0) mdelay(synctime);
  }
  return 0;
}

unsigned char orv_LRC(const unsigned char *data, int count) {
  unsigned char lrc = 0;
  for (int i = 0; i < count; ++i) lrc ^= data[i];
  return lrc;
}

int line_failed = 0;

namespace {

// A port that failed (an adapter pulled out, a line hung up) ends the
// transfer at once: nothing sent after it could arrive.
bool port_failed(int port, const char *what, FileUpload *upload) {
  int err = errno;
  const char *reason = err == ETIMEDOUT ? "the port took no bytes within the read timeout" : strerror(err);
  progress_clear();
  fprintf(stderr, "Error: %s %s failed: %s\n", what, ShortportName(port), reason);
  upload_fail(upload, "%s %s failed: %s", what, ShortportName(port), reason);
  line_failed = 1;
  return false;
}

// Sends one page until the loader confirms it; false after five sends.
// Each send is judged by its own reply only: whatever is still pending from
// an earlier one (a late answer, a byte the reader held back) is dropped
// before the frame goes out.
bool send_page(int port, const unsigned char *page, uint32_t offset, FileUpload *upload) {
  const int cpu = upload->cpu;
  unsigned char lrc = orv_LRC(page, kPageSize);
  bool loader_answered = false;  // a sync pair came back for any send
  for (int send = 0; send < kSends; ++send) {
    if (send > 0) {
      ++upload->resent;
      progress_update();
    }
    if (send > 0 && verbose) {
      progress_clear();
      fprintf(stderr, "Retry %d\n", send);
    }
    ClearInput(port);
    save_data = 0;
    if (orv_WritePage(port, page, offset, cpu) != 0) return port_failed(port, "write to", upload);
    mdelay(25);
    // On a terminal the progress line takes the place of the dots.
    if (verbose && !progress_showing()) fprintf(stderr, ".");
    int synced = orv_ReadSync(port, cpu);
    if (synced == kReadFailed) return port_failed(port, "read from", upload);
    if (!synced) {
      progress_clear();
      fprintf(stderr, "Warning: no sync received for addr %08x\n", static_cast<unsigned>(offset));
      continue;
    }
    loader_answered = true;
    int reply = orv_ReadByte(port, cpu);
    if (reply == kReadFailed) return port_failed(port, "read from", upload);
    if (reply == lrc) return true;
    progress_clear();
    if (reply < 0)
      fprintf(stderr, "Warning: no LRC received for addr %08x\n", static_cast<unsigned>(offset));
    else
      fprintf(stderr, "Warning: incorrect LRC for addr %08x - expected 0x%02x, received 0x%02x\n",
              static_cast<unsigned>(offset), lrc, reply);
  }
  progress_clear();
  fprintf(stderr, "Error: too many retries for addr %08x\n", static_cast<unsigned>(offset));
  if (!loader_answered)
    fprintf(stderr,
            "hint: no page loader answers on %s: does the first file start one, and is the cpu (-c, --cpu) "
            "right?\n",
            ShortportName(port));
  upload_fail(upload, "too many retries for addr %08x", static_cast<unsigned>(offset));
  return false;
}

void report_too_large(const char *path, FileUpload *upload) {
  progress_clear();
  fprintf(stderr, "Error: %s is larger than %lu bytes - too large for the page loader\n", path,
          static_cast<unsigned long>(kMaxPagedFile));
  upload_fail(upload, "larger than %lu bytes", static_cast<unsigned long>(kMaxPagedFile));
}

// Sends the pages of an open file; true when every page was confirmed and
// the end-of-file frame went out.
bool send_pages(int port, FILE *file, const char *path, FileUpload *upload) {
  const int cpu = upload->cpu;
  ClearInput(port);
  if (orv_WriteSync(port, cpu) != 0) return port_failed(port, "write to", upload);
  for (uint32_t offset = 0;; offset += kPageSize) {
    unsigned char page[kPageSize] = {};
    size_t got = fread(page, 1, sizeof page, file);
    if (ferror(file)) {
      const char *reason = strerror(errno);
      progress_clear();
      fprintf(stderr, "Error: cannot read %s: %s\n", path, reason);
      upload_fail(upload, "cannot read: %s", reason);
      return false;
    }
    if (got == 0) break;
    if (offset >= kMaxPagedFile) {
      report_too_large(path, upload);
      return false;
    }
    signals_set_page(offset);
    if (!send_page(port, page, offset, upload)) return false;
    ++upload->pages;
    upload->bytes += got;
    progress_update();
  }
  if (orv_WriteEnd(port, cpu) != 0) return port_failed(port, "write to", upload);
  if (verbose && !progress_showing()) fprintf(stderr, "\n");
  return true;
}

}  // namespace

void orv_upload(int port, const char *name, int cpu) {
  FileUpload upload;
  upload_prepare(&upload, name, cpu);
  orv_upload_file(port, &upload);
}

int orv_upload_file(int port, FileUpload *upload) {
  upload_begin(upload);
  char path[kNameCapacity + 1];
  under_way("the opening of ", upload->name);  // a FIFO waits here for its writer
  FILE *file = open_image(upload->name, path, false);
  if (!file) {
    upload_fail(upload, "unable to open file %s", path);
  } else if (line_failed) {
    upload_fail(upload, "not sent, the port failed");
  } else {
    struct stat info;
    bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    if (regular) upload->size = static_cast<int64_t>(info.st_size);
    if (regular && static_cast<uint64_t>(info.st_size) > kMaxPagedFile) {
      report_too_large(path, upload);
    } else {
      under_way("the upload of ", upload->name);
      progress_start(upload, path, diagnose == 0 && !quiet);
      if (!send_pages(port, file, path, upload)) upload_fail(upload, "not confirmed");
    }
    fclose(file);
  }
  upload_end(upload);
  progress_finish();
  if (!upload->ok) transfer_failed = 1;
  return upload->ok ? 1 : 0;
}

// ------------------------------------------------------------- load sequence

// The unit tests link everything above and bring their own main.
#ifndef KESTRIN_NO_MAIN

namespace {

void dump_settings() {
  fprintf(stderr, "baudrate = %d\n", baudrate);
  fprintf(stderr, "timeout = %d\n", timeout);
  fprintf(stderr, "sync timeout = %d\n", synctime);
  fprintf(stderr, "reset delay = %d\n", reset_delay);
  fprintf(stderr, "interfile delay = %d\n", interfile_delay);
}

const char *upload_word() { return file_count > 1 ? "first " : ""; }

// A device named by its path that is not there: a wrong name, or an adapter
// that is not plugged in. A table port that is missing keeps its own report.
bool path_port_missing(int port) {
  if (port < ComportCount()) return false;
  const char *path = ShortportName(port);
  if (access(path, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  fprintf(stderr, "Error: no such serial device: %s (kestrin --list shows the ports present)\n", path);
  return true;
}

// Without low latency an FTDI adapter's latency timer delays every reply by
// up to 16 ms; the trace says when the driver could not take it.
void note_low_latency(int port) {
  if (diagnose && !LowLatency(port)) fprintf(stderr, "Low latency is not available on %s\n", ShortportName(port));
}

const char kBusy[] = "busy: another program is using it";

// Ports the search could not open although they are there, for the report
// that no Propeller was found.
struct Unopened {
  int port;
  char why[80];
};

void report_unopened(const Unopened *list, int count) {
  if (count == 0) return;
  fprintf(stderr, "Ports that could not be opened:\n");
  for (int i = 0; i < count; ++i) fprintf(stderr, "  %s: %s\n", ShortportName(list[i].port), list[i].why);
}

// Tries the ports from the -a port on; the first that answers stays open.
int search_ports() {
  Unopened unopened[32];
  int unopened_count = 0;
  for (port = auto_port - 1; port < ComportCount(); ++port) {
    if (diagnose) fprintf(stderr, "Trying %s ... ", ShortportName(port));
    if (prop_open(port, baudrate, timeout, diagnose) != 0) {
      int err = errno;
      if (err == EBUSY && diagnose) fprintf(stderr, "%s, skipped\n", kBusy);
      if ((err == EBUSY || err == EACCES) && unopened_count < 32) {
        Unopened &entry = unopened[unopened_count++];
        entry.port = port;
        if (err == EBUSY)
          snprintf(entry.why, sizeof entry.why, "%s", kBusy);
        else
          describe_no_access(ShortportName(port), entry.why, sizeof entry.why);
      }
      continue;
    }
    if (diagnose) fprintf(stderr, "opened port\n");
    note_low_latency(port);
    if (xmm_only) {
      if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
      return 0;
    }
    int version = prop_connect(port);
    if (version == kResetFailed) {
      prop_close(port);
      return -1;
    }
    if (version > 0) {
      if (!quiet && !identify)
        fprintf(stderr, "Found Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
                upload_word());
      return version;
    }
    prop_close(port);
  }
  fprintf(stderr, "No Propeller found on any port\n");
  report_unopened(unopened, unopened_count);
  return -1;
}

int open_fixed_port() {
  port -= 1;
  if (path_port_missing(port)) return -1;
  if (prop_open(port, baudrate, timeout, 1) != 0) {
    int err = errno;
    if (err == EBUSY) {
      fprintf(stderr, "Error: %s is %s\n", ShortportName(port), kBusy);
      return -1;
    }
    fprintf(stderr, "Error: Unable to initialize Propeller - check connections\n");
    if (err == EACCES) hint_no_access(ShortportName(port));
    return -1;
  }
  note_low_latency(port);
  if (xmm_only) {
    if (!quiet) fprintf(stderr, "Using port %s for %supload\n", ShortportName(port), upload_word());
    return 0;
  }
  int version = prop_reconnect(port);
  if (version == kResetFailed) {
    prop_close(port);
    return -1;
  }
  if (version <= 0) {
    fprintf(stderr, "No Propeller found on port %s\n", ShortportName(port));
    prop_close(port);
    return -1;
  }
  if (!quiet && !identify)
    fprintf(stderr, "Using Propeller (version %d) on port %s for %supload\n", version, ShortportName(port),
            upload_word());
  return version;
}

// Opens the port for the first upload; the chip version (0 with -x), or -1.
int select_port() { return auto_port ? search_ports() : open_fixed_port(); }

void pause_between_files() {
  under_way("the pause before the next file", nullptr);
  if (wait) {
    fprintf(stderr, "\nWaiting before loading next file - press ENTER to proceed ...\n");
    // Byte by byte from the descriptor: stdio would buffer what follows the
    // ENTER, and the terminal after the load would never send it.
    char c;
    ssize_t n;
    do n = read(STDIN_FILENO, &c, 1);
    while ((n == 1 && c != '\n') || (n < 0 && errno == EINTR));
  } else if (interfile_delay > 0) {
    mdelay(interfile_delay);
  }
}

// The summary of the follow-on files, in a run whose files each name their cpu.
// Quiet, it is shown only when a file failed.
void report_uploads(const FileUpload *uploads, int count) {
  bool failed = false;
  for (int i = 0; i < count; ++i) failed = failed || !uploads[i].ok;
  if (cpu_per_file && (!quiet || failed)) print_upload_summary(uploads, count);
}

// A failed load does not start the terminal.
bool terminal_follows() { return terminal && !transfer_failed; }

// Sends the follow-on files; false when the second port cannot be opened.
// The port stays open for a terminal that follows.
bool upload_follow_on_files() {
  int first = xmm_only ? 0 : 1;
  if (first >= file_count) return true;
  FileUpload uploads[kMaxFiles];
  const int count = file_count - first;
  for (int i = 0; i < count; ++i) {
    int slot = first + i;
    upload_prepare(&uploads[i], file_name[slot], file_cpu[slot] ? file_cpu[slot] : cpu);
  }
  for (int i = 0; i < count; ++i) {
    int slot = first + i;
    pause_between_files();
    if (second_port < 0 && slot != 0 && !quiet)
      fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    // The first file always goes where port selection said it would.
    if (second_port >= 0 && second_port != port && slot > 0) {
      prop_close(port);
      port = second_port;
      bool missing = path_port_missing(port);
      if (missing || prop_open(port, baudrate, timeout, diagnose) != 0) {
        if (!missing && errno == EBUSY)
          fprintf(stderr, "Error: %s is %s\n", ShortportName(port), kBusy);
        else if (!missing)
          fprintf(stderr, "Error: cannot open second port\n");
        for (int rest = i; rest < count; ++rest) upload_fail(&uploads[rest], "not sent, cannot open second port");
        report_uploads(uploads, count);
        return false;
      }
      note_low_latency(port);
      if (!quiet) fprintf(stderr, "Using port %s for subsequent uploads\n", ShortportName(port));
    }
    if (verbose) fprintf(stderr, "Uploading Orvane binary file %s\n", file_name[slot]);
    orv_upload_file(port, &uploads[i]);
  }
  if (!terminal_follows()) prop_close(port);
  report_uploads(uploads, count);
  return true;
}

// Relays the chip's line over the descriptor of the load, then closes it.
// The run's status: the load's (0), the chip's exit code, or 1 for a lost port.
int run_terminal() {
  under_way("the terminal on ", ShortportName(port));
  terminal_set_idle_limit(exit_after);
  terminal_set_quiet(quiet != 0);
  int end = terminal_run(port, ShortportName(port), baudrate, terminal_baud, exit_code != 0);
  prop_close(port);
  return end == kTerminalEnded ? 0 : end;
}

void report_unknown_version(int version) {
  fprintf(stderr, "Error: Unknown Propeller version\n");
  fprintf(stderr, "hint: a Propeller version %d answered; kestrin loads version 1\n", version);
}

// --identify: the chip found by the usual port selection, named on the
// standard output. Nothing follows the handshake, so the ROM boots the
// EEPROM's program, as after any reset.
int identify_chip() {
  xmm_only = 0;
  if (diagnose) dump_settings();
  if (reset_line == kResetGpio && !gpio_reset_check()) return 1;
  int version = select_port();
  if (version < 0) return 1;
  printf("Propeller version %d on %s\n", version, ShortportName(port));
  prop_close(port);
  return 0;
}

// A standard stream that was closed at the start would be the number the
// port's open gets, and then messages would go out on the serial line.
void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) close(opened);
  }
}

// What the run printed on standard output (the version, the device list,
// the serial module's reports) must have arrived: a run that could not say
// it does not end with 0.
int checked_exit(int status) {
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int err = errno;
  if (!failed && !ferror(stdout)) return status;
  fprintf(stderr, "Error: cannot write to standard output: %s\n", strerror(err != 0 ? err : EIO));
  return 1;
}

int run(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
  fill_closed_standard_streams();
  return checked_exit(run(argc, argv));
}

namespace {

int run(int argc, char **argv) {
  // Every way out puts the ports back: the end of main and exit() through
  // atexit, the signals that end a run through their handler (the keyboard
  // of the terminal first, the chip's bytes it held back, the ports, and a
  // line end after a progress line, the last step registered first).
  signals_add_cleanup(progress_break_line);
  signals_add_cleanup(RestoreComportsNow);
  signals_add_cleanup(terminal_show_held);
  signals_add_cleanup(terminal_restore_stdin);
  // A GPIO reset line first: a chip held in reset is the worst left behind.
  signals_add_cleanup(gpio_reset_release);
  signals_install();
  atexit(CloseAllComports);
  atexit(gpio_reset_release);

  int scan = decode_arguments(argc, argv);
  if (scan <= 0) {
    if (diagnose) fprintf(stderr, "%s exiting\n", program_name(argc, argv));
    return scan == 0 ? 0 : 1;
  }

  if (identify) return identify_chip();

  int stream_length = 0;
  if (!xmm_only) {
    stream_length = LoadPropellerFile(file_name[0]);
    if (stream_length == 0) return 1;
  }
  if (diagnose) dump_settings();
  // A GPIO reset line that cannot be used fails the run before any port
  // is opened; -x resets nothing.
  if (!xmm_only && reset_line == kResetGpio && !gpio_reset_check()) return 1;

  int version = select_port();
  if (version < 0) return 1;
  if (!xmm_only) {
    if (version != 1) {
      report_unknown_version(version);
      return 1;
    }
    under_way("the load of ", file_name[0]);
    // Without the first stage's loader nothing can take the other files.
    int loaded = fast ? fast_upload(port, fast, loaded_image_size(), encodedBuffer, stream_length)
                      : prop_upload(port, encodedBuffer, stream_length);
    if (loaded != 0) return 1;
    if (verbose) fprintf(stderr, "Completed upload\n");
  }
  if (!upload_follow_on_files()) return 1;
  int status = transfer_failed ? 1 : 0;
  if (terminal_follows()) status = run_terminal();
  // The loads went on, but the line asked for more than was loaded.
  return status == 0 && files_ignored ? 1 : status;
}

}  // namespace
#endif
