// The fast loader's receive loops on the cog emulator, with the host's side
// played here bit by bit on P31 and P30: an adapter whose real rate is off
// by a few percent, or a crystal that is, must not cost a single resend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fast.h"
#include "fast_loader.h"
#include "p1chip.h"
#include "serial_pins.h"
#include "sim/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one load on the emulated chip came to.
struct CogLoad {
  Bytes answers;         // the loader's bytes, in order
  bool started = false;  // the program started, on the RAM the ROM path leaves
};

// A 5004-byte image (packets of 4096 and 908 bytes) on a crystal with the
// PLL at 16x, through the fast loader at `rate`, with the host's bits
// `skew` longer than the rate's (a fraction; negative: shorter) both ways.
// Each packet goes once, its bytes back to back, when the loader has had
// time to answer the one before.
CogLoad load_with_skew(uint32_t clkfreq, int rate, double skew) {
  const Bytes file = sim::with_clock(sim::make_binary(5004, 3), clkfreq, 0x6F);
  const uint32_t size = static_cast<uint32_t>(file.size());
  const std::vector<unsigned char> rest = fast_extension(file.data(), size, rate, false);
  sim::P1Chip chip(clkfreq / 16.0);
  chip.start_launcher(fast_launcher(clkfreq, 0x6F, rate, static_cast<uint32_t>(rest.size())));
  const int loader_rate = fast_loader_rate(clkfreq, rate);
  auto host_baud = [&](int r) { return r / (1.0 + skew); };
  auto stop_bits = [&](int r) { return fast_stop_bits(fast_bit_clocks(clkfreq, r)); };
  sim::SerialTx host_out;
  sim::SerialRx host_in(host_baud(loader_rate));
  chip.attach(host_out);
  chip.attach(host_in);

  CogLoad load;
  // Runs the chip until 20 ms after the host's last byte (the check takes
  // 5), and keeps what the loader said meanwhile.
  auto listen = [&]() {
    chip.run_until(chip.clock_at(std::max(host_out.end_seconds(), chip.seconds(chip.clock())) + 0.02));
    for (const sim::SerialRx::Byte& b : host_in.take(chip.clock())) load.answers.push_back(b.value);
  };
  auto send = [&](const std::vector<unsigned char>& packet, int r) {
    host_out.send(Bytes(packet.begin(), packet.end()), chip.seconds(chip.clock()), host_baud(r), stop_bits(r));
    listen();
  };
  listen();  // the hello
  send(fast_packet(rest, 0), loader_rate);
  host_in.set_baud(host_baud(rate), chip.seconds(chip.clock()));
  const std::vector<unsigned char> ram = fast_rom_ram(file.data(), size);
  const uint32_t packet_bytes = fast_packet_bytes(false);
  for (uint32_t from = 0, index = 1; from < size; from += packet_bytes, ++index) {
    const uint32_t end = std::min(from + packet_bytes, size);
    const std::vector<unsigned char> data(ram.begin() + from, ram.begin() + end);
    send(fast_packet(data, static_cast<int>(index)), rate);
  }
  load.started = chip.program_starts().size() == 1 && chip.program_starts().front().hub == ram;
  return load;
}

struct RateOnClock {
  uint32_t clkfreq;
  int rate;
};

void PrintTo(const RateOnClock& c, std::ostream* os) {
  *os << c.rate << " bit/s at " << c.clkfreq << " Hz (" << fast_bit_clocks(c.clkfreq, c.rate) << " clocks a bit)";
}

class FastReceiverSkew : public ::testing::TestWithParam<RateOnClock> {};

// From host bits 2.5% short to 2.5% long, in steps of a quarter percent,
// every packet is taken at the first try: the hello, packet 0's answer,
// the first image packet's ($A1) and the check's GOOD, and the program
// starts on the right RAM. A receiver that looks for the next start bit
// too soon after a long (while its last data bit may still be low) or too
// late (inside that start bit) refuses a packet at one end of the range.
TEST_P(FastReceiverSkew, TakesEveryPacketAtTheFirstTry) {
  const RateOnClock c = GetParam();
  const Bytes wanted = {0xF1, 0xA0, 0xA1, fast_loader::kSym_GOOD, fast_loader::kSym_GOOD ^ 0xFF};
  std::string failed;
  for (int quarters = -10; quarters <= 10; ++quarters) {
    const CogLoad load = load_with_skew(c.clkfreq, c.rate, quarters * 0.0025);
    if (load.answers == wanted && load.started) continue;
    char line[64];
    snprintf(line, sizeof line, "\n  host's bits %+.2f%% longer:", quarters * 0.25);
    failed += line;
    for (uint8_t b : load.answers) {
      snprintf(line, sizeof line, " %02X", b);
      failed += line;
    }
    if (load.answers == wanted) failed += " (the program did not start on the right RAM)";
  }
  EXPECT_TRUE(failed.empty()) << "answers other than F1 A0 A1 4B:" << failed;
}

std::string case_name(const ::testing::TestParamInfo<RateOnClock>& info) {
  return "At" + std::to_string(info.param.rate) + "On" + std::to_string(info.param.clkfreq / 1000000) + "MHz";
}

// Every rate of the list on the board's usual 80 MHz (a 5 MHz crystal) and
// on a 6 MHz crystal's 96 MHz.
std::vector<RateOnClock> every_rate_on_both_clocks() {
  std::vector<RateOnClock> cases;
  for (uint32_t clkfreq : {80000000u, 96000000u})
    for (int rate : {460800, 921600, 1000000, 1500000, 2000000, 3000000}) cases.push_back({clkfreq, rate});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(List, FastReceiverSkew, ::testing::ValuesIn(every_rate_on_both_clocks()), case_name);

// The loops' edges: 27 clocks a bit (the image loop's floor), 35 (the last
// that goes straight to the start-bit wait after a long), 36 (the first
// that waits for a high line with two stop bits; the core's floor) and 64
// (the first with one stop bit).
INSTANTIATE_TEST_SUITE_P(Edges, FastReceiverSkew,
                         ::testing::Values(RateOnClock{81000000, 3000000}, RateOnClock{70000000, 2000000},
                                           RateOnClock{72000000, 2000000}, RateOnClock{58982400, 921600}),
                         case_name);

}  // namespace
