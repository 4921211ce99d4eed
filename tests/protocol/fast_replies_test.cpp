// The fast path's readers of the EEPROM programming's answers, over the
// scripted port: the loader reports every 2 KB once, so no chip can keep a
// run going by reporting progress without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "fake_serial.h"
#include "fast.h"
#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "start_settings.h"

namespace {

// A fast load of the empty program on a crystal clock, with -e or not, whose
// chip answers as the script queued on the fake port says; 0 when it loaded.
int fast_load_of_the_empty_program(bool with_eeprom, const std::function<void()>& script) {
  restore_start_settings();
  fake::reset();
  eeprom = with_eeprom ? 1 : 0;
  reset_line = kResetNone;
  const std::vector<uint8_t> image = sim::with_clock(sim::make_empty_program(), 80000000, 0x6F);
  std::copy(image.begin(), image.end(), buffer);
  const int length = EncodeBinary(static_cast<uint32_t>(image.size()));
  const std::vector<unsigned char> stream(encodedBuffer, encodedBuffer + length);
  script();
  testing::internal::CaptureStderr();
  const int result = fast_upload(0, 460800, static_cast<uint32_t>(image.size()), stream.data(), length);
  testing::internal::GetCapturedStderr();
  return result == 0 && transfer_failed == 0 ? 0 : 1;
}

// A -e fast load whose chip, after the ROM's checksum reply, the hello,
// packet 0 taken and the check's "K", reports `steps` times 2 KB
// programmed, then "P" and "V".
int eeprom_load_with_progress_steps(int steps) {
  return fast_load_of_the_empty_program(true, [steps] {
    std::vector<int> replies = {0xF8, 0xF1, 0xA0, 'K'};
    replies.insert(replies.end(), static_cast<size_t>(steps), 'w');
    replies.insert(replies.end(), {'P', 'V'});
    fake::deliver_after_writes(1, replies);
  });
}

TEST(FastReplies, TheLoadersSixteenProgressStepsThenProgrammedAndVerifiedLoad) {
  EXPECT_EQ(eeprom_load_with_progress_steps(16), 0);
}

TEST(FastReplies, ProgressBeyondThe32KbIsNoLoaderAndFailsTheProgramming) {
  EXPECT_EQ(eeprom_load_with_progress_steps(17), 1);
  EXPECT_EQ(eeprom_load_with_progress_steps(5000), 1);
}

// A reply that reaches the port just as the host's wait for it gives up is
// there by the deadline: it is taken, and the host sends nothing more (no
// fill, no resend) into the program the loader has started.
TEST(FastReplies, TheCheckAnswerThatComesAsTheWaitEndsIsTaken) {
  const int result = fast_load_of_the_empty_program(false, [] {
    fake::deliver_after_writes(1, {0xF8, 0xF1, 0xA0});
    // Writes: the launcher, packet 0, the image's one packet; then its "K".
    fake::deliver_as_wait_ends(3, {'K'});
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake::serial().sent.size(), 3u) << "nothing after the last packet";
}

// A refusal read before the last packet can have reached the loader is an
// earlier packet's, late: the host keeps waiting for this one's answer and
// sends nothing more into the program the loader starts.
TEST(FastReplies, ARefusalBeforeThePacketIsWholeIsNotItsAnswer) {
  const int result = fast_load_of_the_empty_program(false, [] {
    fake::deliver_after_writes(1, {0xF8, 0xF1, 0xA0});
    fake::deliver_after_writes(3, {0xEE, 'K'});
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake::serial().sent.size(), 3u) << "nothing after the last packet";
}

// An answer that comes only after the host gave up waiting (it sent the
// fill) still says the packet was taken: the host goes on, and does not
// send that packet again, which would reach the started program.
TEST(FastReplies, AnAnswerThatComesAfterTheFillStillTakesThePacket) {
  const int result = fast_load_of_the_empty_program(false, [] {
    fake::deliver_after_writes(1, {0xF8, 0xF1, 0xA0});
    // Writes: the launcher, packet 0, the image's one packet, the fill.
    fake::deliver_after_writes(4, {'K'});
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake::serial().sent.size(), 4u) << "no resend after the fill";
}

}  // namespace
