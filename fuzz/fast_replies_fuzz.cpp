// The fast path's reply readers, fed whatever a line can bring after the
// launcher has gone out: the ROM's checksum reply, the fast loader's hello,
// its answers to the packets, the check's answer, and with -e the
// programming's progress and outcome and the verify's.
//
// The properties: a load reported good without a second handshake (no step
// down) has read, in this order, the ROM's checksum OK, the hello, the
// answer that takes packet 0, and the check's GOOD, its two bytes in a row;
// with -e then PROGRAMMED and VERIFIED, the same (the loader says them only
// after a good check, so they also stand for a GOOD that was lost); the
// host writes nothing after the image's last packet but that packet again
// (and its fill, for a loader that shows it still listens); and every run
// ends, whatever comes.
//
// Input: a mode byte (bit 0: -e), then a reply script (see
// fuzz::reply_script) whose events arrive kEventGapUs apart from the
// launcher's write on.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fake_serial.h"
#include "fast.h"
#include "fast_loader.h"
#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "support.h"

namespace {

std::vector<uint8_t> image;  // the empty program, on an 80 MHz crystal clock
std::vector<uint8_t> load_stream;

// Whether the pieces of `wanted` occur in `reads` in order, other bytes
// between them, each piece's bytes in a row.
bool in_order(const std::vector<int> &reads, const std::vector<std::vector<int>> &wanted) {
  auto at = reads.begin();
  for (const std::vector<int> &piece : wanted) {
    at = std::search(at, reads.end(), piece.begin(), piece.end());
    if (at == reads.end()) return false;
    at += static_cast<long>(piece.size());
  }
  return true;
}

std::vector<int> result_of(int code) { return {code, code ^ 0xFF}; }

// When each event of the script arrives: 60 ms apart from the launcher's
// write on, each late enough to be taken for the packet it may answer.
const int64_t kEventGapUs = 60000;

// Every write from the image's last packet on is that packet again, or a
// fill before it when the loader refused something while the packet could
// not yet be whole (a refusal that arrived within 1 ms of its write) and
// then said nothing: it still listens. Nothing else reaches a program the
// loader may have started.
bool nothing_after_the_last_packet(const std::vector<int> &script, int64_t start_us) {
  const fake::Serial &port = fake::serial();
  const std::vector<unsigned char> packet = fast_packet(std::vector<unsigned char>(image.begin(), image.end()), 1);
  auto refused_during = [&](int64_t written_us) {
    for (size_t i = 0; i < script.size(); ++i) {
      const int64_t at = start_us + static_cast<int64_t>(i + 1) * kEventGapUs;
      if (script[i] == fast_loader::kSym_REFUSED && at >= written_us && at <= written_us + 1000) return true;
    }
    return false;
  };
  int64_t last_packet_us = -1;
  size_t from = 0;
  for (const fake::Serial::Sent &write : port.sent) {
    const bool is_packet = write.size >= static_cast<int>(packet.size()) &&
                           std::equal(packet.begin(), packet.end(), port.output.begin() + static_cast<long>(from));
    if (last_packet_us >= 0 && !is_packet && !refused_during(last_packet_us)) return false;
    if (is_packet) last_packet_us = write.written_us;
    from += static_cast<size_t>(write.size);
  }
  return true;
}

// The handshake went out again: the load stepped down or fell back.
bool handshake_again() {
  const std::vector<uint8_t> &out = fake::serial().output;
  // The calibration and the 250 bits: all that a try of the hand-reset wait
  // sends before a chip answers.
  return std::search(out.begin(), out.end(), lfsrOut.begin(), lfsrOut.begin() + 126) != out.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_program_output();
  fuzz::restore_start_settings();
  image = sim::with_clock(sim::make_empty_program(), 80000000, 0x6F);
  load_stream = fuzz::encode_load_stream(image);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fake::reset();
  fuzz::restore_start_settings();
  std::copy(image.begin(), image.end(), buffer);
  const bool eeprom = data[0] & 1;
  settings::eeprom = eeprom ? 1 : 0;
  settings::reset_line = kResetNone;  // a step down then waits for the script, not a pulse
  std::vector<int> script = fuzz::reply_script(data + 1, size - 1);
  const int64_t start_us = fake::serial().now_us;
  for (size_t i = 0; i < script.size(); ++i)
    fake::deliver_at(start_us + static_cast<int64_t>(i + 1) * kEventGapUs, {script[i]});
  int result = fast_upload(0, 460800, static_cast<uint32_t>(image.size()), load_stream.data(),
                           static_cast<int>(load_stream.size()));
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK((result == 0) == (transfer_failed == 0));
  if (handshake_again()) return 0;
  FUZZ_CHECK(nothing_after_the_last_packet(script, start_us));
  if (result == 0) {
    std::vector<std::vector<int>> wanted = {{0xF8}, {fast_loader::kSym_HELLO}, {fast_loader::kSym_TAKEN}};
    if (eeprom) {
      wanted.push_back(result_of(fast_loader::kSym_PROGRAMMED));
      wanted.push_back(result_of(fast_loader::kSym_VERIFIED));
    } else {
      wanted.push_back(result_of(fast_loader::kSym_GOOD));
    }
    FUZZ_CHECK(in_order(fuzz::single_reads(script), wanted));
  }
  return 0;
}
