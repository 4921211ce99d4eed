// The first stage's reply readers, fed whatever a line can bring: the
// handshake answer and version, a single reply window, and the checksum,
// programming and verify replies after a load stream.
//
// Each result is checked against what the chip's protocol says the bytes
// mean: a version only after the whole answer and four well-framed version
// bytes, a load confirmed only when every window it waits for got 0xF8.
//
// Input: a mode byte, then a reply script (see fuzz::reply_script). Mode 1
// puts the chip's right answer before the script, so that the fuzzer can
// reach the version bytes.
#include <cstdint>
#include <vector>

#include "fake_serial.h"
#include "rom.h"
#include "settings.h"
#include "sim/image.h"
#include "support.h"

namespace {

enum Mode { kHandshake, kVersion, kWindow, kRamLoad, kEepromLoad, kModes };

std::vector<uint8_t> load_stream;  // the empty program's, encoded

// The two bits a version byte carries, or -1 when its frame is broken.
int version_bits(int byte) {
  bool framed = (byte & 0x9C) == 0x8C;
  bool low = (byte & 0x03) == 0 || (byte & 0x03) == 0x03;
  bool high = (byte & 0x60) == 0 || (byte & 0x60) == 0x60;
  if (!framed || !low || !high) return -1;
  return ((byte & 0x03) ? 1 : 0) | ((byte & 0x60) ? 2 : 0);
}

// What the handshake must give for these reads: the version, or -1.
int expected_version(const std::vector<int> &reads) {
  const size_t answer = lfsrIn.size();
  if (reads.size() < answer + 4) return -1;
  for (size_t i = 0; i < answer; ++i)
    if (reads[i] != lfsrIn[i]) return -1;
  int version = 0;
  for (int pair = 0; pair < 4; ++pair) {
    int bits = reads[answer + pair] < 0 ? -1 : version_bits(reads[answer + pair]);
    if (bits < 0) return -1;
    version |= bits << (2 * pair);
  }
  return version;
}

void check_handshake(const std::vector<int> &script) {
  settings::reset_line = kResetNone;  // no reset pulse: the handshake starts at once
  fake::deliver_after_writes(1, script);
  int version = prop_connect(0);
  FUZZ_CHECK(version == expected_version(fuzz::single_reads(script)));
  FUZZ_CHECK(fake::serial().output.size() >= lfsrOut.size());
}

void check_window(const std::vector<int> &script) {
  fake::deliver(script);
  int reply = GetResponse(0, 700);
  std::vector<int> reads = fuzz::single_reads(script);
  int first = reads.empty() ? -1 : reads[0];
  FUZZ_CHECK(reply == (first == 0xF8 ? 0 : first == 0xFF ? 1 : -1));
}

void check_load(const std::vector<int> &script, bool eeprom) {
  settings::eeprom = eeprom ? 1 : 0;
  fake::deliver_after_writes(1, script);
  prop_upload(0, load_stream.data(), static_cast<int>(load_stream.size()));
  std::vector<int> reads = fuzz::single_reads(script);
  const size_t windows = eeprom ? 3 : 1;
  bool confirmed = reads.size() >= windows;
  for (size_t i = 0; confirmed && i < windows; ++i) confirmed = reads[i] == 0xF8;
  FUZZ_CHECK(transfer_failed == (confirmed ? 0 : 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_program_output();
  fuzz::restore_start_settings();
  load_stream = fuzz::encode_load_stream(sim::make_empty_program());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fake::reset();
  fuzz::restore_start_settings();
  const int mode = data[0] % kModes;
  std::vector<int> script = fuzz::reply_script(data + 1, size - 1);
  switch (mode) {
    case kHandshake:
      check_handshake(script);
      break;
    case kVersion:
      script.insert(script.begin(), lfsrIn.begin(), lfsrIn.end());
      check_handshake(script);
      break;
    case kWindow:
      check_window(script);
      break;
    case kRamLoad:
    case kEepromLoad:
      check_load(script, mode == kEepromLoad);
      break;
  }
  return 0;
}
