// The fast path's reply readers, fed whatever a line can bring after the
// launcher has gone out: the ROM's checksum reply, the fast loader's hello,
// its answers to the packets, the check's answer, and with -e the
// programming's progress and outcome and the verify's.
//
// The property: a load reported good without a second handshake (no step
// down) has read, in this order, the ROM's checksum OK, the hello, the
// answer that takes packet 0, and the check's "K" (with -e then "P" and
// "V"); and every run ends, whatever comes.
//
// Input: a mode byte (bit 0: -e), then a reply script (see
// fuzz::reply_script) delivered once the launcher has been written.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fake_serial.h"
#include "fast.h"
#include "image.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "support.h"

namespace {

std::vector<uint8_t> image;  // the empty program, on an 80 MHz crystal clock
std::vector<uint8_t> load_stream;

// Whether `wanted` occurs in `reads` in order, other bytes between.
bool in_order(const std::vector<int> &reads, const std::vector<int> &wanted) {
  size_t next = 0;
  for (int r : reads)
    if (next < wanted.size() && r == wanted[next]) ++next;
  return next == wanted.size();
}

// The handshake went out again: the load stepped down or fell back.
bool handshake_again() {
  const std::vector<uint8_t> &out = fake::serial().output;
  return std::search(out.begin(), out.end(), lfsrOut.begin(), lfsrOut.end()) != out.end();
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
  fake::deliver_after_writes(1, script);
  int result = fast_upload(0, 460800, static_cast<uint32_t>(image.size()), load_stream.data(),
                           static_cast<int>(load_stream.size()));
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK((result == 0) == (transfer_failed == 0));
  if (result == 0 && !handshake_again()) {
    std::vector<int> wanted = {0xF8, 0xF1, 0xA0, 'K'};
    if (eeprom) wanted.insert(wanted.end(), {'P', 'V'});
    FUZZ_CHECK(in_order(fuzz::single_reads(script), wanted));
  }
  return 0;
}
