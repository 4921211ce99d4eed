#include "propeller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "cog_board.h"
#include "image.h"
#include "line.h"

namespace sim {

namespace {

constexpr int kHandshakeBits = 250;
constexpr int kAnswerBytes = 125;   // two of the chip's 250 bits each
constexpr int kVersionBytes = 4;    // two version bits each, lowest first
constexpr uint32_t kMaxLongs = kChipRam / 4;
constexpr uint8_t kPollStart = 0x76;  // first byte of every poll sequence
constexpr uint8_t kAck = 0xF8;
constexpr uint8_t kNak = 0xFF;
constexpr int64_t kMs = 1000000;
constexpr int64_t kPieceGapNs = 3 * kMs;      // between answer pieces
constexpr int64_t kLoaderQuietNs = 10 * kMs;
constexpr int64_t kLateAnswerNs = 1 * kMs;    // late-right-lrc: after the first answer  // quiet input before a cpu-255 sync
constexpr int64_t kNever = INT64_MIN;
constexpr int64_t kCogStepNs = 200000;  // the emulated cogs catch up with the line this often
// How long the ROM waits for the host's handshake after it starts, in
// clocks of its RC oscillator: 150 ms at 20 MHz, its fastest clock, the
// shortest window a host may meet; 375 ms at 8 MHz.
constexpr int kRomWindowClocks = 3000000;
// The ROM's loops, in clocks, before it looks at the line again. After the
// last pulse of a long it stores the long (a hub write that waits for its
// slot) and loops: about 100 clocks. Between two handshake pulses it steps
// its sequence generator and compares the bit: taken as 40 clocks, as its
// feed limits allow (packed pulses one bit-time apart pass at 40 clocks a
// bit). A pulse that begins sooner is measured short by what is missing.
constexpr int kLongStoreClocks = 100;
constexpr int kHandshakeLoopClocks = 40;
// A try of a host that waits for a press: bytes after this much quiet.
constexpr int64_t kTryQuietNs = 20 * kMs;

constexpr uint8_t kEscape = 0xFF;  // starts a sync pair or a stuffed 0xFF
constexpr size_t kHeaderBytes = 8;
constexpr size_t kPageBytes = 512;
constexpr uint32_t kEofOffset = 0xFFFFFE;
constexpr uint8_t kStrayByte = 0x55;
constexpr uint32_t kEepromPage = 64;  // the ROM's page, and a 24LC256's
constexpr int kEepromPages = kChipRam / kEepromPage;  // the ROM programs the 32 KB page by page

// Two of the chip's bits as one byte. The host reads it as two low pulses,
// at the start bit and at d4, one bit-time long for a 1 and three for a 0;
// in between the line is high, so every such byte reads 0x8C under 0x9C.
uint8_t answer_byte(int first, int second) {
  return byte_with_low_runs({{0, first ? 1 : 3}, {5, second ? 1 : 3}});
}

uint32_t long_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

bool serves_listed(const std::vector<int>& cpus, int cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

uint8_t lrc_of(const std::vector<uint8_t>& bytes) {
  uint8_t lrc = 0;
  for (uint8_t b : bytes) lrc ^= b;
  return lrc;
}

// One fault name with its value, as it came in ("version=2" or "silent").
class FaultArg {
 public:
  FaultArg(std::string name, bool has_value, std::string value)
      : name_(std::move(name)), has_value_(has_value), value_(std::move(value)) {}

  void flag() const {
    if (has_value_) fail("takes no value");
  }

  int number(long low, long high) const {
    if (!has_value_ || value_.empty() || value_.size() > 9 ||
        value_.find_first_not_of("0123456789") != std::string::npos)
      fail("needs a decimal number");
    const long n = std::stol(value_);
    if (n < low || n > high) fail("value out of range");
    return static_cast<int>(n);
  }

  // Bytes as hex digits, two per byte ("48690d0a").
  std::vector<uint8_t> bytes() const {
    if (!has_value_ || value_.empty() || value_.size() % 2 != 0 ||
        value_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail("needs hex bytes such as 48690d0a");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < value_.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(value_.substr(i, 2), nullptr, 16)));
    return out;
  }

  int byte() const {
    if (!has_value_ || value_.empty() || value_.size() > 2 ||
        value_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail("needs a hex byte such as f8");
    return static_cast<int>(std::stoul(value_, nullptr, 16));
  }

  // A reply byte, or "silent" for a step that sends nothing.
  int reply() const {
    if (value_ == "silent") return ChipOptions::kReplySilent;
    return byte();
  }

  // A GPIO line, "17" on /dev/gpiochip0, "gpiochip4:17" or "/dev/gpiochip4:17":
  // a chip named without a directory is in /dev, as kestrin takes it.
  void gpio_line(ChipOptions& o) const {
    const size_t colon = value_.rfind(':');
    const FaultArg line(name_, has_value_, colon == std::string::npos ? value_ : value_.substr(colon + 1));
    o.gpio_line = line.number(0, 1023);
    if (colon == std::string::npos) return;
    o.gpio_chip = value_.substr(0, colon);
    if (o.gpio_chip.empty()) fail("needs a chip name or path before the ':'");
    if (o.gpio_chip.find('/') == std::string::npos) o.gpio_chip = "/dev/" + o.gpio_chip;
  }

  // Two numbers, "N:M".
  std::pair<int, int> number_pair(long low1, long high1, long low2, long high2) const {
    const size_t colon = value_.find(':');
    if (!has_value_ || colon == std::string::npos) fail("needs two numbers, N:M");
    return {FaultArg(name_, true, value_.substr(0, colon)).number(low1, high1),
            FaultArg(name_, true, value_.substr(colon + 1)).number(low2, high2)};
  }

  // A decimal number with up to three places after the point ("13.5").
  double decimal(double low, double high) const {
    const size_t point = value_.find('.');
    const std::string whole = value_.substr(0, point);
    const std::string places = point == std::string::npos ? "" : value_.substr(point + 1);
    if (!has_value_ || whole.empty() || whole.size() > 6 || places.size() > 3 ||
        (point != std::string::npos && places.empty()) ||
        (whole + places).find_first_not_of("0123456789") != std::string::npos)
      fail("needs a number such as 12 or 13.5");
    const double n = std::stod(value_);
    if (n < low || n > high) fail("value out of range");
    return n;
  }

  // An EEPROM part by its size.
  uint32_t eeprom_size() const {
    if (value_ == "32K") return ChipOptions::kEeprom32K;
    if (value_ == "64K") return ChipOptions::kEeprom64K;
    fail("needs 32K or 64K");
  }

  // A file's path, and what the file holds.
  const std::string& path() const {
    if (!has_value_ || value_.empty()) fail("needs a file");
    return value_;
  }
  std::vector<uint8_t> file_bytes() const {
    std::ifstream file(path(), std::ios::binary);
    if (!file) fail("cannot read " + value_);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() > ChipOptions::kEeprom64K) fail(value_ + " is larger than 64 KB");
    return bytes;
  }

  // A count of answers; without a value, every answer.
  int count_or_every() const {
    return has_value_ ? number(0, INT_MAX - 1) : ChipOptions::kEveryAnswer;
  }

  bool has_value() const { return has_value_; }

  // "N:REST": N (from `low`), and REST as the value of an argument of its own.
  int indexed(int low, FaultArg* rest) const {
    const size_t colon = value_.find(':');
    if (colon == std::string::npos) fail("needs N:VALUE");
    *rest = FaultArg(name_, true, value_.substr(colon + 1));
    return FaultArg(name_, true, value_.substr(0, colon)).number(low, INT_MAX - 1);
  }

  // "N:REST" as an answer fault of this kind: REST is a hex mask (flip),
  // hex bytes (inject) or milliseconds (delay).
  ChipOptions::AnswerFault answer_fault(ChipOptions::AnswerFault::Kind kind) const {
    using F = ChipOptions::AnswerFault;
    if (kind == F::drop || kind == F::dup) return {kind, number(1, INT_MAX - 1)};
    FaultArg rest(name_, false, "");
    F fault{kind, indexed(kind == F::inject ? 0 : 1, &rest)};
    if (kind == F::flip) fault.value = rest.byte();
    if (kind == F::inject) fault.bytes = rest.bytes();
    if (kind == F::delay) fault.value = rest.number(0, 600000);
    return fault;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("chip fault \"" + name_ + "\": " + why);
  }

  std::string name_;
  bool has_value_;
  std::string value_;
};

void apply_rc_clock(ChipOptions& o, double mhz) {
  const RomTimes t = rom_times(mhz);
  o.rc_mhz = mhz;
  o.rc_clock_given = true;
  o.sum_ms = t.sum_ms;
  o.program_ms = t.program_ms;
  o.verify_ms = t.verify_ms;
}

struct Fault {
  const char* name;
  const char* usage;
  const char* help;
  void (*apply)(ChipOptions&, const FaultArg&);
};

using O = ChipOptions;
using A = FaultArg;

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"rts-reset", "rts-reset", "the board resets the chip through RTS instead of DTR",
       [](O& o, const A& a) { a.flag(); o.reset_line = O::ResetLine::rts; }},
      {"manual-reset", "manual-reset", "no reset circuit: the ROM listens from the start (reset by hand)",
       [](O& o, const A& a) { a.flag(); o.reset_line = O::ResetLine::manual; }},
      {"hand-reset", "hand-reset=MS",
       "no reset circuit: the user's press ends MS ms after the port is opened; the ROM then listens for its window",
       [](O& o, const A& a) {
         o.reset_line = O::ResetLine::manual;
         o.hand_reset_ms = a.number(0, 600000);
       }},
      {"hand-reset-after-try", "hand-reset-after-try=N:MS",
       "no reset circuit: the press ends MS ms after the host's N-th handshake try began (paced line)",
       [](O& o, const A& a) {
         o.reset_line = O::ResetLine::manual;
         std::tie(o.hand_reset_try, o.hand_reset_after_ms) = a.number_pair(1, 1000, 0, 600000);
       }},
      {"gpio-reset", "gpio-reset=[CHIP:]LINE",
       "RESn is wired to a GPIO line (of CHIP, gpiochip4 or /dev/gpiochip4; gpiochip0 unless given): low resets, "
       "a free line is pulled high",
       [](O& o, const A& a) {
         a.gpio_line(o);
         o.reset_line = O::ResetLine::gpio;
       }},
      {"gpio-inverted", "gpio-inverted", "the GPIO line resets through a transistor: high resets, free is low",
       [](O& o, const A& a) { a.flag(); o.gpio_inverted = true; }},
      {"no-chip", "no-chip", "nothing on the line answers",
       [](O& o, const A& a) { a.flag(); o.no_chip = true; }},
      {"silent", "silent", "the chip decodes everything but never transmits",
       [](O& o, const A& a) { a.flag(); o.silent = true; }},
      {"version", "version=N", "chip version (default 1)",
       [](O& o, const A& a) { o.version = a.number(0, 255); }},
      {"signature-wrong", "signature-wrong=I", "answer byte I is another valid answer byte",
       [](O& o, const A& a) { o.signature_wrong = a.number(0, kAnswerBytes - 1); }},
      {"signature-frame", "signature-frame=I", "answer byte I is 00 (broken frame)",
       [](O& o, const A& a) { o.signature_frame = a.number(0, kAnswerBytes - 1); }},
      {"answer-pieces", "answer-pieces=K", "the answer goes out in K chunks, 3 ms apart",
       [](O& o, const A& a) { o.answer_pieces = a.number(1, kAnswerBytes); }},
      {"answer-short", "answer-short=N", "only the first N answer bytes are sent",
       [](O& o, const A& a) { o.answer_short = a.number(0, kAnswerBytes); }},
      {"bad-version-reply", "bad-version-reply=XX", "the first version byte is XX",
       [](O& o, const A& a) { o.bad_version_reply = a.byte(); }},
      {"version-short", "version-short=N", "only the first N version bytes are sent",
       [](O& o, const A& a) { o.version_short = a.number(0, kVersionBytes); }},
      {"noise-at-reset", "noise-at-reset=XX", "byte XX is sent when the reset pulse ends",
       [](O& o, const A& a) { o.noise_at_reset = a.byte(); }},
      {"checksum-reply", "checksum-reply=XX|silent", "reply after the load",
       [](O& o, const A& a) { o.checksum_reply = a.reply(); }},
      {"program-reply", "program-reply=XX|silent", "reply after EEPROM programming",
       [](O& o, const A& a) { o.program_reply = a.reply(); }},
      {"verify-reply", "verify-reply=XX|silent", "reply after the EEPROM verify",
       [](O& o, const A& a) { o.verify_reply = a.reply(); }},
      {"rc-clock", "rc-clock=MHZ",
       "the board's RC clock, 8 to 20 MHz (default 12): the cogs' on RCFAST, the ROM's times, loops and window at it",
       [](O& o, const A& a) { apply_rc_clock(o, a.decimal(8, 20)); }},
      {"sum-ms", "sum-ms=N", "RAM sum time after the last long (default 0)",
       [](O& o, const A& a) { o.sum_ms = a.number(0, 600000); }},
      {"misread-long", "misread-long=N", "the ROM reads image long N (from 0) with its bit 0 flipped",
       [](O& o, const A& a) { o.misread_long = a.number(0, kMaxLongs - 1); }},
      {"program-ms", "program-ms=N", "EEPROM programming time (default 100)",
       [](O& o, const A& a) { o.program_ms = a.number(0, 600000); }},
      {"verify-ms", "verify-ms=N", "EEPROM verify time (default 50)",
       [](O& o, const A& a) { o.verify_ms = a.number(0, 600000); }},
      {"loader-running", "loader-running", "the page loader runs from the start",
       [](O& o, const A& a) { a.flag(); o.loader_running = true; }},
      {"no-loader", "no-loader", "a good load does not start the page loader",
       [](O& o, const A& a) { a.flag(); o.no_loader = true; }},
      {"cpu", "cpu=N", "cpu number of the page loader (default 1)",
       [](O& o, const A& a) { o.cpu = a.number(1, 255); }},
      {"also-cpu", "also-cpu=N", "the page loader serves cpu N as well (repeat for more)",
       [](O& o, const A& a) { o.also_cpus.push_back(a.number(1, 255)); }},
      {"loader-silent", "loader-silent", "the page loader never answers",
       [](O& o, const A& a) { a.flag(); o.loader_silent = true; }},
      {"lrc-wrong", "lrc-wrong[=K]", "the first K page answers carry LRC^1 (all without K)",
       [](O& o, const A& a) { o.lrc_wrong = a.count_or_every(); }},
      {"lrc-ff", "lrc-ff[=K]", "the first K page answers carry LRC FF",
       [](O& o, const A& a) { o.lrc_ff = a.count_or_every(); }},
      {"sync-for-lrc", "sync-for-lrc[=K]", "the first K page answers are FF cpu FF cpu",
       [](O& o, const A& a) { o.sync_for_lrc = a.count_or_every(); }},
      {"stray-before-sync", "stray-before-sync[=K]", "the first K page answers begin with 55",
       [](O& o, const A& a) { o.stray_before_sync = a.count_or_every(); }},
      {"prints", "prints=HEX", "the image is a program that prints these bytes when it runs",
       [](O& o, const A& a) { o.program_output = a.bytes(); }},
      {"exits", "exits=N", "the program then sends the exit sequence FF 00 N",
       [](O& o, const A& a) { o.program_exit = a.number(0, 255); }},
      {"echo", "echo", "the program sends back every byte it receives",
       [](O& o, const A& a) { a.flag(); o.program_echo = true; }},
      {"program-baud", "program-baud=N", "the program prints only once the line runs at N bit/s",
       [](O& o, const A& a) { o.program_baud = a.number(1, 4000000); }},
      {"program-after-files", "program-after-files=N",
       "the page loader starts the program after N files (default: the image is the program)",
       [](O& o, const A& a) { o.program_after_files = a.number(1, 1000); }},
      {"exit-gap-ms", "exit-gap-ms=N", "the bytes of the exit sequence go N ms apart (a slow printer)",
       [](O& o, const A& a) { o.exit_gap_ms = a.number(0, 60000); }},
      {"unplug-after-output", "unplug-after-output[=MS]",
       "the adapter is pulled MS ms (default 100) after the program's output",
       [](O& o, const A& a) {
         o.unplug_after_output = true;
         if (a.has_value()) o.unplug_ms = a.number(0, 60000);
       }},
      {"answers-from-reset", "answers-from-reset=N",
       "the chip answers only from its N-th reset on: before, nothing listens (a board powered late)",
       [](O& o, const A& a) { o.answers_from_reset = a.number(1, 1000); }},
      {"unplug-at-byte", "unplug-at-byte=N",
       "the adapter is pulled once N bytes from the host have reached the chip (mid-load)",
       [](O& o, const A& a) { o.unplug_at_byte = a.number(1, 100000000); }},
      {"late-right-lrc", "late-right-lrc[=K]", "the first K page answers are followed, 1 ms later, by a right one",
       [](O& o, const A& a) { o.late_right_lrc = a.count_or_every(); }},
      {"crystal-off", "crystal-off=P", "the board's crystal is P percent faster than the image claims",
       [](O& o, const A& a) { o.crystal_off_percent = a.number(0, 100); }},
      {"crystal-slow", "crystal-slow=P", "the board's crystal is P percent slower than the image claims",
       [](O& o, const A& a) { o.crystal_off_percent = -a.number(0, 90); }},
      {"no-crystal", "no-crystal",
       "the board has no crystal: a launcher whose clock mode needs one leaves the chip without a clock",
       [](O& o, const A& a) {
         a.flag();
         o.no_crystal = true;
       }},
      {"corrupt-byte", "corrupt-byte=N", "on the emulated cogs, host byte N after the launch arrives with bit 3 flipped",
       [](O& o, const A& a) { o.corrupt_byte = a.number(0, INT_MAX - 1); }},
      {"drop-byte", "drop-byte=N", "on the emulated cogs, host byte N after the launch never arrives",
       [](O& o, const A& a) { o.drop_byte = a.number(0, INT_MAX - 1); }},
      {"cut-line", "cut-line=N", "on the emulated cogs, host byte N after each launch and all after it never arrive",
       [](O& o, const A& a) { o.cut_line = a.number(0, INT_MAX - 1); }},
      {"double-packet", "double-packet=N", "on the emulated cogs, the N-th packet (burst of bytes) after the launch arrives twice",
       [](O& o, const A& a) { o.double_packet = a.number(0, INT_MAX - 1); }},
      {"eeprom-nak-ms", "eeprom-nak-ms=N",
       "every EEPROM write cycle lasts N ms longer than its 5 ms (the ROM's programming 512 times N ms longer)",
       [](O& o, const A& a) { o.eeprom_nak_ms = a.number(0, 100000); }},
      {"eeprom", "eeprom=FILE", "the EEPROM before the run: FILE from $0000, erased ($FF) after it",
       [](O& o, const A& a) {
         o.eeprom_start = a.file_bytes();
         o.eeprom_seeded = true;
       }},
      {"eeprom-size", "eeprom-size=32K|64K",
       "the EEPROM's part: a 24LC256 (32K, the default; $8000 and up wrap onto $0000) or a 24LC512",
       [](O& o, const A& a) { o.eeprom_size = a.eeprom_size(); }},
      {"eeprom-dump", "eeprom-dump=FILE", "the whole EEPROM goes into FILE after the run",
       [](O& o, const A& a) { o.eeprom_dump = a.path(); }},
      {"refuse-launchers", "refuse-launchers",
       "the ROM answers the load of every launcher (the fast loader's) with a bad checksum",
       [](O& o, const A& a) { a.flag(); o.refuse_launchers = true; }},
      {"answer-flip", "answer-flip=N:MASK",
       "the N-th byte the emulated cogs send (from 1) arrives xor MASK (hex); repeat for more",
       [](O& o, const A& a) { o.answer_faults.push_back(a.answer_fault(O::AnswerFault::flip)); }},
      {"answer-drop", "answer-drop=N", "the N-th byte the emulated cogs send never arrives",
       [](O& o, const A& a) { o.answer_faults.push_back(a.answer_fault(O::AnswerFault::drop)); }},
      {"answer-dup", "answer-dup=N", "the N-th byte the emulated cogs send arrives twice",
       [](O& o, const A& a) { o.answer_faults.push_back(a.answer_fault(O::AnswerFault::dup)); }},
      {"answer-inject", "answer-inject=N:HEX",
       "these bytes arrive right after the emulated cogs' byte N (0: before the first)",
       [](O& o, const A& a) { o.answer_faults.push_back(a.answer_fault(O::AnswerFault::inject)); }},
      {"answer-delay", "answer-delay=N:MS",
       "the emulated cogs' byte N and all after it arrive MS ms late",
       [](O& o, const A& a) { o.answer_faults.push_back(a.answer_fault(O::AnswerFault::delay)); }},
  };
  return table;
}

}  // namespace

ChipOptions chip_options(const std::vector<std::string>& names) {
  ChipOptions options;
  for (const std::string& text : names) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    const FaultArg arg(name, eq != std::string::npos,
                       eq == std::string::npos ? "" : text.substr(eq + 1));
    const auto& table = faults();
    auto fault = std::find_if(table.begin(), table.end(),
                              [&](const Fault& f) { return name == f.name; });
    if (fault == table.end()) throw std::invalid_argument("unknown chip fault \"" + text + "\"");
    fault->apply(options, arg);
  }
  if (options.eeprom_start.size() > options.eeprom_size)
    throw std::invalid_argument("chip fault \"eeprom\": the file has " + std::to_string(options.eeprom_start.size()) +
                                " bytes, more than the part's " + std::to_string(options.eeprom_size));
  return options;
}

RomTimes rom_times(double mhz) {
  if (mhz == kRc8MHz.mhz) return kRc8MHz;
  if (mhz == kRc12MHz.mhz) return kRc12MHz;
  // Where 1/mhz lies from 1/8 (0) to 1/12 (1).
  const double at = (1.0 / mhz - 1.0 / kRc8MHz.mhz) / (1.0 / kRc12MHz.mhz - 1.0 / kRc8MHz.mhz);
  auto time = [at](int at8, int at12) { return static_cast<int>(std::lround(at8 + (at12 - at8) * at)); };
  return {mhz, time(kRc8MHz.sum_ms, kRc12MHz.sum_ms), time(kRc8MHz.program_ms, kRc12MHz.program_ms),
          time(kRc8MHz.verify_ms, kRc12MHz.verify_ms)};
}

const std::vector<FaultHelp>& fault_help() {
  static const std::vector<FaultHelp> help = [] {
    std::vector<FaultHelp> lines;
    for (const Fault& f : faults()) lines.push_back({f.usage, f.help});
    return lines;
  }();
  return help;
}

std::vector<int> boot_sequence(int count) {
  std::vector<int> bits;
  unsigned reg = 0x50;
  for (int i = 0; i < count; ++i) {
    bits.push_back(reg & 1);
    const unsigned feedback = ((reg >> 7) ^ (reg >> 5) ^ (reg >> 4) ^ (reg >> 1)) & 1;
    reg = ((reg << 1) | feedback) & 0xFF;
  }
  return bits;
}

// ---- record ---------------------------------------------------------------

std::vector<uint8_t> ChipRecord::file() const { return file(-1); }

std::vector<uint8_t> ChipRecord::file(int index) const {
  std::map<uint32_t, const std::vector<uint8_t>*> stored;  // last frame wins
  for (const PageFrame& page : pages)
    if (page.cpu == own_cpu && (index < 0 || page.file_index == index))
      stored[page.offset] = &page.data;
  std::vector<uint8_t> bytes;
  if (stored.empty()) return bytes;
  bytes.resize(stored.rbegin()->first + kPageBytes, 0);
  for (const auto& [offset, data] : stored) std::copy(data->begin(), data->end(), bytes.begin() + offset);
  return bytes;
}

size_t ChipRecord::host_bytes_after(int64_t t_ns) const {
  int64_t until = INT64_MAX;
  for (const Reset& reset : resets)
    if (reset.asserted_ns > t_ns) until = std::min(until, reset.asserted_ns);
  return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const RxByte& b) {
    return b.t_ns > t_ns && b.t_ns < until;
  }));
}

std::vector<uint8_t> rom_path_ram(const std::vector<uint8_t>& file) {
  return rom_ram(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(file.size() / 4 * 4)));
}

namespace {

// "as the ROM path ..." when the bytes are the same, else where they differ first.
std::string compared(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& reference, const char* same) {
  const size_t n = std::min(seen.size(), reference.size());
  size_t at = static_cast<size_t>(std::mismatch(seen.begin(), seen.begin() + static_cast<long>(n), reference.begin()).first -
                                  seen.begin());
  if (at == n && seen.size() == reference.size()) return same;
  char text[32];
  snprintf(text, sizeof text, "differs at $%04X", static_cast<unsigned>(at));
  return text;
}

}  // namespace

std::vector<std::string> outcome_lines(const ChipRecord& chip, const std::vector<uint8_t>& file, bool eeprom) {
  std::vector<std::string> lines;
  const std::vector<uint8_t> reference = rom_path_ram(file);
  for (const ChipRecord::ProgramStart& start : chip.cog_starts) {
    lines.push_back("program started: RAM " + compared(start.ram, reference, "as the ROM path leaves it"));
    lines.push_back("after start: " + std::to_string(chip.host_bytes_after(start.t_ns)) + " bytes from host");
  }
  if (eeprom) {
    const std::vector<uint8_t> erased(kChipRam, 0xFF);
    lines.push_back("EEPROM: " + compared(chip.eeprom.empty() ? erased : chip.eeprom, reference, "as the ROM path writes it"));
  }
  return lines;
}

// ---- line -----------------------------------------------------------------

Propeller::Propeller(ChipOptions options)
    : options_(options), sequence_(boot_sequence(2 * kHandshakeBits)) {
  eeprom_ = options_.eeprom_start;
  eeprom_.resize(options_.eeprom_size, 0xFF);
  record_.eeprom_size = options_.eeprom_size;
  record_.eeprom_seeded = options_.eeprom_seeded;
  keep_eeprom();
  record_.own_cpu = options_.cpu;
  record_.cpus.push_back(options_.cpu);
  for (int cpu : options_.also_cpus)
    if (!serves_listed(record_.cpus, cpu)) record_.cpus.push_back(cpu);
  if (options_.no_chip) return;
  const bool press_awaited = options_.hand_reset_ms != ChipOptions::kNone || options_.hand_reset_try != ChipOptions::kNone;
  if (options_.loader_running) start_loader(0, false);
  else if (options_.reset_line == ChipOptions::ResetLine::manual && !press_awaited)
    start_rom(0);
}

void Propeller::opened(int64_t t_ns) {
  if (options_.hand_reset_ms == ChipOptions::kNone || !record_.resets.empty() || hand_reset_ns_ != INT64_MAX)
    return;
  hand_reset_ns_ = t_ns + options_.hand_reset_ms * kMs;
}

// The press has ended: the ROM starts and waits for the host's first pulse,
// but only for its window; then it boots the EEPROM and ignores the line.
void Propeller::hand_reset_due(int64_t t_ns) {
  if (t_ns < hand_reset_ns_) return;
  const int64_t at_ns = hand_reset_ns_;
  hand_reset_ns_ = INT64_MAX;
  record_.resets.push_back({at_ns, at_ns});
  start_rom(at_ns);
  window_end_ns_ = at_ns + clocks_ns(kRomWindowClocks, 20);
}

// The host's tries while it waits for a press; the N-th one sets the
// press's moment from the start of its first frame.
void Propeller::count_try(int64_t t_ns) {
  if (options_.hand_reset_try == ChipOptions::kNone || !record_.resets.empty() || hand_reset_ns_ != INT64_MAX)
    return;
  if (last_rx_ns_ != kNever && t_ns - last_rx_ns_ < kTryQuietNs) return;
  if (++tries_seen_ != options_.hand_reset_try) return;
  hand_reset_ns_ = t_ns - slots_ns(kFrameSlots + stop_bits_ - 1) + options_.hand_reset_after_ms * kMs;
}

void Propeller::dtr(bool asserted, int64_t t_ns) {
  record_.dtr_edges.push_back({asserted, t_ns});
  if (options_.reset_line == ChipOptions::ResetLine::dtr) reset_line(asserted, t_ns);
}

void Propeller::rts(bool asserted, int64_t t_ns) {
  record_.rts_edges.push_back({asserted, t_ns});
  if (options_.reset_line == ChipOptions::ResetLine::rts) reset_line(asserted, t_ns);
}

// A line that nobody drives is held at the idle level by the board's
// resistor: the chip runs.
void Propeller::gpio(int level, int64_t t_ns) {
  record_.gpio_levels.push_back({level, t_ns});
  if (options_.reset_line != ChipOptions::ResetLine::gpio) return;
  const int resets_at = options_.gpio_inverted ? 1 : 0;
  reset_line(level == resets_at, t_ns);
}

// The board's reset line: held asserted, the chip is in reset; released,
// the ROM starts listening.
void Propeller::reset_line(bool asserted, int64_t t_ns) {
  if (options_.no_chip || asserted == reset_asserted_) return;
  reset_asserted_ = asserted;
  if (asserted) {
    end_cogs();
    state_ = State::InReset;  // stops the loader too
    counting_polls_ = false;
    record_.resets.push_back({t_ns, -1});
  } else {
    if (!record_.resets.empty()) record_.resets.back().listen_ns = t_ns;
    if (static_cast<int>(record_.resets.size()) < options_.answers_from_reset)
      state_ = State::Quiet;
    else
      start_rom(t_ns);
  }
}

void Propeller::stop_bits(int count, int64_t t_ns) {
  stop_bits_ = count == 2 ? 2 : 1;
  if (board_) board_->line(line_baud_, stop_bits_, t_ns);
}

void Propeller::speed(int baud, int64_t t_ns) {
  record_.speeds.push_back(baud);
  line_baud_ = baud;
  if (board_) board_->line(baud, stop_bits_, t_ns);
  if (output_due_ && baud == options_.program_baud) program_prints(t_ns);
}

void Propeller::receive(const uint8_t* p, size_t n, int64_t t_ns) {
  if (n > 0) count_try(t_ns);
  hand_reset_due(t_ns);
  for (size_t i = 0; i < n; ++i) {
    if (t_ns >= unplug_ns_) return;  // the adapter is gone: nothing more reaches the chip
    record_.received.push_back({p[i], t_ns});
    if (static_cast<int64_t>(record_.received.size()) == options_.unplug_at_byte) unplug_ns_ = t_ns;
    if (!options_.no_chip) take_byte(p[i], t_ns);
    last_rx_ns_ = t_ns;
    last_rx_byte_ = p[i];
  }
}

std::vector<Chunk> Propeller::take_output() {
  std::vector<Chunk> out;
  out.swap(output_);
  return out;
}

const ChipRecord& Propeller::record() const { return record_; }

void Propeller::take_byte(uint8_t byte, int64_t t_ns) {
  if (counting_polls_) {
    ++record_.poll_bytes;
    if (byte == kPollStart) ++record_.poll_sequences;
  }
  switch (state_) {
    case State::Quiet:
    case State::InReset:
      return;  // nobody listens
    case State::Answer:
    case State::Version:
      clock_byte(byte, t_ns);
      return;
    case State::Loader:
      loader_byte(byte, t_ns);
      return;
    case State::Cogs:
      board_->host_byte(byte, t_ns);
      return;
    case State::Program:
      program_byte(byte, t_ns);
      return;
    case State::Calibrating:
    case State::Handshake:
    case State::Loading:
    case State::Replying:
      rom_byte(byte, t_ns);
      return;
  }
}

// Puts bytes on the line, never earlier than what went before. A silent
// chip sends nothing; the result says whether the bytes went out.
bool Propeller::transmit(const std::vector<uint8_t>& bytes, int64_t at_ns) {
  if (options_.silent || bytes.empty()) return false;
  if (last_tx_ns_ != kNever) at_ns = std::max(at_ns, last_tx_ns_);
  if (!output_.empty() && output_.back().at_ns == at_ns)
    output_.back().bytes.insert(output_.back().bytes.end(), bytes.begin(), bytes.end());
  else
    output_.push_back({at_ns, bytes});
  last_tx_ns_ = at_ns;
  return true;
}

// ---- ROM boot loader ------------------------------------------------------

// A reset pulse starts the host's boot afresh; after a reboot from the cogs
// the record keeps the boot before until the host's first pulse.
void Propeller::start_rom(int64_t t_ns, bool host_reset) {
  rom_record_stale_ = !host_reset;
  if (host_reset) clear_rom_record();
  state_ = State::Calibrating;
  window_end_ns_ = INT64_MAX;
  rom_start_ns_ = t_ns;
  calibration_seen_ = 0;
  bits_done_ = 0;
  clocks_done_ = 0;
  piece_.clear();
  pieces_sent_ = 0;
  long_value_ = 0;
  long_bits_ = 0;
  longs_done_ = 0;
  counting_polls_ = false;
  if (options_.noise_at_reset != ChipOptions::kNone)
    transmit({static_cast<uint8_t>(options_.noise_at_reset)}, t_ns);
}

void Propeller::clear_rom_record() {
  ChipRecord& r = record_;
  r.handshake_ok = false;
  r.handshake_fail_bit = -1;
  r.answer_sent.clear();
  r.version_sent.clear();
  r.command = -1;
  r.count = -1;
  r.image.clear();
  r.load_complete = false;
  r.checksum = -1;
  r.poll_sequences = 0;
  r.poll_bytes = 0;
  r.replies.clear();
  r.late_pulses = 0;
  r.misread_pulses = 0;
}

// The line time of `slots` bit-times; 0 while no speed is known, and then
// the pulses are taken as they are, without their timing.
int64_t Propeller::slots_ns(int64_t slots) const { return line_baud_ > 0 ? slots * 1000000000LL / line_baud_ : 0; }

// `clocks` of the ROM's RC oscillator; at `strictest_mhz` unless "rc-clock"
// set the clock.
int64_t Propeller::clocks_ns(int clocks, double strictest_mhz) const {
  const double mhz = options_.rc_clock_given ? options_.rc_mhz : strictest_mhz;
  return static_cast<int64_t>(clocks * 1000.0 / mhz);
}

// How long the ROM's loop needs, before the next pulse, after the last one.
int64_t Propeller::rom_busy_ns() const {
  if (state_ == State::Handshake || (state_ == State::Calibrating && calibration_seen_ > 0))
    return clocks_ns(kHandshakeLoopClocks, 8);
  if (state_ == State::Loading && long_bits_ == 0 && longs_done_ > 0) return clocks_ns(kLongStoreClocks, 8);
  return 0;
}

// The ROM reads its input as low pulses, each measured from the moment it
// looks at the line: a pulse that comes while its loop is still busy after
// the one before is measured short. A byte's pulses that come after the ROM
// moved on to byte-wise clocking (or left) are not for it. The bytes are
// taken as back to back on the line unless more than a frame came between
// their arrivals; a frame ends at its byte's arrival.
void Propeller::rom_byte(uint8_t byte, int64_t t_ns) {
  const int64_t frame_ns = slots_ns(kFrameSlots + stop_bits_ - 1);
  const int64_t frame_start = t_ns - frame_ns;
  int64_t high_ns = INT64_MAX;  // since the last pulse ended
  if (last_rx_ns_ != kNever)
    high_ns = slots_ns(trailing_high(last_rx_byte_, stop_bits_)) + std::max<int64_t>(0, t_ns - last_rx_ns_ - frame_ns);
  int free_slot = 0;
  for (const LowRun& run : low_runs(byte)) {
    if (state_ != State::Calibrating && state_ != State::Handshake && state_ != State::Loading &&
        state_ != State::Replying)
      return;
    if (run.slot > 0) high_ns = slots_ns(run.slot - free_slot);
    free_slot = run.slot + run.width;
    const int64_t start = frame_start + slots_ns(run.slot), end = frame_start + slots_ns(run.slot + run.width);
    if (frame_ns > 0 && start <= rom_start_ns_) {
      // The ROM's first look at the line found it low: it boots the EEPROM.
      if (end > rom_start_ns_ && state_ == State::Calibrating) eeprom_boot(rom_start_ns_);
      continue;
    }
    if ((state_ == State::Calibrating || state_ == State::Handshake) && end > window_end_ns_) {
      eeprom_boot(window_end_ns_);  // the handshake did not fit its window
      return;
    }
    double width = run.width;
    const int64_t late_ns = frame_ns > 0 ? rom_busy_ns() - high_ns : 0;
    if (late_ns > 0) {
      ++record_.late_pulses;
      width -= static_cast<double>(late_ns) / static_cast<double>(slots_ns(1));
      const bool calibrated = state_ != State::Calibrating;
      if (width <= 0 || (calibrated && pulse_bit(width) != pulse_bit(run.width))) ++record_.misread_pulses;
      if (width <= 0) continue;  // over before the ROM looked
    }
    rom_pulse(width, t_ns);
  }
}

void Propeller::rom_pulse(double width, int64_t t_ns) {
  switch (state_) {
    case State::Calibrating:
      calibrate(width);
      break;
    case State::Handshake:
      handshake_bit(pulse_bit(width), t_ns);
      break;
    case State::Loading:
      load_bit(pulse_bit(width), t_ns);
      break;
    case State::Replying:
      poll_pulse(t_ns);
      break;
    default:
      break;
  }
}

// Shorter than halfway between the calibration pulses is a 1.
int Propeller::pulse_bit(double width) const {
  return 2 * width < calibration_[0] + calibration_[1] ? 1 : 0;
}

// The host leads with a short and a long pulse (byte 0xCF).
void Propeller::calibrate(double width) {
  if (rom_record_stale_) {
    clear_rom_record();
    rom_record_stale_ = false;
  }
  calibration_[calibration_seen_++] = width;
  if (calibration_seen_ == 2) state_ = State::Handshake;
}

// A wrong bit means the host is no Propeller tool: the ROM goes quiet.
void Propeller::handshake_bit(int bit, int64_t t_ns) {
  if (bit != sequence_[bits_done_]) {
    record_.handshake_fail_bit = bits_done_;
    eeprom_boot(t_ns);
    return;
  }
  if (++bits_done_ == kHandshakeBits) {
    record_.handshake_ok = true;
    state_ = State::Answer;
    clocks_done_ = 0;
  }
}

// A clock byte (four short pulses, 0x6B) lets the chip send one byte.
// Anything else is ignored while the ROM is clocking out its bits.
void Propeller::clock_byte(uint8_t byte, int64_t t_ns) {
  const std::vector<int> pulses = low_pulses(byte);
  const bool clock = pulses.size() == 4 &&
                     std::all_of(pulses.begin(), pulses.end(), [&](int w) { return pulse_bit(w) == 1; });
  if (!clock) return;
  if (state_ == State::Answer) {
    send_answer_byte(clocks_done_, t_ns);
    if (++clocks_done_ == kAnswerBytes) {
      state_ = State::Version;
      clocks_done_ = 0;
    }
  } else {
    send_version_byte(clocks_done_, t_ns);
    if (++clocks_done_ == kVersionBytes) state_ = State::Loading;
  }
}

void Propeller::send_answer_byte(int index, int64_t t_ns) {
  uint8_t byte = answer_byte(sequence_[kHandshakeBits + 2 * index],
                             sequence_[kHandshakeBits + 2 * index + 1]);
  if (index == options_.signature_wrong) byte ^= 0x03;  // the other value of the first bit
  if (index == options_.signature_frame) byte = 0x00;
  if (index >= options_.answer_short) return;
  if (options_.answer_pieces == ChipOptions::kNone) {
    if (transmit({byte}, t_ns)) record_.answer_sent.push_back(byte);
    return;
  }

  const int pieces = std::clamp(options_.answer_pieces, 1, kAnswerBytes);
  const int last = std::min(options_.answer_short, kAnswerBytes) - 1;
  auto piece_of = [&](int i) { return i * pieces / kAnswerBytes; };
  piece_.push_back(byte);
  if (index != last && piece_of(index + 1) == piece_of(index)) return;

  const int64_t at_ns = pieces_sent_ == 0 ? t_ns : std::max(t_ns, last_piece_ns_ + kPieceGapNs);
  if (transmit(piece_, at_ns))
    record_.answer_sent.insert(record_.answer_sent.end(), piece_.begin(), piece_.end());
  piece_.clear();
  last_piece_ns_ = at_ns;
  ++pieces_sent_;
}

void Propeller::send_version_byte(int index, int64_t t_ns) {
  const int pair = (options_.version >> (2 * index)) & 3;
  uint8_t byte = answer_byte(pair & 1, pair >> 1);
  if (index == 0 && options_.bad_version_reply != ChipOptions::kNone)
    byte = static_cast<uint8_t>(options_.bad_version_reply);
  if (index >= options_.version_short) return;
  if (transmit({byte}, t_ns)) record_.version_sent.push_back(byte);
}

// One pulse, one bit; 32 bits a long, bit 0 first.
void Propeller::load_bit(int bit, int64_t t_ns) {
  long_value_ |= static_cast<uint32_t>(bit) << long_bits_;
  if (++long_bits_ < 32) return;
  const uint32_t value = long_value_;
  long_value_ = 0;
  long_bits_ = 0;
  load_long(value, t_ns);
}

// Command (1 RAM, 2 EEPROM, 3 EEPROM and run), count, then the image.
void Propeller::load_long(uint32_t value, int64_t t_ns) {
  ChipRecord& r = record_;
  const int index = longs_done_++;
  if (index == 0) {
    r.command = value;
    if (value < 1 || value > 3) state_ = State::Quiet;  // shutdown, or nothing it knows
  } else if (index == 1) {
    r.count = value;
    if (value > kMaxLongs)
      state_ = State::Quiet;
    else if (value == 0)
      finish_load(t_ns);
  } else {
    if (index - 2 == options_.misread_long) value ^= 1;
    for (int i = 0; i < 4; ++i) r.image.push_back(static_cast<uint8_t>(value >> (8 * i)));
    if (r.image.size() == 4 * static_cast<size_t>(r.count)) finish_load(t_ns);
  }
}

void Propeller::finish_load(int64_t t_ns) {
  record_.load_complete = true;
  record_.checksum = chip_checksum(record_.image);
  record_.ram = rom_ram(record_.image);
  state_ = State::Replying;
  step_ = Step::Checksum;
  ready_ns_ = t_ns + options_.sum_ms * kMs;  // the ROM adds up its RAM first
  counting_polls_ = true;
}

bool Propeller::eeprom_mode() const { return record_.command == 2 || record_.command == 3; }

// The first pulse after a reply is ready triggers it. Without an override a
// bad checksum is refused and the ROM stops; with one, the steps go on as if
// the load were good.
void Propeller::poll_pulse(int64_t t_ns) {
  if (t_ns < ready_ns_) return;
  switch (step_) {
    case Step::Checksum:
      if (options_.checksum_reply == ChipOptions::kReplyDefault &&
          (record_.checksum != 0 || (options_.refuse_launchers && is_launcher(record_.image)))) {
        send_reply(ChipOptions::kReplyDefault, kNak, t_ns);
        state_ = State::Quiet;
        return;
      }
      send_reply(options_.checksum_reply, kAck, t_ns);
      if (!eeprom_mode()) {
        run_image(t_ns);
        return;
      }
      step_ = Step::Program;
      // The ROM waits out each page's write cycle by acknowledge polling.
      ready_ns_ = t_ns + options_.program_ms * kMs +
                  static_cast<int64_t>(kEepromPages * options_.eeprom_nak_ms * static_cast<double>(kMs));
      return;
    case Step::Program:
      send_reply(options_.program_reply, kAck, t_ns);
      if (options_.program_reply == ChipOptions::kReplyDefault) {
        // The ROM writes its 32 KB of RAM from $0000: a 24LC512's upper half keeps its bytes.
        std::copy(record_.ram.begin(), record_.ram.end(), eeprom_.begin());
        keep_eeprom();
      }
      step_ = Step::Verify;
      ready_ns_ = t_ns + options_.verify_ms * kMs;
      return;
    case Step::Verify:
      send_reply(options_.verify_reply, kAck, t_ns);
      run_image(t_ns);
      return;
  }
}

void Propeller::send_reply(int override_byte, uint8_t default_byte, int64_t t_ns) {
  const int value = override_byte == ChipOptions::kReplyDefault ? default_byte : override_byte;
  if (value == ChipOptions::kReplySilent) return;
  const uint8_t byte = static_cast<uint8_t>(value);
  if (transmit({byte}, t_ns)) record_.replies.push_back({byte, t_ns});
}

// After the last reply: command 2 only programs the EEPROM and shuts down;
// otherwise the image runs, and it is the page loader unless "no-loader".
void Propeller::run_image(int64_t t_ns) {
  if (record_.command == 1 && is_launcher(record_.image) && line_baud_ > 0) {
    start_cogs(t_ns);
    return;
  }
  if (record_.command == 2)
    state_ = State::Quiet;
  else
    run_program(t_ns);
}

// The image runs: the user's program, or else the page loader.
void Propeller::run_program(int64_t t_ns) {
  if (options_.has_program() && options_.program_after_files == 0)
    start_program(t_ns);
  else if (options_.no_loader)
    state_ = State::Quiet;
  else
    start_loader(t_ns, true);
}

// ---- the emulated cogs ----------------------------------------------------

void Propeller::start_cogs(int64_t t_ns) {
  CogBoardFaults faults;
  faults.crystal_off_percent = options_.crystal_off_percent;
  faults.no_crystal = options_.no_crystal;
  faults.corrupt_byte = options_.corrupt_byte;
  faults.drop_byte = options_.drop_byte;
  faults.cut_from = options_.cut_line;
  faults.double_packet = options_.double_packet;
  faults.eeprom_nak_longer_ms = options_.eeprom_nak_ms;
  faults.rcfast_hz = options_.rc_mhz * 1e6;
  faults.eeprom_size = options_.eeprom_size;
  board_ = std::make_shared<CogBoard>(record_.image, t_ns, line_baud_, stop_bits_, eeprom_, faults);
  state_ = State::Cogs;
  ++record_.cog_runs;
}

int64_t Propeller::advance(int64_t until_ns) {
  if (awaits_first_pulse()) {
    if (until_ns < window_end_ns_) return window_end_ns_;
    eeprom_boot(window_end_ns_);
    return INT64_MAX;
  }
  if (state_ != State::Cogs || !board_) return INT64_MAX;
  for (const CogBoard::Sent& b : board_->run_until(until_ns)) pass_cog_byte(b.value, b.t_ns);
  record_.cog_hung = record_.cog_hung || board_->hung();
  if (board_->reset_requested()) {
    reboot(board_->reset_ns());
    return advance(until_ns);
  }
  if (board_->stopped()) {
    if (board_->never_clocked()) record_.cog_clock_missing = true;
    else record_.cog_clock_stopped = true;
    end_cogs();
    state_ = State::Quiet;
    return INT64_MAX;
  }
  if (board_->program_started()) {
    const int64_t start_ns = board_->program_start_ns();
    record_.ram = board_->program_ram();
    record_.cog_starts.push_back({start_ns, record_.ram});
    record_.cog_start_other_cogs = board_->chip().program_starts().front().other_cogs;
    record_.cog_start_locks = board_->chip().program_starts().front().locks;
    record_.cog_start_clock_mode = board_->chip().program_starts().front().clk;
    ++record_.cog_program_starts;
    end_cogs();
    state_ = State::Quiet;
    run_program(start_ns);
    return INT64_MAX;
  }
  return until_ns + kCogStepNs;
}

// A byte the emulated cogs sent (it has reached the host by t_ns), through
// the answer faults.
void Propeller::pass_cog_byte(uint8_t value, int64_t t_ns) {
  record_.cog_sent.push_back(value);
  const int index = static_cast<int>(record_.cog_sent.size());
  using F = ChipOptions::AnswerFault;
  int64_t at_ns = t_ns;
  std::vector<uint8_t> bytes;
  bool dropped = false, doubled = false;
  for (const F& f : options_.answer_faults) {
    if (f.kind == F::delay && index >= f.index) at_ns += f.value * kMs;
    if (f.kind == F::inject && f.index == 0 && index == 1) bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
    if (f.index != index) continue;
    if (f.kind == F::flip) value ^= static_cast<uint8_t>(f.value);
    dropped = dropped || f.kind == F::drop;
    doubled = doubled || f.kind == F::dup;
  }
  if (!dropped) bytes.insert(bytes.end(), doubled ? 2 : 1, value);
  for (const F& f : options_.answer_faults)
    if (f.kind == F::inject && f.index == index && index > 0) bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
  if (transmit(bytes, at_ns)) record_.last_cog_byte_ns = last_tx_ns_;
}

void Propeller::finish() {
  if (state_ == State::Cogs) {
    end_cogs();
    state_ = State::Quiet;
  }
  if (awaits_first_pulse()) eeprom_boot(window_end_ns_);
  std::vector<uint8_t> start = options_.eeprom_start;
  start.resize(eeprom_.size(), 0xFF);
  record_.eeprom_pages_changed.clear();
  for (uint32_t page = 0; page < eeprom_.size(); page += kEepromPage)
    if (!std::equal(eeprom_.begin() + page, eeprom_.begin() + page + kEepromPage, start.begin() + page))
      record_.eeprom_pages_changed.push_back(page);
  if (options_.eeprom_dump.empty()) return;
  std::ofstream dump(options_.eeprom_dump, std::ios::binary | std::ios::trunc);
  dump.write(reinterpret_cast<const char*>(eeprom_.data()), static_cast<std::streamsize>(eeprom_.size()));
  if (!dump.flush()) throw std::runtime_error("eeprom-dump: cannot write " + options_.eeprom_dump);
  record_.eeprom_dump = options_.eeprom_dump;
}

// The chip resets itself (CLKSET bit 7 does what a low RESn does): its cogs
// stop, and the ROM runs again from the start, on the line as it is. It
// listens for its window, then boots from the EEPROM.
void Propeller::reboot(int64_t t_ns) {
  end_cogs();
  record_.cog_reboots.push_back(t_ns);
  start_rom(t_ns, false);
  window_end_ns_ = t_ns + clocks_ns(kRomWindowClocks, 20);
}

// The ROM goes quiet after its EEPROM boot (of the first 32 KB): a
// launched image is not run.
void Propeller::eeprom_boot(int64_t t_ns) {
  record_.eeprom_boots.push_back({t_ns, eeprom_boot_launches(eeprom_)});
  state_ = State::Quiet;
}

void Propeller::keep_eeprom() {
  const auto half = eeprom_.begin() + std::min<size_t>(eeprom_.size(), kChipRam);
  record_.eeprom.assign(eeprom_.begin(), half);
  record_.eeprom_high.assign(half, eeprom_.end());
}

bool eeprom_boot_launches(const std::vector<uint8_t>& eeprom) {
  return eeprom.size() >= 8 && eeprom[6] == 0x10 && eeprom[7] == 0x00;
}

// The EEPROM goes back to the board's shared contents; the cogs stop.
void Propeller::end_cogs() {
  if (!board_) return;
  const Eeprom24lc256& device = board_->eeprom_device();
  record_.eeprom_write_cycles += device.stats().write_cycles;
  for (const Eeprom24lc256::Write& w : device.writes()) record_.eeprom_write_addresses.push_back(w.address);
  record_.eeprom_bytes_read += device.stats().bytes_read;
  for (const std::string& v : device.violations()) record_.eeprom_violations.push_back(v);
  for (const P1Chip::Fault& f : board_->chip().faults()) record_.cog_faults.push_back(f.what);
  eeprom_ = board_->eeprom();
  keep_eeprom();
  board_.reset();
}

// ---- second-stage page loader -----------------------------------------

void Propeller::start_loader(int64_t t_ns, bool after_first_stage) {
  state_ = State::Loader;
  record_.loader_starts.push_back(t_ns);
  parse_ = Parse::Hunt;
  escape_ = false;
  frame_.clear();
  raw_.clear();
  selected_cpu_ = 0;
  // For cpu 255 the sync is FF FF, which the ROM's leftover poll bytes
  // could fake; the host's real sync comes after its interfile delay.
  need_quiet_sync_ = after_first_stage && serves(0xFF);
}

bool Propeller::serves(int cpu) const { return serves_listed(record_.cpus, cpu); }

void Propeller::loader_byte(uint8_t byte, int64_t t_ns) {
  if (parse_ == Parse::Hunt)
    hunt_byte(byte, t_ns);
  else
    parse_frame_byte(byte, t_ns);
}

// Looking for FF <cpu>, for any cpu it serves. A dropped FF does not hide
// the byte after it, so a run of FFs ahead of the pair is harmless.
void Propeller::hunt_byte(uint8_t byte, int64_t t_ns) {
  if (escape_) {
    escape_ = false;
    if (serves(byte) && (byte != kEscape || !need_quiet_sync_ || escape_after_quiet_)) {
      take_sync(byte, t_ns);
      return;
    }
    drop_byte(kEscape);
  }
  if (byte == kEscape) {
    escape_ = true;
    escape_after_quiet_ = last_rx_ns_ == kNever || t_ns - last_rx_ns_ >= kLoaderQuietNs;
    return;
  }
  drop_byte(byte);
}

// Leftovers of the ROM's poll sequence are counted as polls, not garbage.
void Propeller::drop_byte(uint8_t byte) {
  if (!counting_polls_) record_.garbage.push_back(byte);
}

// The pair selects its cpu for the frames that follow, and starts a file.
void Propeller::take_sync(int cpu, int64_t t_ns) {
  record_.syncs.push_back(t_ns);
  selected_cpu_ = cpu;
  ChipRecord::LoadedFile file;
  file.cpu = cpu;
  file.sync_ns = t_ns;
  record_.files.push_back(std::move(file));
  if (counting_polls_) {
    record_.poll_bytes -= 2;  // the pair was counted, but it is no poll
    counting_polls_ = false;
  }
  need_quiet_sync_ = false;
  parse_ = Parse::Frame;
  escape_ = false;
  frame_.clear();
  raw_.clear();
}

// Inside a frame: FF 00 is a data FF, FF <cpu> a new sync (the frame starts
// over), FF and anything else garbage (hunt again from that byte).
void Propeller::parse_frame_byte(uint8_t byte, int64_t t_ns) {
  if (escape_) {
    escape_ = false;
    if (byte == 0x00) {
      raw_.push_back(byte);
      frame_data(kEscape, t_ns);
      return;
    }
    if (serves(byte)) {
      raw_.pop_back();  // that FF belongs to the sync
      drop_frame();
      take_sync(byte, t_ns);
      return;
    }
    drop_frame();
    hunt_byte(byte, t_ns);
    return;
  }
  raw_.push_back(byte);
  if (byte == kEscape)
    escape_ = true;
  else
    frame_data(byte, t_ns);
}

// The bytes of an unfinished frame, as they came, become garbage.
void Propeller::drop_frame() {
  record_.garbage.insert(record_.garbage.end(), raw_.begin(), raw_.end());
  frame_.clear();
  raw_.clear();
  parse_ = Parse::Hunt;
}

void Propeller::frame_data(uint8_t byte, int64_t t_ns) {
  frame_.push_back(byte);
  if (frame_.size() == kHeaderBytes)
    frame_header_done(t_ns);
  else if (frame_.size() == kHeaderBytes + kPageBytes)
    page_done(t_ns);
}

// Address long (offset, cpu) and length long: a page follows, or this is
// the end of the file, or the frame makes no sense.
void Propeller::frame_header_done(int64_t t_ns) {
  const uint32_t address = long_at(frame_, 0);
  const uint32_t length = long_at(frame_, 4);
  if ((address & 0xFFFFFF) == kEofOffset && length == 0) {
    const int cpu = static_cast<int>(address >> 24);
    record_.eof_frames.push_back({cpu, t_ns});
    if (cpu == selected_cpu_ && !record_.files.empty()) record_.files.back().ended = true;
    ++file_index_;
    frame_.clear();
    raw_.clear();
    parse_ = Parse::Hunt;  // the next file brings its own sync
    if (options_.has_program() && file_index_ == options_.program_after_files) start_program(t_ns);
    return;
  }
  if (length != kPageBytes) drop_frame();
}

// A whole page: kept, and answered when it is for the selected cpu. The
// next frame may follow at once, without a sync.
void Propeller::page_done(int64_t t_ns) {
  ChipRecord::PageFrame page;
  const uint32_t address = long_at(frame_, 0);
  page.offset = address & 0xFFFFFF;
  page.cpu = static_cast<int>(address >> 24);
  page.length = long_at(frame_, 4);
  page.data.assign(frame_.begin() + kHeaderBytes, frame_.end());
  page.lrc = lrc_of(page.data);
  page.file_index = file_index_;
  page.t_ns = t_ns;
  page.answered = page.cpu == selected_cpu_ && answer_page(page, t_ns);
  if (page.cpu == selected_cpu_) store_page(page);
  record_.pages.push_back(std::move(page));
  frame_.clear();
  raw_.clear();
}

// The page goes into the file of its sync pair; a resent page replaces the
// earlier one at its offset.
void Propeller::store_page(const ChipRecord::PageFrame& page) {
  if (record_.files.empty()) return;
  ChipRecord::LoadedFile& file = record_.files.back();
  ++file.frames;
  if (file.data.size() < page.offset + kPageBytes) file.data.resize(page.offset + kPageBytes, 0);
  std::copy(page.data.begin(), page.data.end(), file.data.begin() + page.offset);
}

// [stray] FF cpu <LRC, stuffed>, bent by the answer faults.
bool Propeller::answer_page(const ChipRecord::PageFrame& page, int64_t t_ns) {
  if (options_.loader_silent) return false;
  const int k = answers_sent_++;
  const uint8_t cpu = static_cast<uint8_t>(selected_cpu_);
  std::vector<uint8_t> answer;
  if (k < options_.stray_before_sync) answer.push_back(kStrayByte);
  answer.push_back(kEscape);
  answer.push_back(cpu);
  if (k < options_.sync_for_lrc) {
    answer.push_back(kEscape);
    answer.push_back(cpu);
  } else {
    uint8_t lrc = page.lrc;
    if (k < options_.lrc_wrong) lrc ^= 0x01;
    if (k < options_.lrc_ff) lrc = 0xFF;
    answer.push_back(lrc);
    if (lrc == kEscape) answer.push_back(0x00);
  }
  bool sent = transmit(answer, t_ns);
  if (sent && k < options_.late_right_lrc) {
    // A second answer to the same frame, as a confused loader might give.
    std::vector<uint8_t> late = {kEscape, cpu, page.lrc};
    if (page.lrc == kEscape) late.push_back(0x00);
    transmit(late, t_ns + kLateAnswerNs);
  }
  return sent;
}


// ---- the user's program ---------------------------------------------------

void Propeller::start_program(int64_t t_ns) {
  state_ = State::Program;
  record_.program_starts.push_back(t_ns);
  output_due_ = true;
  if (options_.program_baud == 0 || line_baud_ == options_.program_baud) program_prints(t_ns);
}

void Propeller::program_prints(int64_t t_ns) {
  output_due_ = false;
  std::vector<uint8_t> bytes = options_.program_output;
  if (transmit(bytes, t_ns))
    record_.program_output.insert(record_.program_output.end(), bytes.begin(), bytes.end());
  if (options_.program_exit != ChipOptions::kNone) {
    const uint8_t sequence[] = {kEscape, 0x00, static_cast<uint8_t>(options_.program_exit)};
    for (int i = 0; i < 3; ++i)
      if (transmit({sequence[i]}, t_ns + i * options_.exit_gap_ms * kMs)) record_.program_output.push_back(sequence[i]);
  }
  if (options_.unplug_after_output) unplug_ns_ = std::max(t_ns, last_tx_ns_) + options_.unplug_ms * kMs;
}

void Propeller::program_byte(uint8_t byte, int64_t t_ns) {
  record_.program_input.push_back(byte);
  if (options_.program_echo && transmit({byte}, t_ns)) record_.program_output.push_back(byte);
}

}  // namespace sim
