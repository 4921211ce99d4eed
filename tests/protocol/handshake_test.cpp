// The boot handshake over the scripted port: the reset pulse, the 251-byte
// sequence, gathering the chip's answer in pieces, the signature checks,
// the version read, and the chunked block write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "line.h"

#include "messages.h"
#include "rom.h"
#include "settings.h"
#include "start_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::kBreak;
using fake::kTimeout;

// Any index would do here, since the fake has one port and every index reaches it.
constexpr int kPort = 16;
// One byte 0xCF, 125 bytes that carry 250 generator bits two at a time, then 125 clock bytes: 1 +
// 125 + 125 = 251.
constexpr size_t kSequenceLength = 251;
// The chip's 250 bits, two to a byte.
constexpr int kAnswerLength = 125;
// Serves twice: it fills the tail of the sequence, and it is the single byte sent to ask for each
// version pair.
constexpr uint8_t kClock = 0x6B;
// The pairs 1, 0, 0, 0, lowest first, which make version 1.
const std::vector<int> kVersion1 = {0x8F, 0x8C, 0x8C, 0x8C};

class Handshake : public ::testing::Test {
 protected:
  // The tests change verbose, diagnose, reset_delay and double_reset, which are settings of the
  // program and outlive a test. They are put back here along with a fresh port, so that no test
  // depends on the one before it.
  void SetUp() override {
    restore_start_settings();
    fake::reset();
  }
};

// The boot sequence generator once more, so the tables are checked against
// the rule rather than against themselves: 8-bit register from 'P', output
// bit 0, shift left, feed back the xor of the old bits 7, 5, 4 and 1.
std::vector<int> generator_bits(int count) {
  std::vector<int> bits;
  // 'P' is 0x50: it gives out 0, its old bits 7, 5, 4 and 1 are 0, 0, 1, 0, so the feedback is 1
  // and the register becomes 0xA1. The next steps give 0x42, 0x85 and 0x0B, so the output starts
  // 0, 1, 0, 1, 1.
  unsigned reg = 'P';
  for (int i = 0; i < count; ++i) {
    bits.push_back(reg & 1);
    // Each shift brings one tapped bit down to bit 0, and the final mask drops everything above
    // it. This must be worked out before the register shifts, as the rule taps the old bits.
    unsigned feedback = ((reg >> 7) ^ (reg >> 5) ^ (reg >> 4) ^ (reg >> 1)) & 1;
    reg = ((reg << 1) | feedback) & 0xFF;
  }
  return bits;
}

// The chip's answer as it should come: two of the chip's bits per byte.
std::vector<int> good_answer() {
  // The host and the chip share one run of the generator: bits 0 to 249 go out in the host's
  // sequence, bits 250 to 499 come back as the answer.
  const std::vector<int> bits = generator_bits(500);
  std::vector<int> answer;
  // 0x8C is the frame with both bits 0. The first bit is written twice, into bits 0 and 1 (times
  // 3), the second into bits 5 and 6 (times 0x60). So the pair 1, 0 gives 0x8F, 0, 1 gives 0xEC
  // and 1, 1 gives 0xEF.
  for (int j = 0; j < kAnswerLength; ++j) answer.push_back(0x8C + 3 * bits[250 + 2 * j] + 0x60 * bits[251 + 2 * j]);
  return answer;
}

// The answer split into `pieces` reads of nearly equal size.
std::vector<int> in_pieces(const std::vector<int>& answer, int pieces) {
  std::vector<int> out;
  size_t at = 0;
  for (int p = 0; p < pieces; ++p) {
    // The end is computed from the whole length, not by adding up a rounded piece size, so the
    // last piece ends exactly at the last byte: 125 bytes in 4 pieces end at 31, 62, 93 and 125.
    size_t end = answer.size() * static_cast<size_t>(p + 1) / static_cast<size_t>(pieces);
    // A break goes between pieces, not before the first, so n pieces hold n - 1 breaks.
    if (p > 0) out.push_back(kBreak);
    for (; at < end; ++at) out.push_back(answer[at]);
  }
  return out;
}

// A chip that answers once the whole sequence is written, then gives one
// version byte per clock byte it receives.
void chip_answers(const std::vector<int>& answer, const std::vector<int>& version = kVersion1) {
  // The thresholds count all bytes written since the port was reset, so this has to be set up on a
  // fresh port.
  fake::deliver_after(kSequenceLength, answer);
  // Reply k waits for byte 252 + k of the output, which is the clock byte that asks for it. With
  // an empty version the chip falls silent after its answer.
  for (size_t k = 0; k < version.size(); ++k) fake::deliver_after(kSequenceLength + k + 1, {version[k]});
}

// prop_connect with its standard-error output.
struct Connect {
  int result;
  std::string err;
};

// Gives the version (0 to 255) or -1. The call is finished before the captured text is fetched, so
// the text holds all it printed.
Connect connect() {
  testing::internal::CaptureStderr();
  int result = prop_connect(kPort);
  return {result, testing::internal::GetCapturedStderr()};
}

// Every read must ask for exactly the bytes still missing.
void expect_reads_ask_for_missing(const std::vector<int>& pieces_sizes) {
  const std::vector<int>& sizes = fake::serial().read_sizes;
  // More reads than pieces are fine: the version reads follow the answer's. A failed ASSERT leaves
  // this helper but not the test that called it.
  ASSERT_GE(sizes.size(), pieces_sizes.size());
  int received = 0;
  for (size_t i = 0; i < pieces_sizes.size(); ++i) {
    // For pieces of 41, 42 and 42 bytes the reads must ask for 125, 84 and 42.
    EXPECT_EQ(sizes[i], kAnswerLength - received) << "read " << i;
    received += pieces_sizes[i];
  }
}

// The inverse of in_pieces: it recovers the size of each piece from the breaks. Any other entry
// counts as a byte, so it takes lists without kTimeout.
std::vector<int> piece_sizes(const std::vector<int>& delivered) {
  std::vector<int> sizes = {0};
  for (int b : delivered) {
    if (b == kBreak)
      sizes.push_back(0);
    else
      ++sizes.back();
  }
  return sizes;
}

// ------------------------------------------------------------ the tables

TEST(BootSequence, HostTableFollowsTheGeneratorRule) {
  const std::vector<int> bits = generator_bits(250);
  ASSERT_EQ(lfsrOut.size(), kSequenceLength);
  // The first byte carries no generator bits, so the rule below starts at byte 1.
  EXPECT_EQ(lfsrOut[0], 0xCF);
  for (int j = 0; j < 125; ++j)
    EXPECT_EQ(lfsrOut[1 + j], 0xCE + bits[2 * j] + 16 * bits[2 * j + 1]) << "byte " << 1 + j;
  for (size_t i = 126; i < kSequenceLength; ++i) EXPECT_EQ(lfsrOut[i], kClock) << "byte " << i;
}

// Literal bytes, so that a mistake made alike in the table and in generator_bits still shows.
TEST(BootSequence, HostTableStartsAndEndsWithTheKnownBytes) {
  const Bytes start = {0xCF, 0xDE, 0xDE, 0xDF, 0xCE, 0xDF, 0xDF, 0xDE, 0xDE};
  EXPECT_EQ(Bytes(lfsrOut.begin(), lfsrOut.begin() + 9), start);
  EXPECT_EQ(lfsrOut[125], 0xDE);  // the last byte that carries bits
  EXPECT_EQ(lfsrOut[126], kClock);
}

TEST(BootSequence, ChipTableFollowsTheGeneratorRule) {
  const std::vector<int> answer = good_answer();
  ASSERT_EQ(lfsrIn.size(), static_cast<size_t>(kAnswerLength));
  for (int j = 0; j < kAnswerLength; ++j) EXPECT_EQ(lfsrIn[j], answer[j]) << "byte " << j;
}

TEST(BootSequence, ChipTableStartsAndEndsWithTheKnownBytes) {
  EXPECT_EQ(Bytes(lfsrIn.begin(), lfsrIn.begin() + 8), (Bytes{0xEC, 0x8C, 0x8C, 0x8F, 0xEF, 0x8F, 0xEC, 0xEF}));
  EXPECT_EQ(Bytes(lfsrIn.end() - 4, lfsrIn.end()), (Bytes{0x8F, 0x8C, 0x8F, 0x8F}));
}

// On the line a host bit is a low pulse: one bit-time for a 1, two for a 0.
TEST(BootSequence, HostBytesCarryTheirBitsAsPulseWidths) {
  const std::vector<int> bits = generator_bits(250);
  // The start bit is low and the data bits follow lowest first. 0xCF therefore gives the start bit
  // alone as one low bit-time, then its bits 4 and 5 as a pulse of two.
  auto width = [](int bit) { return bit ? 1 : 2; };
  EXPECT_EQ(sim::low_pulses(lfsrOut[0]), (std::vector<int>{1, 2}));
  for (int j = 0; j < 125; ++j)
    EXPECT_EQ(sim::low_pulses(lfsrOut[1 + j]), (std::vector<int>{width(bits[2 * j]), width(bits[2 * j + 1])}))
        << "byte " << 1 + j;
  EXPECT_EQ(sim::low_pulses(kClock), (std::vector<int>{1, 1, 1, 1}));
}

// The chip's bits come back as pulses of one bit-time (1) or three (0).
TEST(BootSequence, ChipBytesCarryTheirBitsAsPulseWidths) {
  const std::vector<int> bits = generator_bits(500);
  // In 0x8C the start bit runs on into bits 0 and 1, which makes three bit-times; bits 4, 5 and 6
  // make the second pulse of three. Setting a bit's two copies leaves one low bit-time.
  auto width = [](int bit) { return bit ? 1 : 3; };
  for (int j = 0; j < kAnswerLength; ++j)
    EXPECT_EQ(sim::low_pulses(lfsrIn[j]), (std::vector<int>{width(bits[250 + 2 * j]), width(bits[251 + 2 * j])}))
        << "byte " << j;
}

// ------------------------------------------------------------ prop_connect

TEST_F(Handshake, SendsTheWholeSequenceInOneWriteThenFourClocks) {
  chip_answers(good_answer());
  Connect c = connect();
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.err, kProbing);
  const fake::Serial& s = fake::serial();
  // This has to stop the test on a mismatch: with a shorter output the iterators below would run
  // past its end.
  ASSERT_EQ(s.output.size(), kSequenceLength + 4);
  EXPECT_EQ(Bytes(s.output.begin(), s.output.begin() + kSequenceLength), Bytes(lfsrOut.begin(), lfsrOut.end()));
  EXPECT_EQ(s.write_sizes, (std::vector<int>{251, 1, 1, 1, 1}));
  EXPECT_EQ(Bytes(s.output.end() - 4, s.output.end()), Bytes(4, kClock));
}

TEST_F(Handshake, AnswerIsGatheredFromAnyNumberOfPieces) {
  for (int pieces : {1, 3, 4, 40}) {
    SCOPED_TRACE("pieces " + std::to_string(pieces));
    fake::reset();
    const std::vector<int> delivered = in_pieces(good_answer(), pieces);
    chip_answers(delivered);
    // With verbose on, a complaint about a short or invalid answer would appear in the output, so
    // the bare probing line shows there was none.
    verbose = 1;
    Connect c = connect();
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, kProbing);
    EXPECT_EQ(fake::serial().timeouts, 0);
    expect_reads_ask_for_missing(piece_sizes(delivered));
    // The answer reads, then one read per version pair.
    EXPECT_EQ(fake::serial().read_sizes.size(), static_cast<size_t>(pieces) + 4);
  }
}

TEST_F(Handshake, AnswerThatStopsShortIsNoPropeller) {
  std::vector<int> answer = good_answer();
  answer.resize(124);
  // Four pieces of 31 bytes: the reads ask for 125, 94, 63 and 32, then for the one byte still
  // missing, and that last read times out.
  const std::vector<int> delivered = in_pieces(answer, 4);
  chip_answers(delivered, {});
  verbose = 1;
  Connect c = connect();
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.err, kProbing + kShort);
  expect_reads_ask_for_missing(piece_sizes(delivered));
  EXPECT_EQ(fake::serial().read_sizes.back(), 1);
  EXPECT_EQ(fake::serial().timeouts, 1);
  EXPECT_EQ(fake::serial().output.size(), kSequenceLength);  // no version clocks
}

TEST_F(Handshake, ShortAnswerIsSilentWithoutVerbose) {
  std::vector<int> answer = good_answer();
  answer.resize(60);
  chip_answers(answer, {});
  Connect c = connect();
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.err, kProbing);
}

TEST_F(Handshake, NothingAttachedCostsOneReadTimeout) {
  // One read of the full length that gets nothing ends the attempt; silence is not retried.
  verbose = 1;
  Connect c = connect();
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.err, kProbing + kShort);
  EXPECT_EQ(fake::serial().timeouts, 1);
  EXPECT_EQ(fake::serial().read_sizes, (std::vector<int>{kAnswerLength}));
}

// The -d line for a wrong answer byte 17.
std::string byte_17_error(int received) {
  char line[80];
  snprintf(line, sizeof line, "Signature byte #17 error: Wanted %02X, but received %02X\n", lfsrIn[17], received);
  return line;
}

TEST_F(Handshake, WrongSignatureByteIsReportedAloneWithDiagnose) {
  std::vector<int> answer = good_answer();
  answer[17] ^= 0x03;  // still a well-framed answer byte, the other bit value
  answer[18] ^= 0x60;  // later differences are not looked at
  answer[90] ^= 0x63;
  chip_answers(answer);
  diagnose = 1;
  verbose = 1;
  Connect c = connect();
  EXPECT_EQ(c.result, -1);
  // The comparison stops at the first difference, so bytes 18 and 90 leave no line of their own.
  EXPECT_EQ(c.err, kProbing + byte_17_error(answer[17]) + kInvalid);
  EXPECT_EQ(fake::serial().output.size(), kSequenceLength);  // no version clocks
}

TEST_F(Handshake, WrongSignatureShowsOnlyTheVerboseLineWithoutDiagnose) {
  std::vector<int> answer = good_answer();
  answer[17] ^= 0x03;
  chip_answers(answer);
  verbose = 1;
  EXPECT_EQ(connect().err, kProbing + kInvalid);
  fake::reset();
  chip_answers(answer);
  // fake::reset() renews the port, not the program's settings, so verbose has to be turned off
  // here.
  verbose = 0;
  EXPECT_EQ(connect().err, kProbing);
}

TEST_F(Handshake, ByteThatBreaksTheFrameIsReportedByTheClockingBitsFirst) {
  struct Case {
    int received;
    const char* masked;
  };
  // The message shows the byte masked with 0x9C, the bits that are fixed in the frame; a good byte
  // leaves 0x8C. 0xFF leaves 0x9C, wrong in bit 4, and 0x0C stays 0x0C, wrong in bit 7.
  for (Case k : {Case{0x00, "0x00"}, Case{0xFF, "0x9C"}, Case{0x0C, "0x0C"}}) {
    SCOPED_TRACE(k.masked);
    fake::reset();
    std::vector<int> answer = good_answer();
    answer[17] = k.received;
    chip_answers(answer);
    diagnose = 1;
    verbose = 1;
    Connect c = connect();
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, kProbing + "Clocking bits of signature are incorrect:Expected 1??0:11??:(0x8C) Got " +
                         k.masked + "\n" + byte_17_error(k.received) + kInvalid);
  }
}

TEST_F(Handshake, VersionIsBuiltFromFourPairsLowestFirst) {
  struct Case {
    std::vector<int> replies;
    int version;
  };
  // The pairs weigh 1, 4, 16 and 64: 0xEC in the last place is 2 * 64 = 128, and four times 0xEF
  // is 3 + 12 + 48 + 192 = 255. Version 0 is a result of its own, distinct from the -1 of a
  // failure.
  const std::vector<Case> cases = {
      {{0x8F, 0x8C, 0x8C, 0x8C}, 1},   {{0x8C, 0x8F, 0x8C, 0x8C}, 4},   {{0xEC, 0x8C, 0x8C, 0x8C}, 2},
      {{0x8C, 0x8C, 0x8C, 0xEC}, 128}, {{0xEF, 0xEF, 0xEF, 0xEF}, 255}, {{0x8C, 0x8C, 0x8C, 0x8C}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("version " + std::to_string(k.version));
    fake::reset();
    chip_answers(good_answer(), k.replies);
    EXPECT_EQ(connect().result, k.version);
  }
}

TEST_F(Handshake, AFailedVersionReadMeansNoPropeller) {
  // A missing or malformed reply at each of the four places; the pairs
  // around it would make up a version of 1 or more.
  for (int failing = 0; failing < 4; ++failing) {
    // 0x8D has a good frame, but its bits 0 and 1, two copies of one bit, disagree.
    for (int reply : {kTimeout, 0x8D}) {
      SCOPED_TRACE("pair " + std::to_string(failing) + " reply " + std::to_string(reply));
      fake::reset();
      std::vector<int> replies = {0xEF, 0xEF, 0xEF, 0xEF};
      replies[failing] = reply;
      chip_answers(good_answer(), replies);
      EXPECT_EQ(connect().result, -1);
    }
  }
}

TEST_F(Handshake, InputBeforeTheCallIsDiscarded) {
  // Left in the queue, these three bytes would be read as the start of the answer and shift the
  // real one out of place.
  fake::deliver({0x55, 0xAA, 0x8C});  // left over from whatever the port saw before
  chip_answers(good_answer());
  EXPECT_EQ(connect().result, 1);
  EXPECT_EQ(fake::serial().flushes, 1);
}

TEST_F(Handshake, DtrIsPulsedOnceOrTwiceWithDoubleReset) {
  chip_answers(good_answer());
  EXPECT_EQ(connect().result, 1);
  EXPECT_EQ(fake::serial().dtr, (std::vector<std::string>{"set", "clr"}));

  fake::reset();
  chip_answers(good_answer());
  double_reset = 1;
  EXPECT_EQ(connect().result, 1);
  EXPECT_EQ(fake::serial().dtr, (std::vector<std::string>{"set", "clr", "set", "clr"}));
}

// The sleeps can only be longer than asked for, never shorter.
TEST_F(Handshake, PulseAndResetDelayTakeAtLeastTheirTime) {
  struct Case {
    int reset_delay;
    int double_reset;
    int least_ms;
  };
  // With neither option the floor is 110 ms; the second pulse adds 30, and a reset_delay of 60
  // adds its 60.
  for (Case k : {Case{0, 0, 110}, Case{0, 1, 140}, Case{60, 0, 170}}) {
    SCOPED_TRACE("reset_delay " + std::to_string(k.reset_delay) + " double " + std::to_string(k.double_reset));
    fake::reset();
    chip_answers(good_answer());
    reset_delay = k.reset_delay;
    double_reset = k.double_reset;
    // Real time, because the port's own clock moves with the port's work and not with the
    // program's sleeps.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect().result, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), k.least_ms);
  }
}

TEST_F(Handshake, ResetDelayLinesOnlyWithVerboseAndADelay) {
  struct Case {
    int reset_delay;
    int verbose;
    std::string err;
  };
  // The delay lines need both settings, and they come before the probing line.
  const std::vector<Case> cases = {
      {20, 1, "delaying before reset\nreset\n" + kProbing},
      {20, 0, kProbing},
      {0, 1, kProbing},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("reset_delay " + std::to_string(k.reset_delay) + " verbose " + std::to_string(k.verbose));
    fake::reset();
    chip_answers(good_answer());
    reset_delay = k.reset_delay;
    verbose = k.verbose;
    Connect c = connect();
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, k.err);
  }
}

TEST_F(Handshake, FailedSequenceWriteIsReportedInPerrorForm) {
  fake::serial().writes_fail = true;
  Connect c = connect();
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.err, kProbing + "prop_connect() probing for propeller signature: Input/output error\n");
  // A failed write ends the call at once, without waiting for an answer that cannot come.
  EXPECT_TRUE(fake::serial().read_sizes.empty());
}

// ------------------------------------------------------------ Get2Unaligned

class TwoBits : public Handshake {
 protected:
  struct Read {
    int result;
    std::string err;
  };
  Read read_pair(int reply) {
    // The reply is due once one byte in total has been written, so the port must be fresh: a
    // second call without fake::reset() would find its reply there before the clock goes out.
    fake::deliver_after(1, {reply});
    testing::internal::CaptureStderr();
    int result = Get2Unaligned(kPort);
    return {result, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(TwoBits, ValidRepliesGiveTheirPair) {
  struct Case {
    int reply;
    int pair;
  };
  for (Case k : {Case{0x8C, 0}, Case{0x8F, 1}, Case{0xEC, 2}, Case{0xEF, 3}}) {
    SCOPED_TRACE(k.reply);
    fake::reset();
    diagnose = 1;
    Read r = read_pair(k.reply);
    EXPECT_EQ(r.result, k.pair);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fake::serial().output, Bytes{kClock});
  }
}

TEST_F(TwoBits, InvalidRepliesAreReportedWithDiagnose) {
  struct Case {
    int reply;
    std::string err;
  };
  // A reply can fail in two ways: its frame is good but two copies of a bit differ, which gives
  // one line, or the frame itself is wrong, which adds a second line with the byte masked by 0x9C.
  const std::vector<Case> cases = {
      {0x8D, "Invalid reply 8D\n"},  // bits 0 and 1 differ, frame intact
      {0xAC, "Invalid reply AC\n"},  // bits 5 and 6 differ, frame intact
      {0x00, "Invalid reply 00\nExpected frame 1??0:11??, got 00\n"},
      {0x0C, "Invalid reply 0C\nExpected frame 1??0:11??, got 0C\n"},
      {0xFF, "Invalid reply FF\nExpected frame 1??0:11??, got 9C\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    fake::reset();
    diagnose = 1;
    Read r = read_pair(k.reply);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, k.err);

    // The same reply again without diagnose: the result stays -1, and just the message goes.
    fake::reset();
    diagnose = 0;
    r = read_pair(k.reply);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TwoBits, NoReplyGivesMinusOneQuietly) {
  // With diagnose on, an invalid reply would be reported; a missing one is not, so the two can be
  // told apart.
  diagnose = 1;
  Read r = read_pair(kTimeout);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "");
}

using TwoBitsDeathTest = TwoBits;

TEST_F(TwoBitsDeathTest, ClockThatCannotBeSentEndsTheProgram) {
  fake::serial().writes_fail = true;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run; the
  // pattern is matched against what the child wrote to standard error.
  EXPECT_EXIT(Get2Unaligned(kPort), testing::ExitedWithCode(1),
              "^Sending of serial data failed:: Input/output error\n$");
}

// ------------------------------------------------------------ ESendByte

using SendByteOrExit = Handshake;
using SendByteOrExitDeathTest = Handshake;

TEST_F(SendByteOrExit, SendsTheByte) {
  ESendByte(kPort, 0xA5);
  EXPECT_EQ(fake::serial().output, Bytes{0xA5});
}

TEST_F(SendByteOrExitDeathTest, FailedSendEndsTheProgramWithStatusOne) {
  fake::serial().writes_fail = true;
  EXPECT_EXIT(ESendByte(kPort, 0xA5), testing::ExitedWithCode(1),
              "^Sending of serial data failed:: Input/output error\n$");
}

// ------------------------------------------------------------ SendBlockData

using BlockWrite = Handshake;

Bytes numbered(size_t size) {
  Bytes bytes(size);
  // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 1024
  // is 4, so a chunk sent twice or from the wrong offset shows in the output.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return bytes;
}

TEST_F(BlockWrite, WritesInChunksOfAtMost1024) {
  struct Case {
    int length;
    std::vector<int> writes;
  };
  // The lengths sit around the chunk edge: 1024 must not be followed by an empty write, and 1025
  // and 2049 leave a last chunk of one byte.
  const std::vector<Case> cases = {
      {2500, {1024, 1024, 452}}, {2049, {1024, 1024, 1}}, {1024, {1024}}, {1025, {1024, 1}}, {251, {251}}, {1, {1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    fake::reset();
    const Bytes data = numbered(static_cast<size_t>(k.length));
    EXPECT_EQ(SendBlockData(kPort, data.data(), k.length), k.length);
    EXPECT_EQ(fake::serial().write_sizes, k.writes);
    EXPECT_EQ(fake::serial().output, data);
  }
}

TEST_F(BlockWrite, EmptyBlockWritesNothing) {
  const Bytes data = numbered(4);
  // The pointer is valid and the length alone is 0; the result is 0, not the -1 of an error.
  EXPECT_EQ(SendBlockData(kPort, data.data(), 0), 0);
  EXPECT_TRUE(fake::serial().write_sizes.empty());
}

TEST_F(BlockWrite, WriteErrorGivesMinusOne) {
  fake::serial().writes_fail = true;
  const Bytes data = numbered(3000);
  EXPECT_EQ(SendBlockData(kPort, data.data(), 3000), -1);
  // The port records the size of a write even when it fails, so the one entry is the failed
  // attempt itself.
  EXPECT_EQ(fake::serial().write_sizes, (std::vector<int>{1024}));  // no further chunk after the failure
}

}  // namespace
