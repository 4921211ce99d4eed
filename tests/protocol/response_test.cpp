// The load acknowledgement over the scripted port: the load stream goes out,
// then each reply is awaited while the poll sequence keeps the line busy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_serial.h"

#include "kestrin.h"
#include "start_settings.h"
#include "messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPort = 16;

// A chip's answer: these bytes arrive once the load stream and `polls`
// poll sequences have been written.
struct Answer {
  int polls;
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

  // The number of whole poll sequences written after the first `skip` bytes;
  // fails when anything else was written there.
  static int polls_after(size_t skip) {
    const std::vector<uint8_t>& out = fake::serial().output;
    Bytes poll(pollSequence, pollSequence + pollLength);
    int polls = 0;
    size_t at = skip;
    for (; at + poll.size() <= out.size(); at += poll.size(), ++polls)
      if (!std::equal(poll.begin(), poll.end(), out.begin() + static_cast<long>(at))) {
        ADD_FAILURE() << "not a poll sequence at byte " << at;
        return -1;
      }
    EXPECT_EQ(at, out.size()) << "a partial poll sequence at the end";
    return polls;
  }
};

struct UploadCase {
  const char* what;
  bool eeprom;
  std::vector<Answer> answers;
  int polls;     // poll sequences sent in all
  int timeouts;  // waits whose one read got nothing
  std::string plain, verbose, diagnose;  // standard error at each level
};

const UploadCase kUploadCases[] = {
    {"ram, F8 in the first cycle", false, {{1, {0xF8}}}, 1, 0, "", "", ""},
    {"ram, F8 after five cycles", false, {{5, {0xF8}}}, 5, 0, "", "", ""},
    {"ram, F8 in the last cycle", false, {{23, {0xF8}}}, 23, 0, "", "", ""},
    {"ram, never answered", false, {}, 23, 1, kRamChecksum, kNoReply + kRamChecksum, kNoReply + kRamChecksum},
    {"ram, F8 too late", false, {{24, {0xF8}}}, 23, 1, kRamChecksum, kNoReply + kRamChecksum,
     kNoReply + kRamChecksum},
    {"ram, FF", false, {{1, {0xFF}}}, 1, 0, kRamChecksum, kRamChecksum, kRamChecksum},
    {"ram, FE", false, {{1, {0xFE}}}, 1, 0, kRamChecksum, kRamChecksum, "Invalid response: FE\n" + kRamChecksum},
    {"ram, F9", false, {{2, {0xF9}}}, 2, 0, kRamChecksum, kRamChecksum, "Invalid response: F9\n" + kRamChecksum},
    {"eeprom, all F8", true, {{1, {0xF8}}, {4, {0xF8}}, {6, {0xF8}}}, 6, 0, "", "", ""},
    {"eeprom, three replies at once", true, {{1, {0xF8, 0xF8, 0xF8}}}, 3, 0, "", "", ""},
    {"eeprom, programming FF", true, {{1, {0xF8}}, {3, {0xFF}}}, 3, 0, kProgramming, kProgramming, kProgramming},
    {"eeprom, checksum FF then F8 F8", true, {{1, {0xFF}}, {3, {0xF8}}, {5, {0xF8}}}, 5, 0, kEepromChecksum,
     kEepromChecksum, kEepromChecksum},
    {"eeprom, checksum silent then F8 F8", true, {{30, {0xF8}}, {31, {0xF8}}}, 31, 1, kEepromChecksum,
     kNoReply + kEepromChecksum, kNoReply + kEepromChecksum},
    {"eeprom, programming silent", true, {{1, {0xF8}}}, 1 + 166, 1, kProgramming, kNoReply + kProgramming,
     kNoReply + kProgramming},
    {"eeprom, verify FF", true, {{1, {0xF8}}, {2, {0xF8}}, {3, {0xFF}}}, 3, 0, kVerify, kVerify, kVerify},
    {"eeprom, verify 00", true, {{1, {0xF8}}, {2, {0xF8}}, {3, {0x00}}}, 3, 0, kVerify, kVerify,
     "Invalid response: 00\n" + kVerify},
    {"eeprom, verify silent", true, {{1, {0xF8}}, {2, {0xF8}}}, 2 + 66, 1, kVerify, kNoReply + kVerify,
     kNoReply + kVerify},
};

TEST_F(ResponseTest, UploadRepliesAtEveryLevel) {
  for (const UploadCase& c : kUploadCases) {
    for (Level level : {kPlain, kVerbose, kDiagnose}) {
      SCOPED_TRACE(testing::Message() << c.what << " at level " << level);
      restore_start_settings();
      fake::reset();
      eeprom = c.eeprom;
      int length = encode_small_image();
      ASSERT_EQ(pollLength, 314);
      for (const Answer& a : c.answers)
        fake::deliver_after(static_cast<size_t>(length) + static_cast<size_t>(a.polls) * 314, a.bytes);
      set_level(level);

      testing::internal::CaptureStderr();
      prop_upload(kPort, encodedBuffer, length);
      std::string err = testing::internal::GetCapturedStderr();

      const std::string& expected = level == kPlain ? c.plain : level == kVerbose ? c.verbose : c.diagnose;
      EXPECT_EQ(err, expected);
      const std::vector<uint8_t>& out = fake::serial().output;
      ASSERT_GE(out.size(), static_cast<size_t>(length));
      EXPECT_TRUE(std::equal(encodedBuffer, encodedBuffer + length, out.begin())) << "the load stream first";
      EXPECT_EQ(fake::serial().write_sizes.front(), length) << "the stream in one block";
      EXPECT_EQ(polls_after(static_cast<size_t>(length)), c.polls);
      EXPECT_EQ(fake::serial().timeouts, c.timeouts);
      EXPECT_EQ(transfer_failed, c.plain.empty() ? 0 : 1);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.empty() ? -1 : c.input[0]);
    fake::reset();
    encode_small_image();
    fake::deliver(c.input);
    EXPECT_EQ(GetResponse(kPort, 700), c.result);
    EXPECT_EQ(fake::serial().output.size(), c.input.empty() ? 23u * 314 : 314u);
  }
}

// A reply is one byte; whatever follows it stays for the next reply.
TEST_F(ResponseTest, EachWaitTakesOneByte) {
  encode_small_image();
  fake::deliver({0xFF, 0xF8, 0x55});
  EXPECT_EQ(GetResponse(kPort, 2000), 1);
  EXPECT_EQ(GetResponse(kPort, 2000), 0);
  EXPECT_EQ(fake::serial().input.size(), 1u);
  EXPECT_EQ(fake::serial().flushes, 0) << "no input is discarded";
}

TEST_F(ResponseTest, CyclesFollowTheWait) {
  encode_small_image();
  for (int wait_ms : {700, 5000, 2000, 30, 59}) {
    SCOPED_TRACE(wait_ms);
    fake::reset();
    EXPECT_EQ(GetResponse(kPort, wait_ms), -1);
    EXPECT_EQ(fake::serial().output.size(), static_cast<size_t>(wait_ms / 30) * 314);
    EXPECT_EQ(fake::serial().timeouts, 1) << "one read after the last cycle";
  }
}

// A poll that cannot be written ends the wait at once, with every cycle
// left; the one read that follows still decides.
TEST_F(ResponseTest, FailedPollEndsTheWait) {
  encode_small_image();
  verbose = 1;
  fake::serial().writes_fail = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetResponse(kPort, 700), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Propeller failed to respond 23\n");
  EXPECT_EQ(fake::serial().write_sizes, std::vector<int>{314});

  fake::reset();
  fake::serial().writes_fail = true;
  fake::deliver({0xF8});
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetResponse(kPort, 5000), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake::serial().write_sizes.size(), 1u);
}

// A failed write of the load stream is reported; the checksum reply is
// still awaited and still decides its own line.
TEST_F(ResponseTest, FailedLoadStreamWrite) {
  struct Case {
    const char* what;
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
      {"chip silent, -v", false, {}, kVerbose, io + "Propeller failed to respond 23\n" + kRamChecksum, 2},
      {"eeprom, all answered", true, {0xF8, 0xF8, 0xF8}, kPlain, io, 4},
      {"eeprom, programming FF", true, {0xF8, 0xFF}, kPlain, io + kProgramming, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore_start_settings();
    fake::reset();
    eeprom = c.eeprom;
    int length = encode_small_image();
    set_level(c.level);
    fake::serial().writes_fail = true;
    fake::deliver(c.input);
    testing::internal::CaptureStderr();
    prop_upload(kPort, encodedBuffer, length);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    const std::vector<int>& writes = fake::serial().write_sizes;
    ASSERT_EQ(writes.size(), c.writes) << "the stream, then one poll per wait";
    EXPECT_EQ(writes[0], length);
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i], 314);
    EXPECT_TRUE(fake::serial().input.empty());
    EXPECT_EQ(transfer_failed, 1);
  }
}

// Only the load stream's write fails: the checksum wait still polls its
// full course before it gives up.
TEST_F(ResponseTest, FailedLoadStreamWriteThenTheWaitPollsAsUsual) {
  int length = encode_small_image();
  fake::serial().failing_write = 0;
  testing::internal::CaptureStderr();
  prop_upload(kPort, encodedBuffer, length);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prop_upload(): Input/output error\n" + kRamChecksum);
  const std::vector<int>& writes = fake::serial().write_sizes;
  ASSERT_EQ(writes.size(), 24u) << "the stream, then all 23 polls";
  EXPECT_EQ(writes[0], length);
  for (size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i], 314);
  EXPECT_EQ(fake::serial().timeouts, 1);
  EXPECT_EQ(transfer_failed, 1);
}

}  // namespace
