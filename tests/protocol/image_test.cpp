// The image file and the load stream: the file-name rule, the size, header
// and checksum checks with their messages, the stream of command, count and
// image longs, its -d dump, and the poll sequence with its limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "line.h"
#include "sim/image.h"

#include "image.h"
#include "rom.h"
#include "settings.h"
#include "start_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string kCorrupt = "Corrupt binary file detected, Aborting the load.\n";
const std::string kChecksum = "Binary file's checksum was wrong. Aborting load.\n";

std::string too_large(const std::string& name) {
  return "Error: " + name + " is larger than 32768 bytes - this is too large to load as the first file\n";
}

std::string not_multiple(const std::string& name, int length) {
  return "Error: " + name + " length (" + std::to_string(length) +
         ") is not a multiple of 4, - check it is a a Propeller binary\n";
}

std::string unable_to_open(const std::string& prepared) { return "Error: Unable to open file " + prepared + "\n"; }

void put_word(Bytes& image, size_t at, unsigned value) {
  image[at] = static_cast<uint8_t>(value);
  image[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Byte 5 chosen so that 0xEC plus all bytes is 0 modulo 256.
Bytes with_checksum(Bytes image) {
  if (image.size() < 6) return image;
  image[5] = 0;
  unsigned sum = 0xEC;
  for (uint8_t b : image) sum += b;
  image[5] = static_cast<uint8_t>(-sum);
  return image;
}

// An image of zeros with the given header words and a good checksum: the
// smallest fixture that passes or fails exactly one check.
Bytes image(size_t size, unsigned length_word, unsigned dbase_word) {
  Bytes out(size, 0);
  if (size >= 12) {
    put_word(out, 8, length_word);
    put_word(out, 10, dbase_word);
  }
  return with_checksum(out);
}

Bytes image(size_t size) { return image(size, static_cast<unsigned>(size), static_cast<unsigned>(size + 8)); }

Bytes with_byte_added(Bytes bytes, size_t at, int delta) {
  bytes[at] = static_cast<uint8_t>(bytes[at] + delta);
  return bytes;
}

Bytes with_word(Bytes bytes, size_t at, unsigned value) {
  put_word(bytes, at, value);
  return bytes;
}

Bytes with_size(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes appended(Bytes bytes, size_t count) {
  bytes.resize(bytes.size() + count, 0x5A);
  return bytes;
}

// The example of a complete encoding: zeros but byte 5 (0xCC) and the
// header words 0x0020 and 0x0028.
Bytes example_image() {
  Bytes out(32, 0);
  out[5] = 0xCC;
  put_word(out, 8, 0x20);
  put_word(out, 10, 0x28);
  return out;
}

// The full 32 KiB .eeprom file a compiler writes for a 64-byte program.
Bytes eeprom_file(bool with_markers = true) { return sim::make_eeprom(sim::make_binary(64, 7), with_markers); }

// The longs the chip reads from a stream, each pulse one bit, bit 0 first,
// and in `sizes` how many bytes each long took.
std::vector<uint32_t> chip_reads(const unsigned char* stream, int length, std::vector<int>* sizes = nullptr) {
  std::vector<uint32_t> longs;
  uint32_t value = 0;
  int bits = 0, bytes_of_long = 0;
  for (int i = 0; i < length; ++i) {
    ++bytes_of_long;
    for (int width : sim::low_pulses(stream[i])) {
      if (width == 1) value |= 1u << bits;
      if (++bits < 32) continue;
      longs.push_back(value);
      if (sizes) sizes->push_back(bytes_of_long);
      value = 0;
      bits = 0;
      bytes_of_long = 0;
    }
  }
  EXPECT_EQ(bits, 0) << "the stream ends inside a long";
  EXPECT_EQ(bytes_of_long, 0) << "bytes after the last long";
  return longs;
}

// The file's first `count` longs.
std::vector<uint32_t> longs_of(const Bytes& file, size_t count) {
  std::vector<uint32_t> longs;
  for (size_t i = 0; i + 3 < file.size() && longs.size() < count; i += 4)
    longs.push_back(file[i] | file[i + 1] << 8 | file[i + 2] << 16 | static_cast<uint32_t>(file[i + 3]) << 24);
  return longs;
}

// What the chip must receive for an image: command, count, every long.
std::vector<uint32_t> expected_longs(uint32_t command, const Bytes& file) {
  std::vector<uint32_t> longs = {command, static_cast<uint32_t>(file.size() / 4)};
  for (uint32_t value : longs_of(file, file.size() / 4)) longs.push_back(value);
  return longs;
}

// The 32 KiB that the ROM leaves in RAM after it received the file's first
// `count` longs: them, zeros, and its two stack markers below dbase.
Bytes ram_after(const Bytes& file, size_t count) {
  return sim::rom_ram(Bytes(file.begin(), file.begin() + static_cast<long>(4 * count)));
}

// A full EEPROM image goes as far as its last long that differs from what
// the ROM would leave anyway: the chip's RAM is that of the whole file, and
// one long fewer would not give it. The count of the longs read.
size_t expect_eeprom_stream(const std::vector<uint32_t>& read, uint32_t command, const Bytes& file) {
  EXPECT_GE(read.size(), 3u);
  if (read.size() < 3) return 0;
  const size_t count = read[1];
  EXPECT_EQ(read[0], command);
  EXPECT_EQ(count, read.size() - 2) << "as many longs as the count long says";
  EXPECT_LE(count, file.size() / 4);
  EXPECT_EQ(std::vector<uint32_t>(read.begin() + 2, read.end()), longs_of(file, count));
  EXPECT_TRUE(ram_after(file, count) == sim::rom_ram(file)) << "the RAM of the whole file";
  EXPECT_FALSE(ram_after(file, count - 1) == sim::rom_ram(file)) << "and no long more than it needs";
  return count;
}

// The image as LoadPropellerFile leaves it for EncodeBinary.
void into_buffer(const Bytes& file) { std::copy(file.begin(), file.end(), buffer); }

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir && readdir(dir)) ++count;
  if (dir) closedir(dir);
  return count;
}

std::string hex_line(const unsigned char* data, int count) {
  std::string out;
  char text[4];
  for (int i = 0; i < count; ++i) {
    snprintf(text, sizeof text, "%02X ", data[i]);
    out += text;
  }
  return out;
}

// Each test works in a fresh directory of its own, so names like "prog"
// are the names a user types.
class ImageTest : public testing::Test {
 protected:
  void SetUp() override {
    restore_start_settings();
    char pattern[] = "/tmp/kestrin-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  void clear_directory() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }

  static void write(const std::string& path, const Bytes& bytes) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    sim::write_file(path, bytes);
  }

  // LoadPropellerFile with its standard error.
  static int load(const std::string& name, std::string* err) {
    testing::internal::CaptureStderr();
    int length = LoadPropellerFile(name.c_str());
    *err = testing::internal::GetCapturedStderr();
    return length;
  }

  fs::path dir_, old_cwd_;
};

struct File {
  std::string path;
  Bytes bytes;
};

struct ImageCase {
  const char* what;
  std::string name;      // as passed on the command line
  std::string prepared;  // after the file-name rule
  std::vector<File> files;
  std::string error;     // empty: the image loads
};

std::vector<ImageCase> image_cases() {
  const Bytes good = image(32);
  const Bytes decoy = image(36, 0, 0);  // corrupt: opening it would show
  return {
      // sizes
      {"empty file", "empty", "empty.binary", {{"empty.binary", {}}}, kCorrupt},
      {"12 bytes, shorter than a header", "short", "short.binary", {{"short.binary", image(12)}}, kCorrupt},
      {"16 bytes, the header alone", "head", "head.binary", {{"head.binary", image(16)}}, ""},
      {"28 bytes", "short", "short.binary", {{"short.binary", image(28)}}, ""},
      {"a compiler's empty program", "empty", "empty.binary", {{"empty.binary", sim::make_empty_program()}}, ""},
      {"30 bytes", "odd", "odd.binary", {{"odd.binary", appended(image(28), 2)}}, not_multiple("odd", 30)},
      {"32 bytes", "prog", "prog.binary", {{"prog.binary", example_image()}}, ""},
      {"32768 bytes", "full", "full.binary", {{"full.binary", sim::make_binary(32768, 3)}}, ""},
      {"32769 bytes", "big", "big.binary", {{"big.binary", appended(sim::make_binary(32768), 1)}}, too_large("big")},
      {"40000 bytes", "big.bin", "big.bin", {{"big.bin", appended(sim::make_binary(32768), 7232)}},
       too_large("big.bin")},
      // header and checksum
      {"length word one short", "h", "h.binary", {{"h.binary", image(32, 31, 40)}}, kCorrupt},
      {"length word one long", "h", "h.binary", {{"h.binary", image(32, 33, 41)}}, kCorrupt},
      {"dbase = length + 7", "h", "h.binary", {{"h.binary", image(32, 32, 39)}}, kCorrupt},
      {"dbase = length + 8", "h", "h.binary", {{"h.binary", image(32, 32, 40)}}, ""},
      {"dbase far above", "h", "h.binary", {{"h.binary", image(64, 64, 0xFFFF)}}, ""},
      {"checksum one high", "c", "c.binary", {{"c.binary", with_byte_added(example_image(), 20, 1)}}, kChecksum},
      {"checksum one low", "c", "c.binary", {{"c.binary", with_byte_added(example_image(), 31, -1)}}, kChecksum},
      {"body byte changed", "c", "c.binary", {{"c.binary", with_byte_added(sim::make_binary(4096), 4000, 1)}},
       kChecksum},
      // the file-name rule
      {"name without extension", "prog", "prog.binary", {{"prog", decoy}, {"prog.binary", good}}, ""},
      {"name.bin", "prog.bin", "prog.bin", {{"prog.bin", good}, {"prog.bin.binary", decoy}}, ""},
      {"name.binary", "prog.binary", "prog.binary", {{"prog.binary", good}, {"prog.binary.binary", decoy}}, ""},
      {"name.eeprom", "prog.eeprom", "prog.eeprom", {{"prog.eeprom", good}, {"prog.eeprom.binary", decoy}}, ""},
      {"upper case extension", "prog.BIN", "prog.BIN.binary", {{"prog.BIN", decoy}, {"prog.BIN.binary", good}}, ""},
      {".bin in a directory", "dir.bin/prog", "dir.bin/prog", {{"dir.bin/prog", good}, {"dir.bin/prog.binary", decoy}},
       ""},
      // the rule's name missing, the name as given a file: that file
      {"rule's name missing", "text.txt", "text.txt", {{"text.txt", good}}, ""},
      {"rule's name missing, no extension", "prog", "prog", {{"prog", good}}, ""},
      {"both missing", "missing", "missing.binary", {{"other", good}}, unable_to_open("missing.binary")},
      {"given name a directory", "dir.d", "dir.d.binary", {{"dir.d/prog", good}}, unable_to_open("dir.d.binary")},
      {"missing .bin", "gone.bin", "gone.bin", {}, unable_to_open("gone.bin")},
      // full EEPROM images, accepted by their shape
      {"eeprom with markers", "e.eeprom", "e.eeprom", {{"e.eeprom", eeprom_file(true)}}, ""},
      {"eeprom without markers", "e.eeprom", "e.eeprom", {{"e.eeprom", eeprom_file(false)}}, ""},
      {"eeprom shape named .binary", "e", "e.binary", {{"e.binary", eeprom_file(true)}}, ""},
      {"eeprom sum one high", "e.eeprom", "e.eeprom", {{"e.eeprom", with_byte_added(eeprom_file(), 100, 1)}},
       kChecksum},
      {"eeprom sum one low, no markers", "e.eeprom", "e.eeprom",
       {{"e.eeprom", with_byte_added(eeprom_file(false), 30000, -1)}}, kChecksum},
      {"eeprom dbase beyond 32 KiB", "e.eeprom", "e.eeprom", {{"e.eeprom", with_word(eeprom_file(), 10, 32772)}},
       kCorrupt},
      {"eeprom dbase = length + 7", "e.eeprom", "e.eeprom", {{"e.eeprom", with_word(eeprom_file(), 10, 71)}},
       kCorrupt},
      {"eeprom length not a multiple of 4", "e.eeprom", "e.eeprom",
       {{"e.eeprom", with_word(with_word(eeprom_file(), 8, 66), 10, 74)}}, kCorrupt},
      {"eeprom shape one long short", "e.eeprom", "e.eeprom",
       {{"e.eeprom", with_size(eeprom_file(), 32764)}}, kCorrupt},
      // a 32768-byte .binary keeps the file's own checksum rule
      {"32768-byte binary summing like an eeprom", "b", "b.binary",
       {{"b.binary", with_byte_added(sim::make_binary(32768), 40, -0x14)}}, kChecksum},
  };
}

TEST_F(ImageTest, FileChecksAndMessages) {
  for (const ImageCase& c : image_cases()) {
    for (int level = 0; level < 2; ++level) {
      SCOPED_TRACE(testing::Message() << c.what << (level ? " (-v)" : ""));
      clear_directory();
      for (const File& f : c.files) write(f.path, f.bytes);
      restore_start_settings();
      verbose = level;
      for (unsigned char& b : encodedBuffer) b = 0xA5;
      int descriptors = open_descriptors();

      std::string err;
      int length = load(c.name, &err);

      std::string expected = (level ? "Loading Propeller binary " + c.prepared + "\n" : "") + c.error;
      EXPECT_EQ(err, expected);
      EXPECT_EQ(open_descriptors(), descriptors) << "the file is closed on every path";
      if (!c.error.empty()) {
        EXPECT_EQ(length, 0);
        if (c.error != kChecksum) {
          EXPECT_EQ(encodedBuffer[0], 0xA5) << "nothing encoded";
        }
        continue;
      }
      ASSERT_GT(length, 0);
      Bytes file;
      for (const File& f : c.files)
        if (f.path == c.prepared) file = f.bytes;
      const bool full_eeprom = file.size() == sim::kChipRam && sim::word_at(file, 8) < sim::kChipRam;
      if (full_eeprom)
        expect_eeprom_stream(chip_reads(encodedBuffer, length), 1, file);
      else
        EXPECT_EQ(chip_reads(encodedBuffer, length), expected_longs(1, file));
      EXPECT_EQ(pollLength, 314);
    }
  }
}

// A name whose prepared form does not fit the 1000-character name buffer is
// not opened, since its truncated form may name another file; the message
// gives the name as it was given, whole.
TEST_F(ImageTest, NameTooLongForTheBufferIsNotOpened) {
  std::string longest = std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                        std::string(200, 'd') + "/" + std::string(189, 'p');
  ASSERT_EQ(longest.size() + 7, 1000u);
  write(longest + ".binary", image(32));
  std::string err;
  EXPECT_GT(load(longest, &err), 0) << "exactly 1000 characters still fit";
  EXPECT_EQ(err, "");

  std::string longer = longest + "q";
  write(longer, image(32));
  write(longer + ".binar", image(32));  // what a cut ".binary" would leave
  EXPECT_EQ(load(longer, &err), 0);
  EXPECT_EQ(err, "Error: file name too long: " + longer + "\n");

  // Too long as it stands, with its extension: refused although it exists.
  std::string named = longest + "qq.binary";
  write(named, image(32));
  verbose = 1;
  EXPECT_EQ(load(named, &err), 0);
  EXPECT_EQ(err, "Error: file name too long: " + named + "\n") << "no loading line for a name never opened";
}

TEST_F(ImageTest, ExampleStreamForRamAndEeprom) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode ? "eeprom" : "ram");
    restore_start_settings();
    eeprom = mode;
    into_buffer(example_image());
    int length = EncodeBinary(32);
    ASSERT_EQ(length, 109);
    EXPECT_EQ(hex_line(encodedBuffer, 11),
              mode ? "25 92 92 92 92 92 92 92 92 92 FE " : "C9 92 92 92 92 92 92 92 92 92 F2 ");
    EXPECT_EQ(hex_line(encodedBuffer + 11, 11), "92 C9 92 92 92 92 92 92 92 92 F2 ");
    std::vector<int> sizes;
    EXPECT_EQ(chip_reads(encodedBuffer, length, &sizes), expected_longs(mode ? 3 : 1, example_image()));
    EXPECT_EQ(sizes, (std::vector<int>{11, 11, 11, 10, 11, 11, 11, 11, 11, 11}));
  }
}

// Called with a size that is not a multiple of 4, the encoder sends the
// whole longs only, as many as the count long says, and sums only those.
TEST_F(ImageTest, TrailingPartialLongIsNotSent) {
  Bytes file = example_image();
  file.push_back(0x11);
  file.push_back(0x22);
  into_buffer(file);
  ASSERT_EQ(EncodeBinary(34), 109);
  EXPECT_EQ(chip_reads(encodedBuffer, 109), expected_longs(1, example_image()));
}

// A full EEPROM image sends only the longs up to the last one that differs
// from what the ROM writes after them (zeros up to $7FFC, the two stack
// markers), and the stream is the sum of their encodings, whatever the
// host's byte order. A .eeprom with data near its end is sent that far.
TEST_F(ImageTest, FullEepromImageSendsOnlyWhatTheRomWouldNotLeave) {
  const struct {
    const char* what;
    Bytes file;
    size_t count;
  } cases[] = {
      {"with markers", eeprom_file(true), 16},
      {"without markers", eeprom_file(false), 16},
      {"its program's last long 0", sim::with_long(sim::with_long(eeprom_file(), 56, 0x01020304), 60, 0), 15},
      {"data at $7FF0", sim::with_long(eeprom_file(), 0x7FF0, 0x12345678), 0x7FF0 / 4 + 1},
      {"data in the last long", sim::with_long(eeprom_file(), 0x7FFC, 1), 8192},
      {"a marker's value elsewhere", sim::with_long(eeprom_file(), 0x4000, 0xFFF9FFFF), 0x4000 / 4 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restore_start_settings();
    eeprom = 1;
    into_buffer(c.file);
    int length = EncodeBinary(32768);
    ASSERT_GT(length, 0);
    std::vector<int> sizes;
    std::vector<uint32_t> longs = chip_reads(encodedBuffer, length, &sizes);
    EXPECT_EQ(expect_eeprom_stream(longs, 3, c.file), c.count);
    int sum = 0;
    for (int s : sizes) sum += s;
    EXPECT_EQ(sum, length);
  }
}

TEST_F(ImageTest, DiagnosticTraceAndDump) {
  diagnose = 1;
  into_buffer(example_image());
  testing::internal::CaptureStderr();
  int length = EncodeBinary(32);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(length, 109);

  // One trace of the encoder per long, each where its long is encoded.
  std::vector<std::string> traces;
  std::vector<int> sizes;
  std::vector<uint32_t> longs = chip_reads(encodedBuffer, length, &sizes);
  int at = 0;
  for (size_t i = 0; i < longs.size(); ++i) {
    char head[32], tail[32];
    snprintf(head, sizeof head, "%08X --encode--> ", longs[i]);
    snprintf(tail, sizeof tail, "%08X<--decode--\n", longs[i]);
    traces.push_back(head + hex_line(encodedBuffer + at, sizes[i]) + "punch=01\n" + tail);
    at += sizes[i];
  }
  std::string expected = "Encoding command for Ram load\n" + traces[0] + "File size=32 bytes =8 32bit words\n" +
                         traces[1] + "Encoding binary file\n";
  for (size_t i = 2; i < traces.size(); ++i) expected += traces[i];
  expected += "Encoded file length is 109 characters\n";
  for (int line = 0; line < 6; ++line) {
    std::string text = hex_line(encodedBuffer + 16 * line, 16);
    text.back() = '\n';
    expected += text;
  }
  expected += hex_line(encodedBuffer + 96, 13) + "\n";
  expected += "Polling sequence for 30ms will be 314 bytes long\n";
  EXPECT_EQ(err, expected);
}

// Under -d a full EEPROM image says how many of its longs go, before the
// count long's own trace.
TEST_F(ImageTest, DiagnosticTraceSaysHowManyLongsOfAFullEepromImageGo) {
  diagnose = 1;
  into_buffer(eeprom_file());
  testing::internal::CaptureStderr();
  ASSERT_GT(EncodeBinary(32768), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("File size=32768 bytes =8192 32bit words\n"
                     "Sending 16 of them: the ROM writes the zeros and stack markers after them\n"
                     "00000010 --encode--> "),
            std::string::npos)
      << err.substr(0, 600);
}

TEST_F(ImageTest, DumpOfWholeLinesEndsWithAnEmptyLine) {
  diagnose = 1;
  eeprom = 1;
  Bytes file = example_image();
  for (size_t i = 16; i < 28; ++i) file[i] = 0xFF;
  file[12] = 0x66;
  file = with_checksum(file);
  into_buffer(file);
  testing::internal::CaptureStderr();
  int length = EncodeBinary(32);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(length, 96) << "a stream of six whole dump lines";
  EXPECT_NE(err.find("Encoding command for EEProm program\n"), std::string::npos);
  size_t dump = err.find("Encoded file length is 96 characters\n");
  ASSERT_NE(dump, std::string::npos);
  std::string last_line = hex_line(encodedBuffer + 80, 16);
  last_line.back() = '\n';
  EXPECT_NE(err.find(last_line + "\nPolling sequence for 30ms will be 314 bytes long\n", dump), std::string::npos)
      << err.substr(dump);
}

TEST_F(ImageTest, PollSequenceFillsThirtyMilliseconds) {
  struct Case {
    int32_t baud;
    int length;
  };
  const Case cases[] = {{19200, 52}, {57600, 157}, {115200, 314}, {230400, 628}, {1502233, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    baudrate = c.baud;
    for (unsigned char& b : pollSequence) b = 0;
    into_buffer(example_image());
    ASSERT_GT(EncodeBinary(32), 0);
    ASSERT_EQ(pollLength, c.length);
    EXPECT_EQ(pollSequence[0], 0x76);
    int others = 0;
    for (int i = 1; i < c.length; ++i) others += pollSequence[i] == 0xFF;
    EXPECT_EQ(others, c.length - 1);
    if (c.length < 4096) {
      EXPECT_EQ(pollSequence[c.length], 0) << "nothing past the poll length";
    }
  }
}

TEST_F(ImageTest, NegativeSpeedGivesAnEmptyPollSequence) {
  baudrate = -115200;
  for (unsigned char& b : pollSequence) b = 0;
  into_buffer(example_image());
  int length = EncodeBinary(32);
  EXPECT_EQ(chip_reads(encodedBuffer, length), expected_longs(1, example_image()));
  EXPECT_LE(pollLength, 0);
  EXPECT_EQ(pollSequence[0], 0);
}

using ImageDeathTest = ImageTest;

TEST_F(ImageDeathTest, PollSequenceBeyondItsMemoryStopsTheRun) {
  for (int32_t baud : {1502234, 2000000, INT32_MAX}) {
    SCOPED_TRACE(baud);
    baudrate = baud;
    into_buffer(example_image());
    EXPECT_EXIT(EncodeBinary(32), testing::ExitedWithCode(1), "^Internal error: insufficient polling memory\n$");
  }
}

// The poll length is checked only for an image that passed every check.
TEST_F(ImageTest, BadImageAtHugeSpeedIsRejectedFirst) {
  baudrate = INT32_MAX;
  Bytes file = with_byte_added(example_image(), 20, 1);
  into_buffer(file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(EncodeBinary(32), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kChecksum);
}

}  // namespace
