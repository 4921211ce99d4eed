// The first-stage load over a USB serial adapter, end to end: the driver
// takes 4096 bytes at once, so a write returns long before its bytes are on
// the line, and the chip may run on the slowest RC clock its data sheet
// allows (8 MHz: 150 ms to add up its RAM, 4.7 s to program the EEPROM,
// 2.0 s to verify it). Every load the chip accepts must be reported as good,
// and no poll byte may reach the chip once its last reply is in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Faults = std::vector<std::string>;

constexpr int64_t kMs = 1000000;
const Faults kSlowestChip = {"rc-clock=8"};
const std::string kUsingUsb0 = "Using Propeller (version 1) on port /dev/ttyUSB0 for upload\n";

int64_t frame_ns(int baud) { return 10 * 1000000000LL / baud; }

Bytes reply_bytes(const sim::ChipRecord& chip) {
  Bytes bytes;
  for (const sim::ChipRecord::Reply& r : chip.replies) bytes.push_back(r.value);
  return bytes;
}

// A .binary arrives whole, a full EEPROM image as far as the ROM needs it:
// either way the RAM is the file's, with zeros and the stack markers.
void expect_loaded(const sim::ChipRecord& chip, const Bytes& file, int command) {
  EXPECT_EQ(chip.command, command);
  EXPECT_TRUE(chip.load_complete);
  EXPECT_EQ(chip.checksum, 0);
  if (file.size() < sim::kChipRam) {
    EXPECT_TRUE(chip.image == file) << "image of " << chip.image.size() << " bytes, file of " << file.size();
  }
  EXPECT_TRUE(chip.ram == sim::rom_ram(file)) << "the RAM the file leaves";
}

// The poll bytes still queued when the last reply came were dropped: every
// byte the chip received after that reply had begun on the line before
// kestrin flushed its output, and the flush followed the reply at once.
void expect_no_poll_after_last_reply(const sim::PortResult& port, int baud) {
  const sim::ChipRecord& chip = port.chip;
  ASSERT_FALSE(chip.replies.empty());
  ASSERT_EQ(port.output_flushes.size(), 1u) << "one output flush, after the last reply";
  const int64_t last_reply = chip.replies.back().t_ns;
  const sim::OutputFlush& flush = port.output_flushes[0];
  EXPECT_GE(flush.t_ns, last_reply);
  EXPECT_LT(flush.t_ns - last_reply, 200 * kMs) << "the flush follows the reply";
  int after = 0;
  for (const sim::ChipRecord::RxByte& b : chip.received) {
    if (b.t_ns <= last_reply) continue;
    ++after;
    EXPECT_LE(b.t_ns, flush.t_ns + frame_ns(baud)) << "a byte reached the chip after the flush";
  }
  EXPECT_LE(after, (flush.t_ns - last_reply) / frame_ns(baud) + 1);
}

class UsbLine : public testing::Test {
 protected:
  // kestrin on port 17 over a paced line with a USB driver's transmit buffer.
  sim::Result run(const std::vector<std::string>& args, const Faults& chip,
                  const std::string& adapter = sim::kAdapterUart) {
    sim::Port port{17, chip};
    port.adapter = adapter;
    sim::Run r{args, {port}, dir.path()};
    r.paced = true;
    r.tx_buffer = sim::kUsbDriverBuffer;
    return sim::run_kestrin(r);
  }


  // A RAM load of `size` bytes at `baud` on the slowest chip.
  void ram_load(int baud, size_t size, const std::string& adapter = sim::kAdapterUart) {
    Bytes file = sim::make_binary(size, 7);
    dir.write("prog.binary", file);
    sim::Result r = run({"-p", "17", "-b", std::to_string(baud), "prog"}, kSlowestChip, adapter);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kProbing + kUsingUsb0);
    const sim::PortResult& port = r.ports.at(17);
    expect_loaded(port.chip, file, 1);
    EXPECT_EQ(reply_bytes(port.chip), Bytes{0xF8});
    expect_no_poll_after_last_reply(port, baud);
  }

  // An EEPROM load of `size` bytes at `baud` on the slowest chip, which
  // programs (in `program_ms`) and verifies inside its windows.
  void eeprom_load(int baud, size_t size, const std::string& adapter = sim::kAdapterUart,
                   const Faults& chip = kSlowestChip, int program_ms = 4700) {
    Bytes file = sim::make_binary(size, 9);
    dir.write("prog.binary", file);
    sim::Result r = run({"-v", "-e", "-p", "17", "-b", std::to_string(baud), "prog"}, chip, adapter);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(r.err.find(kUsingUsb0)), kUsingUsb0 + "Completed upload\n");
    const sim::PortResult& port = r.ports.at(17);
    expect_loaded(port.chip, file, 3);
    ASSERT_EQ(reply_bytes(port.chip), (Bytes{0xF8, 0xF8, 0xF8}));
    const auto& replies = port.chip.replies;
    EXPECT_GE(replies[1].t_ns - replies[0].t_ns, program_ms * kMs);
    EXPECT_GE(replies[2].t_ns - replies[1].t_ns, 2000 * kMs);
    expect_no_poll_after_last_reply(port, baud);
  }

  sim::TempDir dir;
};

// At 19200 the driver's buffer alone is 2.1 s of line time, and at 57600 a
// program that fills the RAM is a long stream; either way the checksum reply
// comes only after the last long has gone out and the chip has added up its
// RAM.
TEST_F(UsbLine, RamLoadAt19200) { ram_load(19200, 2048); }
TEST_F(UsbLine, FullRamLoadAt57600) { ram_load(57600, 32760); }

// At 230400 two bit-times are 69 clocks of an 8 MHz chip, fewer than the
// ROM needs after each long: every long's last pulse leaves it three.
TEST_F(UsbLine, FullRamLoadAt230400) { ram_load(230400, 32760); }

TEST_F(UsbLine, EepromLoadAt19200) { eeprom_load(19200, 1024); }
TEST_F(UsbLine, EepromLoadAt115200) { eeprom_load(115200, 8192); }

// An adapter that holds received bytes for 16 ms, whatever the program asks:
// each reply comes that much later, and the polls go on meanwhile.
TEST_F(UsbLine, RamLoadThroughAnAdapterThatHoldsTheReply) { ram_load(19200, 2048, sim::kAdapterFixedLatency); }
TEST_F(UsbLine, EepromLoadThroughAnAdapterThatHoldsTheReply) {
  eeprom_load(57600, 1024, sim::kAdapterFixedLatency);
}

// An EEPROM whose write cycle is 10 ms (twice the 24LC256's 5 ms) is no
// failure: on the slowest chip its programming takes 7.26 s, and the window
// and its polls last longer.
TEST_F(UsbLine, EepromLoadOfAPartWithATenMillisecondWriteCycle) {
  eeprom_load(115200, 1024, sim::kAdapterUart, {"rc-clock=8", "eeprom-nak-ms=5"}, 7260);
}

// A failed checksum with -e ends the run there: the ROM has stopped, so no
// poll asks it for a programming reply, and nothing says it failed to program.
TEST_F(UsbLine, AFailedChecksumWithEepromEndsTheRun) {
  const int baud = 115200;
  dir.write("prog.binary", sim::make_binary(2048, 4));
  sim::Result r = run({"-v", "-e", "-p", "17", "prog"}, {"rc-clock=8", "misread-long=100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.find(kUsingUsb0)), kUsingUsb0 + kEepromChecksum);
  const sim::PortResult& port = r.ports.at(17);
  ASSERT_EQ(reply_bytes(port.chip), Bytes{0xFF});
  expect_no_poll_after_last_reply(port, baud);
  EXPECT_LT(r.end_ns - port.chip.replies[0].t_ns, 1000 * kMs) << "no programming window after it";
}

// The programming window is 9000 ms from the checksum reply: a reply at
// 5800 ms is taken; a chip that never answers is given the whole window and
// the read timeout (250 ms, applied in tenths: 200 ms), and not much more.
TEST_F(UsbLine, ProgrammingReplyLateInTheWindow) {
  dir.write("prog.binary", sim::make_binary(256, 4));
  sim::Result late = run({"-e", "-p", "17", "prog"}, {"program-ms=5800", "verify-ms=100"});
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.err, kProbing + kUsingUsb0);
  EXPECT_EQ(reply_bytes(late.ports.at(17).chip), (Bytes{0xF8, 0xF8, 0xF8}));
  expect_no_poll_after_last_reply(late.ports.at(17), 115200);
}

TEST_F(UsbLine, SilentProgrammingReplyWaitsOutItsWindow) {
  dir.write("prog.binary", sim::make_binary(256, 4));
  const int baud = 115200;
  sim::Result silent =
      run({"-v", "-e", "-p", "17", "prog"}, {"rc-clock=8", "program-reply=silent", "verify-reply=silent"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err.substr(silent.err.find(kUsingUsb0)),
            kUsingUsb0 + kNoReply + kProgramming);
  const sim::PortResult& port = silent.ports.at(17);
  ASSERT_EQ(reply_bytes(port.chip), Bytes{0xF8}) << "the checksum reply only";
  ASSERT_EQ(port.output_flushes.size(), 1u);
  const int64_t checksum_reply = port.chip.replies[0].t_ns;
  const int64_t last_poll = port.chip.received.back().t_ns;
  const int64_t gave_up = port.output_flushes[0].t_ns;
  const int64_t poll_ns = 314 * frame_ns(baud);
  EXPECT_GE(last_poll - checksum_reply, 9000 * kMs - poll_ns) << "polls for the whole window";
  EXPECT_GE(gave_up - checksum_reply, 9000 * kMs + 200 * kMs) << "then the read timeout";
  EXPECT_LT(gave_up - checksum_reply, 9000 * kMs + 200 * kMs + 1500 * kMs) << "and no longer";
  EXPECT_LE(last_poll, gave_up + frame_ns(baud)) << "nothing goes out after giving up";
}

// A compiler's empty program is 28 bytes: the chip takes it; 12 bytes are
// still no image, and no port is opened for it.
TEST_F(UsbLine, EmptyProgramLoadsAndAShorterFileIsRefused) {
  Bytes empty = sim::make_empty_program();
  ASSERT_EQ(empty.size(), 28u);
  dir.write("empty.binary", empty);
  sim::Result r = run({"-p", "17", "empty"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kProbing + kUsingUsb0);
  expect_loaded(r.ports.at(17).chip, empty, 1);
  EXPECT_EQ(reply_bytes(r.ports.at(17).chip), Bytes{0xF8});

  dir.write("short.binary", Bytes(empty.begin(), empty.begin() + 12));
  sim::Result refused = run({"-p", "17", "short"}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Corrupt binary file detected, Aborting the load.\n");
  EXPECT_EQ(refused.ports.at(17).opens, 0);
}

// A chip that programs and verifies its EEPROM quickly replies while the
// polls of the window before are still queued in the driver: the reply is
// seen when it comes, not once they have drained, and the polls still
// queued never reach it.
TEST_F(UsbLine, ReplyWhileTheQueueDrainsIsSeenAtOnce) {
  const Bytes file = sim::make_binary(2000, 7);
  dir.write("prog.binary", file);
  sim::Result r = run({"-p", "17", "-e", "prog"}, {"program-ms=0", "verify-ms=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  const sim::PortResult& port = r.ports.at(17);
  expect_loaded(port.chip, file, 3);
  ASSERT_EQ(port.chip.replies.size(), 3u);
  const int64_t last_reply = port.chip.replies.back().t_ns;
  int after = 0;
  for (const sim::ChipRecord::RxByte& b : port.chip.received) after += b.t_ns > last_reply;
  // Up to two poll sequences (60 ms) were queued when the reply came: the
  // flush that follows it drops what is left of them. Waiting for the drain
  // first would leave nothing to drop.
  ASSERT_EQ(port.output_flushes.size(), 1u);
  EXPECT_GT(port.output_flushes[0].dropped, 0) << after << " bytes went out after the last reply";
  expect_no_poll_after_last_reply(port, 115200);
}

}  // namespace
