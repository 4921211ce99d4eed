// Writes the seed inputs of the fuzz targets, one small file each, into
// DIR/<target>/<name>: fuzz_seeds DIR. Each seed is a case the program
// meets on a real line, written out so that it can be read here.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fast_loader.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Target and name become the path DIR/target/name, so a pair used twice would put two seeds at one
// path. Neither may hold a slash, since main() makes just one directory level below DIR.
struct Seed {
  const char *target;
  const char *name;
  Bytes bytes;
};

// Joins the parts of an input in the order they are read. The left side is taken by value, so a
// chain grows a copy and leaves shared constants such as kNoReply as they are. A braced list can't
// stand beside +, which is why entries spell out Bytes{...} there.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An argument list as the options target takes it.
Bytes command_line(const std::vector<std::string> &args) {
  Bytes bytes;
  for (size_t i = 0; i < args.size(); ++i) {
    // A zero byte separates arguments and none follows the last: {"-p", "17"} becomes 2D 70 00 31
    // 37. An argument therefore can't hold a zero byte itself.
    if (i > 0) bytes.push_back(0);
    bytes.insert(bytes.end(), args[i].begin(), args[i].end());
  }
  return bytes;
}

// One send's reply for the page target: its header (length, and a timeout
// before it) and its bytes.
Bytes reply(const Bytes &bytes, bool slow = false) {
  // The size shares its byte with the flags, so a reply may hold at most 31 bytes: a size of 32
  // would set bit 5, the timeout. reply({0xFF, 0x03, 0x20}, true) gives 3 | 0x20 = 0x23 and then
  // the three bytes, which reply_from() turns into kTimeout, FF, 03, 20.
  return Bytes{static_cast<uint8_t>(bytes.size() | (slow ? 0x20 : 0))} + bytes;
}
// Length 0 and no flags: no events, but it still takes one send's place, so the reply after it
// belongs to the next send. Five in a row use up the kSends sends of a page, as in
// "never-answers".
const Bytes kNoReply = {0x00};
// Bit 6 with length 0: reply_from() gives a lone kReadError and no bytes.
const Bytes kReadFails = {0x40};

// The page target's start: page count - 1, cpu, each page's LRC.
Bytes pages(std::vector<uint8_t> lrcs, uint8_t cpu) {
  // The target reads the count as 1 + byte % 3, so only one to three LRCs come back as the same
  // number of pages, and it takes a cpu of 0 as 1. Braces make these two elements; parentheses
  // would mean a size and a fill value.
  Bytes bytes{static_cast<uint8_t>(lrcs.size() - 1), cpu};
  return bytes + lrcs;
}

// Version bytes: two bits each, lowest pair first, in the frame 1??0:11??.
Bytes version_bytes(int version) {
  Bytes bytes;
  // The reverse of version_bits() in rom_replies_fuzz.cpp. Four pairs cover the low eight bits of
  // the version; higher ones are dropped.
  for (int pair = 0; pair < 4; ++pair) {
    int bits = (version >> (2 * pair)) & 3;
    // Each bit fills two places of the byte, as version_bits() takes a half-set pair for a broken
    // frame. Version 1 gives 8F 8C 8C 8C; version 2 starts with 0x8C | 0x60, so EC 8C 8C 8C.
    bytes.push_back(static_cast<uint8_t>(0x8C | ((bits & 1) ? 0x03 : 0) | ((bits & 2) ? 0x60 : 0)));
  }
  return bytes;
}
// fuzz::reply_script() reads 0xFD as an escape and the next byte modulo 4 as the event, where 1 is
// kTimeout. The page target has no such escape: its replies mark a timeout in their header byte.
const Bytes kTimeout = {0xFD, 0x01};  // in a reply script: a read that gets nothing

// The order must match Mode in rom_replies_fuzz.cpp, which picks its check by the first byte
// modulo five. Seeds for kVersion leave out the handshake answer, because the target puts lfsrIn
// before the script itself.
enum RomMode : uint8_t { kHandshake, kVersion, kWindow, kRamLoad, kEepromLoad };

// The fast loader's answers; a result goes as its byte and the complement.
constexpr uint8_t kHello = fast_loader::kSym_HELLO;
// Taken from the loader's own symbols, so that the seeds follow a change of value there. This one
// and kRefused stand in the seeds as single bytes, with no complement.
constexpr uint8_t kTaken = fast_loader::kSym_TAKEN;
constexpr uint8_t kRefused = fast_loader::kSym_REFUSED;
constexpr uint8_t kStep = fast_loader::kSym_PROGRESS_2KB;
// The results need constexpr: kGood ^ 0xFF is an int, and a braced list of bytes accepts it only
// as a constant that fits in a byte.
constexpr uint8_t kGood = fast_loader::kSym_GOOD;
constexpr uint8_t kBadSum = fast_loader::kSym_BAD_SUM;
constexpr uint8_t kProgrammed = fast_loader::kSym_PROGRAMMED;
constexpr uint8_t kVerified = fast_loader::kSym_VERIFIED;
constexpr uint8_t kNotVerified = fast_loader::kSym_NOT_VERIFIED;

// A source text as the assembler's target takes it.
Bytes text(const char *source) { return Bytes(source, source + std::char_traits<char>::length(source)); }

Bytes with_checksum_broken(Bytes image) {
  // Flipping bit 0 moves this byte by one, up or down, so the sum of the image's bytes modulo 256
  // is sure to change. The image is a copy, which leaves the other seeds' binary intact, and must
  // have at least six bytes.
  image[5] ^= 0x01;
  return image;
}

// An entry's layout is that of its target. A change to how a target reads its input has to be
// carried over here, or a seed may reach another case than its name says.
std::vector<Seed> seeds() {
  // Must be at least 26 bytes long, since two image seeds take its first 12 and first 26 bytes; 26
  // is no multiple of four, which makes the "not-whole-longs" case.
  const Bytes empty = sim::make_empty_program();
  const Bytes binary = sim::make_binary(64, 7);
  // The first entry comes out as 00 01 5A 03 FF 01 5A: one page, cpu 1, LRC 0x5A, then a
  // three-byte reply with the sync pair and that LRC, which confirms the first send.
  return {
      {"page_replies", "confirmed-at-once", pages({0x5A}, 1) + reply({0xFF, 0x01, 0x5A})},
      {"page_replies", "lrc-ff-stuffed", pages({0xFF}, 1) + reply({0xFF, 0x01, 0xFF, 0x00})},
      {"page_replies", "late-right-reply-then-wrong",
       pages({0x5A}, 1) + reply({0xFF, 0x01, 0x5B, 0xFF, 0x01, 0x5A}) + reply({0xFF, 0x01, 0x5B}) +
           reply({0xFF, 0x01, 0x5A})},
      {"page_replies", "stray-byte-before-sync", pages({0x33}, 2) + reply({0x55, 0xFF, 0x02, 0x33})},
      {"page_replies", "three-pages-one-retry",
       pages({0x10, 0x20, 0x30}, 3) + reply({0xFF, 0x03, 0x10}) + kNoReply + reply({0xFF, 0x03, 0x20}, true) +
           reply({0xFF, 0x03, 0x30})},
      {"page_replies", "cpu-255-sync", pages({0x01}, 0xFF) + reply({0xFF, 0xFF, 0x01})},
      {"page_replies", "lrc-is-cpu", pages({0x01}, 1) + reply({0xFF, 0x01, 0xFF, 0x01})},
      {"page_replies", "read-fails", pages({0x44}, 1) + kReadFails},
      {"page_replies", "never-answers", pages({0x44, 0x45}, 1) + kNoReply + kNoReply + kNoReply + kNoReply + kNoReply},

      {"eeprom_answers", "read-done-untouched", {1, 0x00, 0x08, 0x21, 0x5A}},
      {"eeprom_answers", "write-failed-bit-flipped", {2, 0x40, 0x80, 0x00, 0x00, 0x0C, 0x05}},
      {"eeprom_answers", "read-byte-lost-and-doubled", {1, 0x00, 0x10, 0x09, 0x11, 0x01, 0x20, 0x02, 0x03}},
      {"eeprom_answers", "stray-byte-before", {3, 0x00, 0x00, 0x19, 0x33, 0xF3, 0x00}},
      {"fast_replies", "ram-load-good", {0, 0xF8, kHello, kTaken, kGood, kGood ^ 0xFF}},
      {"fast_replies", "eeprom-load-good",
       {1, 0xF8, kHello, kTaken, kGood, kGood ^ 0xFF, kStep, kStep, kProgrammed, kProgrammed ^ 0xFF, kVerified,
        kVerified ^ 0xFF}},
      {"fast_replies", "packet-refused-then-taken", {0, 0xF8, kHello, kRefused, kTaken, kGood, kGood ^ 0xFF}},
      {"fast_replies", "checksum-wrong", {0, 0xF8, kHello, kTaken, kBadSum, kBadSum ^ 0xFF}},
      {"fast_replies", "eeprom-not-verified",
       {1, 0xF8, kHello, kTaken, kGood, kGood ^ 0xFF, kProgrammed, kProgrammed ^ 0xFF, kNotVerified,
        kNotVerified ^ 0xFF}},
      {"fast_replies", "no-hello", {0, 0xF8}},
      {"rom_replies", "handshake-no-answer", {kHandshake}},
      {"rom_replies", "version-1", Bytes{kVersion} + version_bytes(1)},
      {"rom_replies", "version-2-in-packets", Bytes{kVersion, 0xFD, 0x02} + version_bytes(2)},
      {"rom_replies", "version-short", Bytes{kVersion} + Bytes{0x8F, 0x8C} + kTimeout},
      {"rom_replies", "version-broken-frame", Bytes{kVersion, 0x8F, 0x00, 0x8C, 0x8C}},
      {"rom_replies", "window-checksum-good", {kWindow, 0xF8}},
      {"rom_replies", "window-checksum-bad", {kWindow, 0xFF}},
      {"rom_replies", "window-silent", Bytes{kWindow} + kTimeout + Bytes{0xF8}},
      {"rom_replies", "ram-load-good", {kRamLoad, 0xF8}},
      {"rom_replies", "eeprom-load-good", {kEepromLoad, 0xF8, 0xF8, 0xF8}},
      {"rom_replies", "eeprom-not-programmed", {kEepromLoad, 0xF8, 0xFF}},
      {"rom_replies", "eeprom-verify-silent", Bytes{kEepromLoad, 0xF8, 0xF8} + kTimeout},

      {"image", "empty-program", Bytes{0} + empty},
      {"image", "binary-64", Bytes{0} + binary},
      {"image", "binary-64-to-eeprom", Bytes{2} + binary},
      {"image", "eeprom-file", Bytes{1} + binary},
      {"image", "checksum-wrong", Bytes{0} + with_checksum_broken(binary)},
      {"image", "shorter-than-header", Bytes{0} + Bytes(empty.begin(), empty.begin() + 12)},
      {"image", "not-whole-longs", Bytes{0} + Bytes(empty.begin(), empty.begin() + 26)},

      {"options", "one-file", command_line({"loader.binary"})},
      {"options", "port-and-speed", command_line({"-p", "17", "-b", "230400", "loader.binary", "prog.binary"})},
      {"options", "glued-values-and-path", command_line({"-p/dev/ttyUSB0", "-t50", "-n", "0", "a.binary"})},
      {"options", "cpus-among-files",
       command_line({"-p", "17", "loader.binary", "--cpu", "2", "a.bin", "--cpu=3", "b.bin", "c.bin"})},
      {"options", "reset-eeprom-verbose", command_line({"--reset=rts", "-e", "-v", "x.binary"})},
      {"options", "gpio-reset", command_line({"--reset=gpio:/dev/gpiochip4:17:inverted", "-v", "x.binary"})},
      {"options", "terminal-then-files", command_line({"--terminal=115200", "--exit-code", "-x", "--", "-f.binary"})},
      {"options", "every-letter",
       command_line({"-a", "3", "-s", "/dev/ttyACM0", "-r", "100", "-f", "2000", "-c", "4", "-d", "-z", "-w", "-T",
                     "a"})},
      {"options", "help", command_line({"-v", "--help"})},
      {"options", "long-names-and-prefixes",
       command_line({"--port", "ttyUSB0", "--baud=115200", "--read-t", "100", "--quiet", "--exit-after=500", "-T",
                     "x.binary"})},
      {"options", "identify", command_line({"--identify", "--search-from", "3"})},
      {"options", "missing-value", command_line({"a.binary", "-t"})},
      {"options", "unknown", command_line({"--frobnicate", "a.binary"})},
      {"options", "letters-together", command_line({"-vez", "-dd", "-qT", "-x", "a.binary", "b.bin"})},
      {"options", "letters-and-a-value", command_line({"-vb57600", "-e1", "a.binary"})},
      {"options", "long-name-with-one-dash", command_line({"-verbose", "-eeprom", "-version", "a.binary"})},
      {"options", "terminal-letter-with-speed", command_line({"-T9600", "-T=9600", "a.binary"})},
      {"options", "close-long-name", command_line({"--fats", "--exitcode", "a.binary"})},
      {"options", "eeprom-read-on-a-crystal",
       command_line({"--read-eeprom=b.eeprom", "--eeprom-size=64K", "--clock=80000000:xtal1+pll16x", "--fast=2000000"})},
      {"options", "eeprom-data-and-a-load",
       command_line({"-e", "--eeprom-data=t.bin@0x8000", "--eeprom-size", "64K", "--read", "100", "x.binary"})},
      {"options", "eeprom-verify-with-a-load", command_line({"--verify-eeprom", "x.binary", "-e", "x.binary"})},
      {"options", "exit-code-alone", command_line({"--exit-code", "--exit-after", "100", "a.binary"})},
      {"options", "identify-with-a-load", command_line({"--identify", "-e", "a.binary"})},
      {"options", "refused-then-version", command_line({"-b", "abc", "--version"})},
      {"options", "reset-in-capitals", command_line({"--reset=DTR", "--fast=", "a.binary"})},
      {"options", "boards", command_line({"--boards=17,/dev/ttyACM0,usb:X", "--retry=2", "--json", "--lo=l", "a.binary"})},

      {"p1asm", "blink",
       text("' toggles a pin\ncon\n  pin = 16\ndat\n        org 0\nentry   or dira, mask\n"
            "        mov time, cnt\n        add time, delay\n:loop   call #toggle\n        jmp #:loop\n"
            "toggle  waitcnt time, delay\n        xor outa, mask wc, wz\ntoggle_ret ret\n"
            "mask    long 1 << pin\ndelay   long 80_000_000 / 4\ntime    res 1\n        fit\n")},
      {"p1asm", "hub-and-conditions",
       text("{ block { nested } }\n  rdlong x, par wz\n  if_z_and_nc coginit x wr\n  if_never nop\n"
            "  cogid x nr\n  lockclr x\n  wrlong x, #$1FF\nx long $FFFF_FFFF, %1010, %%3[2]\n  byte 1, -1\n")},
      {"p1asm", "expressions",
       text("a = (1 << 4 + 1) * 3 // 2\nb = !a & $FF ^ -a / 7\nc = xtal1 + pll16x\n  mov a, #b\n"
            "  jmp #$ - 1\n")},
      {"p1asm", "strings",
       text("k = \"K\"\n  mov 0, #\"{\" ' a character\n  byte \"it's {x}\", 0\n  word \"ab\", \"c\"[2]\n  long \"z\"\n")},
      {"p1asm", "faults",
       text("  mvo 1, 2\nl l\nl nop\n  mov 1, #$200\n  call #k\nk = k\n  res q\nq long 0\n{{ open")},

      {"json", "device", text("/dev/serial/by-id/usb-FTDI_FT231X_USB_UART_DN01ABCD-if00-port0")},
      {"json", "message", text("Checksum failed after uploading ram memory program")},
      {"json", "utf8-and-controls", text("n\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \x1b[2J\x07 \xe2\x80\xa8 \\ \"q\"\n")},
      {"json", "invalid-utf8", text("a\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82\xf0\x9f\x98")},

      {"json_reader", "result",
       text("{\"event\": \"result\", \"device\": \"/dev/ttyUSB0\", \"ok\": false, \"error\": {\"class\": \"checksum\", "
            "\"text\": \"Checksum failed after uploading ram memory program\"}, \"seconds\": 0.54, \"path\": \"fast\", "
            "\"rate\": 2000000}")},
      {"json_reader", "progress",
       text("{\"event\": \"progress\", \"device\": \"/dev/ttyUSB3\", \"phase\": \"image\", \"done\": 4096, \"total\": 32768}")},
      {"json_reader", "escapes",
       text("{\"a\":\"\\u00e9\\ud83d\\ude00\\ud800\\n\\\"\\/\", \"b\": {\"c\": [1], \"d\": -1.5e-3, \"e\": null}}")},
  };
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Creates only the last part of DIR, so its parent must exist. The result is not looked at,
  // since the directory may be there from an earlier run.
  mkdir(dir.c_str(), 0755);
  for (const Seed &seed : seeds()) {
    const std::string target_dir = dir + "/" + seed.target;
    // Repeated for each seed: the first of a target makes the directory and the rest find it in
    // place.
    mkdir(target_dir.c_str(), 0755);
    sim::write_file(target_dir + "/" + seed.name, seed.bytes);
  }
  return 0;
}
