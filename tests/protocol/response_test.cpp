// The load acknowledgement over the scripted port: the load stream goes out,
// then each reply is awaited while the poll sequence keeps the line busy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "sim/image.h"

#include "image.h"
#include "messages.h"
#include "rom.h"
#include "settings.h"
#include "start_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPort = 16;
constexpr int64_t kMs = 1000;  // the scripted port's clock counts microseconds

// The reply windows: the checksum reply from the moment the load stream has
// left the port, the programming and verify replies from the reply before.
constexpr int64_t kChecksumWindow = 700 * kMs;
constexpr int64_t kProgrammingWindow = 6000 * kMs;
constexpr int64_t kVerifyWindow = 3000 * kMs;

// The ROM's times on its slowest clock (8 MHz).
constexpr int64_t kSum8MHz = 150 * kMs;
constexpr int64_t kProgram8MHz = 4700 * kMs;
constexpr int64_t kVerify8MHz = 2000 * kMs;

// A chip's answer: these bytes arrive this long after the load stream has
// left the line.
struct Answer {
  int64_t after_stream_us;
  std::vector<int> bytes;
};

// The level of a run: none, -v, or -d (which sets verbose as well).
enum Level { kPlain, kVerbose, kDiagnose };

class ResponseTest : public testing::Test {
 protected:
  void SetUp() override {
    restore_start_settings();
    fake::reset();
  }

  // Builds the load stream and poll sequence of a small image, as the run
  // does before any port is opened.
  int encode_small_image() {
    Bytes file(32, 0);
    file[5] = 0xCC;
    file[8] = 0x20;
    file[10] = 0x28;
    std::copy(file.begin(), file.end(), buffer);
    testing::internal::CaptureStderr();
    int length = EncodeBinary(32);
    testing::internal::GetCapturedStderr();
    return length;
  }

  static void set_level(Level level) {
    verbose = level != kPlain;
    diagnose = level == kDiagnose;
  }

  static int64_t poll_us() { return fake::line_us(pollLength); }

  // The writes after the first `skip_bytes` bytes, each checked to be a
  // poll sequence.
  static std::vector<fake::Serial::Sent> polls_after(size_t skip_bytes) {
    const fake::Serial &s = fake::serial();
    Bytes poll(pollSequence, pollSequence + pollLength);
    std::vector<fake::Serial::Sent> polls;
    size_t at = 0;
    for (const fake::Serial::Sent &p : s.sent) {
      if (at >= skip_bytes) {
        EXPECT_TRUE(p.size == pollLength &&
                    std::equal(poll.begin(), poll.end(), s.output.begin() + static_cast<long>(at)))
            << "not a poll sequence at byte " << at;
        polls.push_back(p);
      }
      at += static_cast<size_t>(p.size);
    }
    return polls;
  }

  // Whole poll sequences on the line between `from` and `to`.
  static int polls_within(const std::vector<fake::Serial::Sent> &polls, int64_t from, int64_t to) {
    int count = 0;
    for (const fake::Serial::Sent &p : polls) count += p.start_us >= from && p.end_us <= to;
    return count;
  }
};

struct UploadCase {
  const char *what;
  bool eeprom;
  std::vector<Answer> answers;
  int timeouts;  // waits whose one read got nothing
  std::string plain, verbose, diagnose;  // standard error at each level
};

const UploadCase kUploadCases[] = {
    {"ram, F8 at once", false, {{0, {0xF8}}}, 0, "", "", ""},
    {"ram, F8 once the slowest chip has summed its RAM", false, {{kSum8MHz, {0xF8}}}, 0, "", "", ""},
    {"ram, F8 at the end of the window", false, {{kChecksumWindow - 1, {0xF8}}}, 0, "", "", ""},
    // The read timeout's last read still takes it.
    {"ram, F8 just after the window", false, {{kChecksumWindow + 200 * kMs, {0xF8}}}, 0, "", "", ""},
    {"ram, F8 after the window and the read timeout", false, {{kChecksumWindow + 300 * kMs, {0xF8}}}, 1,
     kRamChecksum, kNoReply + kRamChecksum, kNoReply + kRamChecksum},
    {"ram, never answered", false, {}, 1, kRamChecksum, kNoReply + kRamChecksum, kNoReply + kRamChecksum},
    {"ram, FF", false, {{0, {0xFF}}}, 0, kRamChecksum, kRamChecksum, kRamChecksum},
    {"ram, FE", false, {{0, {0xFE}}}, 0, kRamChecksum, kRamChecksum, "Invalid response: FE\n" + kRamChecksum},
    {"ram, F9", false, {{40 * kMs, {0xF9}}}, 0, kRamChecksum, kRamChecksum,
     "Invalid response: F9\n" + kRamChecksum},
    {"eeprom, the slowest chip", true,
     {{kSum8MHz, {0xF8}}, {kSum8MHz + kProgram8MHz, {0xF8}}, {kSum8MHz + kProgram8MHz + kVerify8MHz, {0xF8}}}, 0,
     "", "", ""},
    {"eeprom, each reply at the end of its window", true,
     {{kChecksumWindow - 1, {0xF8}},
      {kChecksumWindow + kProgrammingWindow - 1, {0xF8}},
      {kChecksumWindow + kProgrammingWindow + kVerifyWindow - 1, {0xF8}}},
     0, "", "", ""},
    {"eeprom, three replies at once", true, {{0, {0xF8, 0xF8, 0xF8}}}, 0, "", "", ""},
    {"eeprom, programming FF", true, {{0, {0xF8}}, {kProgram8MHz, {0xFF}}}, 0, kProgramming, kProgramming,
     kProgramming},
    {"eeprom, checksum FF then F8 F8", true, {{0, {0xFF}}, {100 * kMs, {0xF8}}, {200 * kMs, {0xF8}}}, 0,
     kEepromChecksum, kEepromChecksum, kEepromChecksum},
    {"eeprom, checksum silent then F8 F8", true, {{2000 * kMs, {0xF8}}, {3000 * kMs, {0xF8}}}, 1,
     kEepromChecksum, kNoReply + kEepromChecksum, kNoReply + kEepromChecksum},
    {"eeprom, programming silent", true, {{0, {0xF8}}}, 1, kProgramming, kNoReply + kProgramming,
     kNoReply + kProgramming},
    {"eeprom, verify FF", true, {{0, {0xF8}}, {10 * kMs, {0xF8}}, {20 * kMs, {0xFF}}}, 0, kVerify, kVerify,
     kVerify},
    {"eeprom, verify 00", true, {{0, {0xF8}}, {10 * kMs, {0xF8}}, {20 * kMs, {0x00}}}, 0, kVerify, kVerify,
     "Invalid response: 00\n" + kVerify},
    {"eeprom, verify silent", true, {{0, {0xF8}}, {10 * kMs, {0xF8}}}, 1, kVerify, kNoReply + kVerify,
     kNoReply + kVerify},
};

TEST_F(ResponseTest, UploadRepliesAtEveryLevel) {
  for (const UploadCase &c : kUploadCases) {
    for (Level level : {kPlain, kVerbose, kDiagnose}) {
      SCOPED_TRACE(testing::Message() << c.what << " at level " << level);
      restore_start_settings();
      fake::reset();
      eeprom = c.eeprom;
      int length = encode_small_image();
      ASSERT_EQ(pollLength, 314);
      const int64_t stream_sent = fake::serial().now_us + fake::line_us(length);
      for (const Answer &a : c.answers) fake::deliver_at(stream_sent + a.after_stream_us, a.bytes);
      set_level(level);

      testing::internal::CaptureStderr();
      prop_upload(kPort, encodedBuffer, length);
      std::string err = testing::internal::GetCapturedStderr();

      const std::string &expected = level == kPlain ? c.plain : level == kVerbose ? c.verbose : c.diagnose;
      EXPECT_EQ(err, expected);
      const fake::Serial &s = fake::serial();
      ASSERT_GE(s.output.size(), static_cast<size_t>(length));
      EXPECT_TRUE(std::equal(encodedBuffer, encodedBuffer + length, s.output.begin())) << "the load stream first";
      EXPECT_EQ(s.write_sizes.front(), length) << "the stream in one block";
      polls_after(static_cast<size_t>(length));
      EXPECT_EQ(s.timeouts, c.timeouts);
      EXPECT_EQ(transfer_failed, c.plain.empty() ? 0 : 1);
      ASSERT_EQ(s.output_clears_us.size(), 1u) << "the leftover polls are dropped once, at the end";
      EXPECT_EQ(s.output_clears_us[0], s.now_us);
      EXPECT_LE(s.line_free_us, s.now_us + fake::line_us(1)) << "nothing left queued for the line";
    }
  }
}

TEST_F(ResponseTest, ReplyByteGivesTheResult) {
  struct Case {
    std::vector<int> input;
    int result;
  };
  const Case cases[] = {
      {{0xF8}, 0}, {{0xFF}, 1}, {{0xFE}, -1}, {{0xF9}, -1}, {{0x00}, -1}, {{0x7F}, -1}, {{}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.empty() ? -1 : c.input[0]);
    fake::reset();
    encode_small_image();
    fake::deliver_after(314, c.input);  // the answer to the first poll
    EXPECT_EQ(GetResponse(kPort, 700), c.result);
    if (!c.input.empty()) {
      EXPECT_EQ(fake::serial().output.size(), 314u);
    }
  }
}

// A reply is one byte; whatever follows it stays for the next reply. A
// byte already waiting is taken without a poll.
TEST_F(ResponseTest, EachWaitTakesOneByte) {
  encode_small_image();
  fake::deliver({0xFF, 0xF8, 0x55});
  EXPECT_EQ(GetResponse(kPort, 2000), 1);
  EXPECT_EQ(GetResponse(kPort, 2000), 0);
  EXPECT_EQ(fake::serial().input.size(), 1u);
  EXPECT_EQ(fake::serial().flushes, 0) << "no input is discarded";
  EXPECT_TRUE(fake::serial().output.empty());
}

// A wait that runs out has kept the line busy for its whole window, one poll
// sequence right after the other, with never more than two queued; then one
// read waits out the read timeout.
TEST_F(ResponseTest, PollsFillTheWindowAtThePaceOfTheLine) {
  encode_small_image();
  for (int baud : {19200, 57600, 115200, 230400}) {
    for (int64_t window : {kChecksumWindow, kProgrammingWindow, kVerifyWindow, 30 * kMs, 59 * kMs}) {
      SCOPED_TRACE(testing::Message() << window / kMs << " ms at " << baud);
      fake::reset();
      baudrate = baud;
      fake::serial().baud = baud;
      testing::internal::CaptureStderr();
      EncodeBinary(32);
      testing::internal::GetCapturedStderr();
      const int64_t opened = fake::serial().now_us;
      EXPECT_EQ(GetResponse(kPort, static_cast<int>(window / kMs)), -1);
      const fake::Serial &s = fake::serial();
      std::vector<fake::Serial::Sent> polls = polls_after(0);
      ASSERT_FALSE(polls.empty());
      EXPECT_EQ(polls.front().start_us, opened) << "the first poll goes out at once";
      EXPECT_EQ(polls_within(polls, opened, opened + window), window / poll_us()) << "whole polls in the window";
      for (size_t i = 1; i < polls.size(); ++i) {
        EXPECT_EQ(polls[i].start_us, polls[i - 1].end_us) << "no idle gap before poll " << i;
        EXPECT_LE(polls[i - 1].end_us - polls[i].written_us, poll_us()) << "at most one queued at poll " << i;
      }
      EXPECT_LT(polls.back().written_us, opened + window) << "no poll once the window has passed";
      EXPECT_EQ(s.timeouts, 1) << "one read after the window";
      EXPECT_EQ(s.now_us, opened + window + s.read_timeout_us);
    }
  }
}

// The window opens only when the bytes before it have left the port: a
// port that reports its drain (a USB adapter) is waited for, one that
// cannot (a pseudo-terminal) is given their line time.
TEST_F(ResponseTest, WindowOpensWhenTheStreamHasLeftThePort) {
  for (bool drain_waits : {false, true}) {
    for (int baud : {19200, 57600, 115200}) {
      SCOPED_TRACE(testing::Message() << (drain_waits ? "drained" : "line time") << " at " << baud);
      fake::reset();
      baudrate = baud;
      fake::serial().baud = baud;
      fake::serial().drain_waits = drain_waits;
      fake::serial().reports_queue = drain_waits;
      Bytes image = sim::make_binary(32768 - 64, 3);  // the longest stream that still leaves room for markers
      std::copy(image.begin(), image.end(), buffer);
      testing::internal::CaptureStderr();
      int length = EncodeBinary(static_cast<uint32_t>(image.size()));
      testing::internal::GetCapturedStderr();
      ASSERT_GT(length, 0);
      const int64_t start = fake::serial().now_us;
      const int64_t stream_sent = start + fake::line_us(length);
      testing::internal::CaptureStderr();
      prop_upload(kPort, encodedBuffer, length);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), kRamChecksum);
      const fake::Serial &s = fake::serial();
      EXPECT_EQ(s.timeouts, 1);
      std::vector<fake::Serial::Sent> polls = polls_after(static_cast<size_t>(length));
      ASSERT_FALSE(polls.empty());
      EXPECT_EQ(polls.front().start_us, stream_sent) << "the first poll follows the stream at once";
      EXPECT_EQ(polls_within(polls, stream_sent, stream_sent + kChecksumWindow), kChecksumWindow / poll_us());
      EXPECT_EQ(s.now_us, stream_sent + kChecksumWindow + s.read_timeout_us);
    }
  }
}

// A poll that cannot be written ends the wait at once; its line tells how
// many poll sequences the window still had room for.
TEST_F(ResponseTest, FailedPollEndsTheWait) {
  encode_small_image();
  verbose = 1;
  fake::serial().writes_fail = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetResponse(kPort, 700), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Propeller failed to respond " + std::to_string(kChecksumWindow / poll_us()) + "\n");
  EXPECT_EQ(fake::serial().write_sizes, std::vector<int>{314});

  fake::reset();
  fake::serial().writes_fail = true;
  fake::deliver_after(0, {0xF8});
  fake::serial().input.clear();
  fake::serial().held.clear();
  fake::deliver_at(fake::serial().now_us + 100 * kMs, {0xF8});
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetResponse(kPort, 5000), 0) << "the one read that follows still decides";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake::serial().write_sizes.size(), 1u);
}

// A failed write of the load stream is reported; the checksum reply is
// still awaited and still decides its own line.
TEST_F(ResponseTest, FailedLoadStreamWrite) {
  struct Case {
    const char *what;
    bool eeprom;
    std::vector<int> input;
    Level level;
    std::string err;
    size_t writes;
  };
  const std::string io = "prop_upload(): Input/output error\n";
  const Case cases[] = {
      {"chip answers F8", false, {0xF8}, kPlain, io, 2},
      {"chip silent", false, {}, kPlain, io + kRamChecksum, 2},
      {"chip silent, -v", false, {}, kVerbose,
       io + "Propeller failed to respond " + std::to_string(kChecksumWindow / (314 * 10 * 1000000LL / 115200)) +
           "\n" + kRamChecksum,
       2},
      {"eeprom, all answered", true, {0xF8, 0xF8, 0xF8}, kPlain, io, 4},
      {"eeprom, programming FF", true, {0xF8, 0xFF}, kPlain, io + kProgramming, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restore_start_settings();
    fake::reset();
    eeprom = c.eeprom;
    int length = encode_small_image();
    set_level(c.level);
    fake::serial().writes_fail = true;
    // One reply byte after each failed poll: each wait's one read takes it.
    for (size_t i = 0; i < c.input.size(); ++i)
      fake::deliver_at(fake::serial().now_us + static_cast<int64_t>(i + 1) * 100 * kMs, {c.input[i]});
    testing::internal::CaptureStderr();
    prop_upload(kPort, encodedBuffer, length);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    const std::vector<int> &writes = fake::serial().write_sizes;
    ASSERT_EQ(writes.size(), c.writes) << "the stream, then one poll per wait";
    EXPECT_EQ(writes[0], length);
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i], 314);
    EXPECT_TRUE(fake::serial().input.empty());
    EXPECT_EQ(transfer_failed, 1);
  }
}

// Only the load stream's write fails: the checksum wait still polls for its
// whole window before it gives up, and no line time of the lost stream is
// waited for.
TEST_F(ResponseTest, FailedLoadStreamWriteThenTheWaitPollsAsUsual) {
  int length = encode_small_image();
  fake::serial().failing_write = 0;
  const int64_t start = fake::serial().now_us;
  testing::internal::CaptureStderr();
  prop_upload(kPort, encodedBuffer, length);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prop_upload(): Input/output error\n" + kRamChecksum);
  const std::vector<int> &writes = fake::serial().write_sizes;
  EXPECT_EQ(writes[0], length);
  std::vector<fake::Serial::Sent> polls = polls_after(0);
  EXPECT_EQ(polls_within(polls, start, start + kChecksumWindow), kChecksumWindow / poll_us());
  EXPECT_EQ(fake::serial().timeouts, 1);
  EXPECT_EQ(transfer_failed, 1);
}

// The leftover polls are dropped once the last reply is in, or once a wait
// has given up: on a USB adapter up to two poll sequences are still queued
// when a reply comes (the read timeout after a window outlasts them).
TEST_F(ResponseTest, LeftoverPollsNeverGoOut) {
  struct Case {
    const char *what;
    bool eeprom;
    std::vector<Answer> answers;
    bool queued;  // polls still queued when the wait ends
  };
  const Case cases[] = {
      {"ram, answered", false, {{kSum8MHz, {0xF8}}}, true},
      {"ram, never answered", false, {}, false},
      {"eeprom, verified", true, {{0, {0xF8}}, {kProgram8MHz, {0xF8}}, {kProgram8MHz + kVerify8MHz, {0xF8}}},
       true},
      {"eeprom, programming refused", true, {{0, {0xF8}}, {kProgram8MHz, {0xFF}}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restore_start_settings();
    fake::reset();
    fake::serial().drain_waits = true;
    fake::serial().reports_queue = true;
    eeprom = c.eeprom;
    int length = encode_small_image();
    const int64_t stream_sent = fake::serial().now_us + fake::line_us(length);
    for (const Answer &a : c.answers) fake::deliver_at(stream_sent + a.after_stream_us, a.bytes);
    testing::internal::CaptureStderr();
    prop_upload(kPort, encodedBuffer, length);
    testing::internal::GetCapturedStderr();
    const fake::Serial &s = fake::serial();
    ASSERT_EQ(s.output_clears_us.size(), 1u);
    EXPECT_EQ(s.cleared_bytes > 0, c.queued);
    EXPECT_LE(s.cleared_bytes, 2 * pollLength);
    EXPECT_LE(s.line_free_us, s.now_us + fake::line_us(1));
  }
}

}  // namespace
