// The long encoder: a 32-bit long as 8N1 bytes whose low bit-times form the
// ROM boot loader's pulse train (one bit-time low = 1, two = 0, bit 0 first).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "rom.h"
#include "settings.h"
#include "start_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "92*10 F2" -> ten bytes 0x92 and one 0xF2: the notation of the examples.
Bytes bytes(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    size_t star = token.find('*');
    unsigned value = std::stoul(token.substr(0, star), nullptr, 16);
    int count = star == std::string::npos ? 1 : std::stoi(token.substr(star + 1));
    out.insert(out.end(), static_cast<size_t>(count), static_cast<uint8_t>(value));
  }
  return out;
}

std::string hex(const Bytes& data) {
  std::string out;
  char text[4];
  for (uint8_t b : data) {
    snprintf(text, sizeof text, "%02X ", b);
    out += text;
  }
  return out;
}

// One call of the encoder at `baud`, as a caller makes it: punch 1 before,
// and the cursor moved by exactly the count it returns.
Bytes encode(uint32_t value, int32_t baud) {
  baudrate = baud;
  unsigned char out[16];
  for (unsigned char& b : out) b = 0xA5;
  unsigned char* cursor = out;
  unsigned char punch = 1;
  int count = Pack32Bits(&cursor, &punch, value);
  EXPECT_EQ(punch, 1) << "punch after encoding " << std::hex << value;
  EXPECT_EQ(cursor - out, count);
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 11);
  for (int i = count < 0 ? 0 : count; i < 16; ++i) EXPECT_EQ(out[i], 0xA5) << "byte written past the count";
  return Bytes(out, out + (count < 0 ? 0 : count));
}

// A low pulse as the chip sees it: which byte, first slot of the frame
// (0 = start bit, 1..8 = d0..d7, 9 = stop bit) and width in bit-times.
struct Pulse {
  size_t byte;
  int slot;
  int width;
};

// The low runs of the frames, read from the line levels alone.
std::vector<Pulse> pulses(const Bytes& data) {
  std::vector<Pulse> found;
  for (size_t i = 0; i < data.size(); ++i) {
    int run_start = -1;
    for (int slot = 0; slot < 10; ++slot) {
      bool low = slot == 0 || (slot <= 8 && !((data[i] >> (slot - 1)) & 1));
      if (low && run_start < 0) run_start = slot;
      if (!low && run_start >= 0) {
        found.push_back({i, run_start, slot - run_start});
        run_start = -1;
      }
    }
  }
  return found;
}

// The long the ROM boot loader reads: 1 for a one-bit-time pulse, 0 for a
// longer one, the first pulse being bit 0.
uint32_t decode(const std::vector<Pulse>& train) {
  uint32_t value = 0;
  for (size_t bit = 0; bit < train.size() && bit < 32; ++bit)
    if (train[bit].width == 1) value |= 1u << bit;
  return value;
}

// Where two bit-times are fewer than 100 clocks of an 8 MHz chip (the time
// its ROM needs after a long), a long's last pulse leaves three.
bool three_bit_times_after_a_long(int32_t baud) { return baud > 160000; }

// The last frame slot in which a pulse for `bit` may begin inside a byte
// already in use; a later free slot moves the pulse to a new byte. The end
// of a long moves forward as the speed factor grows, so the chip has time
// to settle before the next long.
int last_begin_slot(int bit, bool one, int32_t baud) {
  int speed_factor = baud > 0 ? baud / 115200 : 0;
  int last_data_bit = one ? 7 : 6;  // a 0 needs d7 too; the stop bit is no pulse
  if (bit == 31 && speed_factor == 1) last_data_bit = one ? 6 : 5;
  if (bit == 31 && speed_factor >= 2) last_data_bit = 5;
  if (bit == 31 && three_bit_times_after_a_long(baud)) last_data_bit = one ? 5 : 4;
  return last_data_bit + 1;
}

// Everything the pulse code demands of one encoded long.
void expect_valid_encoding(uint32_t value, int32_t baud) {
  SCOPED_TRACE(testing::Message() << "value " << std::hex << value << std::dec << " at " << baud);
  Bytes data = encode(value, baud);
  ASSERT_GE(data.size(), 7u);
  ASSERT_LE(data.size(), 11u);
  std::vector<Pulse> train = pulses(data);
  ASSERT_EQ(train.size(), 32u) << hex(data);
  EXPECT_EQ(decode(train), value) << hex(data);

  for (size_t bit = 0; bit < train.size(); ++bit) {
    const Pulse& p = train[bit];
    bool one = (value >> bit) & 1;
    EXPECT_EQ(p.width, one ? 1 : 2) << "bit " << bit << ": " << hex(data);
    bool opens_byte = bit == 0 || train[bit - 1].byte != p.byte;
    if (opens_byte) {
      EXPECT_EQ(p.slot, 0) << "bit " << bit << " opens its byte with the start bit";
      // Packed as tightly as allowed: the previous byte had no room left.
      if (bit > 0) {
        const Pulse& before = train[bit - 1];
        int first_free = before.slot + before.width + 1;
        EXPECT_GT(first_free, last_begin_slot(static_cast<int>(bit), one, baud))
            << "bit " << bit << " would have fit in the previous byte: " << hex(data);
      }
    } else {
      const Pulse& before = train[bit - 1];
      EXPECT_EQ(p.slot, before.slot + before.width + 1) << "one high bit-time between pulses, bit " << bit;
      EXPECT_LE(p.slot, last_begin_slot(static_cast<int>(bit), one, baud)) << "bit " << bit << ": " << hex(data);
    }
  }
  EXPECT_EQ(train.back().byte, data.size() - 1) << "the last byte holds the last pulse";
}

class EncoderTest : public testing::Test {
 protected:
  void SetUp() override { restore_start_settings(); }
};

TEST_F(EncoderTest, CompleteEncodings) {
  struct Case {
    uint32_t value;
    int32_t baud;
    const char* expected;
  };
  const Case cases[] = {
      {0x00000000, 115200, "92*10 F2"},
      {0xFFFFFFFF, 115200, "55*6 FD"},
      {0x00000001, 115200, "C9 92*9 F2"},
      {0x00000003, 115200, "25 92*9 FE"},
      {0x3C000000, 57600, "92*8 52 25"},      // final 0 may begin at d6
      {0x3C000000, 115200, "92*8 52 E5 FE"},  // ... not at 115200: a new byte
      {0xBC000000, 115200, "92*8 52 A5"},     // final 1 may begin at d6
      {0xBC000000, 230400, "92*8 52 E5 FF"},  // ... not at 230400: the start bit alone
      {0x0000001F, 115200, "55 92*9"},        // final 0 may begin at d5 ...
      {0x0000001F, 230400, "55 92*8 F2 FE"},  // ... not at 230400, where it would leave two bit-times
      {0x00000008, 115200, "92 C9 92*8 F2"},  // the count long of an 8-long image
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << std::dec << " at " << c.baud);
    Bytes expected = bytes(c.expected);
    EXPECT_EQ(hex(encode(c.value, c.baud)), hex(expected));
  }
}

// Longs of every kind of bit pattern.
std::vector<uint32_t> sample_longs() {
  std::vector<uint32_t> values = {0x00000000, 0xFFFFFFFF, 0x55555555, 0xAAAAAAAA, 0x33333333,
                                  0xCCCCCCCC, 0x0F0F0F0F, 0xF0F0F0F0, 0x80000000, 0x7FFFFFFF,
                                  0x3C000000, 0xBC000000, 0x00000003, 0xFFF9FFFF};
  for (int bit = 0; bit < 32; ++bit) {
    values.push_back(1u << bit);
    values.push_back(~(1u << bit));
    values.push_back((1u << bit) - 1);  // a run of 1s then 0s
    values.push_back(~((1u << bit) - 1));
  }
  uint32_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t high = state >> 16;
    state = state * 1103515245u + 12345u;
    values.push_back(high << 16 | state >> 16);
  }
  return values;
}

const int32_t kSpeeds[] = {57600, 115200, 230400, 460800, -115200, INT32_MIN, INT32_MAX};

TEST_F(EncoderTest, EveryLongRoundTripsInSevenToElevenBytes) {
  std::vector<uint32_t> values = sample_longs();
  for (int32_t baud : kSpeeds)
    for (uint32_t value : values) expect_valid_encoding(value, baud);
}

// A negative speed encodes like the slowest (speed factor 0); any speed of
// twice 115200 or more ends a long the same way.
TEST_F(EncoderTest, OutOfRangeSpeedsEncodeLikeTheirSpeedClass) {
  for (uint32_t value : sample_longs()) {
    SCOPED_TRACE(testing::Message() << std::hex << value);
    Bytes slow = encode(value, 57600);
    EXPECT_EQ(hex(encode(value, -1)), hex(slow));
    EXPECT_EQ(hex(encode(value, -115200)), hex(slow));
    EXPECT_EQ(hex(encode(value, INT32_MIN)), hex(slow));
    EXPECT_EQ(hex(encode(value, INT32_MAX)), hex(encode(value, 460800)));
  }
}

// The high line between a long's last pulse and the next long's start bit
// (the next long opens a byte of its own): what the ROM has to store the
// long before it looks for the next pulse. One bit-time below 115200, two
// from there, three where two are fewer than 100 clocks of an 8 MHz chip
// (above 160000 bit/s), so that even its slowest clock has 104 or more.
TEST_F(EncoderTest, AFinishedLongLeavesTheRomTimeBeforeTheNext) {
  const struct {
    int32_t baud;
    int least;
  } rates[] = {{19200, 1}, {57600, 1}, {115200, 2}, {160000, 2}, {160001, 3}, {230400, 3}};
  for (const auto& rate : rates) {
    int fewest = 10;
    for (uint32_t value : sample_longs()) {
      Bytes data = encode(value, rate.baud);
      const Pulse last = pulses(data).back();
      fewest = std::min(fewest, 10 - (last.slot + last.width));
    }
    EXPECT_EQ(fewest, rate.least) << rate.baud;
    EXPECT_GE(fewest * 8000000.0 / rate.baud, rate.baud > 160000 ? 100 : 69) << rate.baud;
  }
}

TEST_F(EncoderTest, ConsecutiveLongsShareNoByte) {
  baudrate = 115200;
  unsigned char out[3 * 11];
  unsigned char* cursor = out;
  unsigned char punch = 1;
  int first = Pack32Bits(&cursor, &punch, 0xFFFFFFFF);
  int second = Pack32Bits(&cursor, &punch, 0x00000001);
  EXPECT_EQ(punch, 1);
  EXPECT_EQ(hex(Bytes(out, out + first)), hex(bytes("55*6 FD")));
  EXPECT_EQ(hex(Bytes(out + first, out + first + second)), hex(bytes("C9 92*9 F2")));
  EXPECT_EQ(cursor, out + first + second);
}

TEST_F(EncoderTest, DiagnosticTraceOfTheLongOne) {
  diagnose = 1;
  testing::internal::CaptureStderr();
  Bytes data = encode(1, 115200);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(data.size(), 11u);
  EXPECT_EQ(err,
            "00000001 --encode--> C9 92 92 92 92 92 92 92 92 92 F2 punch=01\n"
            "00000001<--decode--\n");
}

TEST_F(EncoderTest, NoTraceOutsideDiagnosticMode) {
  verbose = 1;
  testing::internal::CaptureStderr();
  encode(0xBC000000, 230400);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The self-check decodes every encoding back to its value, so it never stops
// the program; its two lines show the bytes written and the value again.
TEST_F(EncoderTest, SelfCheckStaysQuietForEveryValue) {
  std::vector<uint32_t> values = sample_longs();
  for (int32_t baud : kSpeeds) {
    for (uint32_t value : values) {
      diagnose = 0;
      Bytes plain = encode(value, baud);
      diagnose = 2;
      testing::internal::CaptureStderr();
      Bytes traced = encode(value, baud);
      std::string err = testing::internal::GetCapturedStderr();
      char head[32], tail[32];
      snprintf(head, sizeof head, "%08X --encode--> ", static_cast<unsigned>(value));
      snprintf(tail, sizeof tail, "%08X<--decode--\n", static_cast<unsigned>(value));
      ASSERT_EQ(err, head + hex(plain) + "punch=01\n" + tail) << "at " << baud;
      ASSERT_EQ(hex(traced), hex(plain));
    }
  }
}

}  // namespace
