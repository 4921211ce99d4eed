// The fast path's readers of the loader's answers, over the scripted port:
// an answer counts only once the packet it answers can be whole at the
// loader; no few bit errors, lost or doubled bytes turn a failure into a
// success; stray bytes in the EEPROM stages are skipped; the loader reports
// every 2 KB once, so no chip can keep a run going by reporting progress
// without end; and nothing goes to the chip after the last packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "fast.h"
#include "fast_loader.h"
#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "start_settings.h"

namespace {

using Answer = std::vector<int>;

const int kRate = 460800;
const int kHello = fast_loader::kSym_HELLO;
const int kTaken = fast_loader::kSym_TAKEN;
const int kRefused = fast_loader::kSym_REFUSED;
const int kProgress = fast_loader::kSym_PROGRESS_2KB;

// A result of the loader: its byte, then the complement.
Answer result(int code) { return {code, code ^ 0xFF}; }

// An answer of the scripted chip, which it sends once the host's write
// number `after_write` (from 1) has left the line.
struct Reply {
  int after_write;
  Answer bytes;
  bool loaders = true;  // the fast loader's (the ROM's reply is not)
};

// The writes of the fast load of the empty program: the launcher, packet 0
// (the loader's extension), the image's one packet with its tail. The chip
// answers the launcher with the ROM's OK and the hello, packet 0 with its
// acceptance, and the last packet with `last`: the check's result and,
// with -e, what the EEPROM stages say.
std::vector<Reply> load_answers(const std::vector<Answer>& last) {
  std::vector<Reply> replies = {{1, {0xF8}, false}, {1, {kHello}}, {2, {kTaken}}};
  for (const Answer& answer : last) replies.push_back({3, answer});
  return replies;
}

// The check passed, 16 steps of 2 KB, then these stage results.
std::vector<Answer> eeprom_answers(const std::vector<Answer>& stages) {
  std::vector<Answer> answers = {result(fast_loader::kSym_GOOD)};
  answers.insert(answers.end(), 16, Answer{kProgress});
  answers.insert(answers.end(), stages.begin(), stages.end());
  return answers;
}

void deliver(const std::vector<Reply>& replies) {
  for (const Reply& reply : replies) fake::deliver_after_write_ends(reply.after_write, reply.bytes);
}

struct Load {
  int status;       // 0 when it loaded
  std::string err;  // what it said
};

// A fast load of the empty program on a crystal clock, with -e or not, whose
// chip answers as the script queued on the fake port says.
Load fast_load_of_the_empty_program(bool with_eeprom, const std::function<void()>& script) {
  restore_start_settings();
  fake::reset();
  fake::serial().baud = kRate;  // the packets' line time
  static char name[] = "prog.binary";
  file_name[0] = name;
  eeprom = with_eeprom ? 1 : 0;
  reset_line = kResetNone;
  const std::vector<uint8_t> image = sim::with_clock(sim::make_empty_program(), 80000000, 0x6F);
  std::copy(image.begin(), image.end(), buffer);
  const int length = EncodeBinary(static_cast<uint32_t>(image.size()));
  const std::vector<unsigned char> stream(encodedBuffer, encodedBuffer + length);
  script();
  testing::internal::CaptureStderr();
  const int status = fast_upload(0, kRate, static_cast<uint32_t>(image.size()), stream.data(), length);
  Load load;
  load.err = testing::internal::GetCapturedStderr();
  load.status = status == 0 && transfer_failed == 0 ? 0 : 1;
  return load;
}

int load_with(bool with_eeprom, const std::vector<Reply>& replies) {
  return fast_load_of_the_empty_program(with_eeprom, [&] { deliver(replies); }).status;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ------------------------------------------------------------ progress

// A -e fast load whose chip, after the check's result, reports `steps`
// times 2 KB programmed, then the programming and verify results.
int eeprom_load_with_progress_steps(int steps) {
  std::vector<Answer> last = {result(fast_loader::kSym_GOOD)};
  last.insert(last.end(), static_cast<size_t>(steps), Answer{kProgress});
  last.push_back(result(fast_loader::kSym_PROGRAMMED));
  last.push_back(result(fast_loader::kSym_VERIFIED));
  return load_with(true, load_answers(last));
}

TEST(FastReplies, TheLoadersSixteenProgressStepsThenProgrammedAndVerifiedLoad) {
  EXPECT_EQ(eeprom_load_with_progress_steps(16), 0);
}

// A step or a few doubled on the line are strays, not a failure; a chip
// that reports far more is no loader, and fails the programming.
TEST(FastReplies, ProgressBeyondThe32KbIsNoLoaderAndFailsTheProgramming) {
  EXPECT_EQ(eeprom_load_with_progress_steps(17), 0);
  EXPECT_EQ(eeprom_load_with_progress_steps(24), 0);
  EXPECT_EQ(eeprom_load_with_progress_steps(25), 1);
  EXPECT_EQ(eeprom_load_with_progress_steps(5000), 1);
}

// ------------------------------------------------ when an answer counts

// A reply that reaches the port just as the host's wait for it gives up is
// there by the deadline: it is taken, and the host sends nothing more (no
// fill, no resend) into the program the loader has started.
TEST(FastReplies, TheCheckAnswerThatComesAsTheWaitEndsIsTaken) {
  const Load load = fast_load_of_the_empty_program(false, [] {
    deliver(load_answers({}));
    fake::deliver_as_wait_ends(3, result(fast_loader::kSym_GOOD));
  });
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(fake::serial().sent.size(), 3u) << "nothing after the last packet";
}

// A refusal read before the last packet can have reached the loader is an
// earlier packet's, late: the host keeps waiting for this one's answer and
// sends nothing more into the program the loader starts.
TEST(FastReplies, ARefusalBeforeThePacketIsWholeIsNotItsAnswer) {
  const Load load = fast_load_of_the_empty_program(false, [] {
    deliver(load_answers({result(fast_loader::kSym_GOOD)}));
    fake::deliver_after_writes(3, {kRefused});
  });
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(fake::serial().sent.size(), 3u) << "nothing after the last packet";
}

// A refusal that comes before the last packet can be whole, and then
// silence: the loader refused something else (a copy of an earlier packet
// on the line) and lost the last packet in its wait for a quiet line, so it
// listens still. That one case gets the fill and the packet again.
TEST(FastReplies, ALoaderThatRefusedTooEarlyAndFellSilentGetsTheLastPacketAgain) {
  const Load load = fast_load_of_the_empty_program(false, [] {
    deliver(load_answers({}));
    fake::deliver_after_writes(3, {kRefused});
    // Writes: the launcher, packet 0, the last packet, the fill, the last again.
    fake::deliver_after_write_ends(5, result(fast_loader::kSym_GOOD));
  });
  EXPECT_EQ(load.status, 0) << load.err;
  ASSERT_EQ(fake::serial().sent.size(), 5u);
  EXPECT_EQ(fake::serial().sent[4].size, fake::serial().sent[2].size) << "the last packet, again";
}

// Answers read while the packet is still on its way to the loader belong
// to no attempt, however right they look: a result of the check while the
// last packet goes out, and a burst that answers every packet at once
// before the loader has had the first.
TEST(FastReplies, AnswersBeforeThePacketIsWholeAreNoAttemptsAndLoadNothing) {
  struct Case {
    const char* name;
    int after_write;
    Answer early;
  } cases[] = {
      {"the check's result", 3, result(fast_loader::kSym_GOOD)},
      {"a burst", 2, {kTaken, kTaken + 1, kTaken, kTaken + 1, fast_loader::kSym_GOOD, fast_loader::kSym_GOOD ^ 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> replies = load_answers({});
    if (c.after_write == 2) replies.pop_back();  // and packet 0 is never taken
    const Load load = fast_load_of_the_empty_program(false, [&] {
      deliver(replies);
      fake::deliver_after_writes(c.after_write, c.early);
    });
    EXPECT_EQ(load.status, 1) << load.err;
    EXPECT_FALSE(has(load.err, "Loaded through the fast loader")) << load.err;
  }
}

// The port changes its rate only once what it holds has gone out at the
// old one: bytes still queued would reach the loader garbled. Here the
// check's result comes while the last packet's tail is still going out.
TEST(FastReplies, TheRateChangesOnlyOnceTheOutputHasGone) {
  const Load load = fast_load_of_the_empty_program(false, [] {
    fake::serial().drain_waits = true;  // a USB adapter's driver
    deliver(load_answers({}));
    fake::deliver_after_write_ends(3, result(fast_loader::kSym_GOOD), -100);
  });
  ASSERT_EQ(load.status, 0) << load.err;
  const std::vector<int64_t>& queued = fake::serial().queued_at_line_changes;
  ASSERT_GE(queued.size(), 2u) << "to the loader's rate and back";
  for (int64_t bytes : queued) EXPECT_EQ(bytes, 0);
}

// An answer that comes only after the host gave up waiting (it sent the
// fill) still says the packet was taken: the host goes on, and does not
// send that packet again. After the last packet there is no fill at all.
TEST(FastReplies, AnAnswerThatComesAfterTheFillStillTakesThePacket) {
  const Load load = fast_load_of_the_empty_program(false, [] {
    // Writes: the launcher, packet 0, its fill, the image's one packet.
    deliver({{1, {0xF8}}, {1, {kHello}}, {3, {kTaken}}, {4, result(fast_loader::kSym_GOOD)}});
  });
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(fake::serial().sent.size(), 4u) << "no resend after the fill";
}

// The check takes its time and its result may be late (a busy host, an
// adapter): the last packet's answer is waited for 2 s beyond the check,
// and when none comes the host cannot know whether the program has
// started: it says so and sends nothing more, neither fill nor packet.
TEST(FastReplies, NothingGoesAfterTheLastPacketWhateverItsAnswer) {
  struct Case {
    const char* name;
    int64_t late_ms;  // -1: no result at all
    int status;
  } cases[] = {{"300 ms late", 300, 0}, {"1200 ms late", 1200, 0}, {"never", -1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Load load = fast_load_of_the_empty_program(false, [&] {
      deliver(load_answers({}));
      if (c.late_ms >= 0) fake::deliver_after_write_ends(3, result(fast_loader::kSym_GOOD), c.late_ms * 1000);
    });
    EXPECT_EQ(load.status, c.status) << load.err;
    EXPECT_EQ(fake::serial().sent.size(), 3u) << "nothing after the last packet";
    EXPECT_EQ(has(load.err,
                  "Error: no clear answer from the fast loader to the end of prog.binary: it may or may not have "
                  "started the program\n"),
              c.status != 0)
        << load.err;
  }
}

// ------------------------------------------------ faults on the answers

// One fault on the loader's answers: bits flipped in one answer (bit
// numbers over its bytes, 8 a byte), or one of its bytes lost or doubled.
struct Fault {
  size_t reply;
  std::vector<size_t> flips;
  int dropped = -1;
  int doubled = -1;
};

std::vector<Reply> with_fault(std::vector<Reply> replies, const Fault& f) {
  Answer& bytes = replies[f.reply].bytes;
  for (size_t bit : f.flips) bytes[bit / 8] ^= 1 << (bit % 8);
  if (f.doubled >= 0) bytes.insert(bytes.begin() + f.doubled, bytes[static_cast<size_t>(f.doubled)]);
  if (f.dropped >= 0) bytes.erase(bytes.begin() + f.dropped);
  return replies;
}

std::string describe(const std::vector<Reply>& replies) {
  std::string text;
  char hex[8];
  for (const Reply& reply : replies) {
    text += " |";
    for (int byte : reply.bytes) {
      snprintf(hex, sizeof hex, " %02X", byte);
      text += hex;
    }
  }
  return text;
}

// Every fault on the loader's answers from the check's result on: each
// single bit and each pair of bits of an answer flipped, each of its bytes
// lost, each doubled.
std::vector<Fault> every_fault(const std::vector<Reply>& replies) {
  std::vector<Fault> faults;
  for (size_t r = 3; r < replies.size(); ++r) {
    const size_t bits = 8 * replies[r].bytes.size();
    for (size_t a = 0; a < bits; ++a) {
      faults.push_back({r, {a}});
      for (size_t b = a + 1; b < bits; ++b) faults.push_back({r, {a, b}});
    }
    for (size_t i = 0; i < replies[r].bytes.size(); ++i) {
      faults.push_back({r, {}, static_cast<int>(i)});
      faults.push_back({r, {}, -1, static_cast<int>(i)});
    }
  }
  return faults;
}

struct Failure {
  const char* name;
  bool eeprom;
  std::vector<Answer> last;  // what the loader says after the last packet
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FastFailure : public ::testing::TestWithParam<Failure> {};

// A load that failed on the chip never reads as loaded, programmed or
// verified, whatever one or two bit errors, a lost or a doubled byte do
// to the loader's answers.
TEST_P(FastFailure, NoFaultOnItsAnswersMakesItASuccess) {
  const Failure& f = GetParam();
  const std::vector<Reply> replies = load_answers(f.last);
  ASSERT_EQ(load_with(f.eeprom, replies), 1) << "the failure itself";
  int runs = 0;
  for (const Fault& fault : every_fault(replies)) {
    const std::vector<Reply> faulty = with_fault(replies, fault);
    ASSERT_EQ(load_with(f.eeprom, faulty), 1) << "a success from" << describe(faulty);
    ++runs;
  }
  EXPECT_GT(runs, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FastFailure,
    ::testing::Values(
        Failure{"BadSpinSum", false, {result(fast_loader::kSym_BAD_SUM)}},
        Failure{"RamDiffers", false, {result(fast_loader::kSym_BAD_CHECK)}},
        Failure{"EepromBadSpinSum", true, {result(fast_loader::kSym_BAD_SUM)}},
        Failure{"EepromRamDiffers", true, {result(fast_loader::kSym_BAD_CHECK)}},
        Failure{"NotProgrammed", true, eeprom_answers({result(fast_loader::kSym_NOT_PROGRAMMED)})},
        Failure{"NotVerified", true,
                eeprom_answers({result(fast_loader::kSym_PROGRAMMED), result(fast_loader::kSym_NOT_VERIFIED)})}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

// ----------------------------------------------- stray bytes in the stages

// The EEPROM cog goes on and finishes right whatever stray bytes the line
// brings meanwhile: none of these is a failure. A doubled byte of a
// result, a progress byte changed or lost, a 00 before any answer.
TEST(FastReplies, StrayBytesInTheEepromStagesAreSkipped) {
  const std::vector<Reply> good = load_answers(
      eeprom_answers({result(fast_loader::kSym_PROGRAMMED), result(fast_loader::kSym_VERIFIED)}));
  ASSERT_EQ(load_with(true, good), 0);
  std::vector<std::vector<Reply>> strays;
  for (size_t r = 3; r < good.size(); ++r) {
    std::vector<Reply> zero = good;
    zero[r].bytes.insert(zero[r].bytes.begin(), 0x00);
    strays.push_back(zero);
    if (good[r].bytes.size() == 2) {
      for (int i : {0, 1}) strays.push_back(with_fault(good, {r, {}, -1, i}));
      continue;
    }
    strays.push_back(with_fault(good, {r, {}, 0}));
    for (size_t bit = 0; bit < 8; ++bit) strays.push_back(with_fault(good, {r, {bit}}));
  }
  for (const std::vector<Reply>& replies : strays) EXPECT_EQ(load_with(true, replies), 0) << describe(replies);
}

}  // namespace
