// The reader of the answers of kestrin's loader for the EEPROM's own work
// (eeprom_answer), fed an answer to a command as the loader sends it and
// then spoilt on the way: bits flipped, bytes lost, doubled or put in.
//
// The property: what the reader takes is the answer as it was sent, byte
// for byte, or nothing; so no few flipped bits, lost or doubled bytes make
// one answer out of another, a success out of a failure, or data that was
// not read. And the reader always ends: taken, refused or wrong before
// more bytes than the answer's own, or waiting for more.
//
// Input: the command (what, address: 3 bytes), the answer's result (DONE
// or not) and its data (up to 64 bytes), then faults, two bytes each: a
// kind (flip, drop, double, put in) and where (and which bits, which byte).
#include <cstdint>
#include <cstring>
#include <vector>

#include "eeprom.h"
#include "eeprom_loader.h"
#include "fast.h"
#include "support.h"

namespace {

void put32(std::vector<uint8_t> *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const int what = data[0] % 4 + 1;
  const uint32_t address = static_cast<uint32_t>(data[1] | data[2] << 8);
  const bool done = data[3] & 1;
  const uint32_t length = (data[3] >> 1) % 17 * 4;  // what the command asked for
  const int result = done ? eeprom_loader::kSym_DONE : eeprom_loader::kSym_NOT_ACKNOWLEDGED;
  const uint32_t count = done ? length : 0;
  std::vector<uint8_t> sent;
  put32(&sent, static_cast<uint32_t>(what) | static_cast<uint32_t>(result) << 8 | count << 16);
  put32(&sent, address);
  for (uint32_t i = 0; i < count; ++i) sent.push_back(static_cast<uint8_t>(data[4] * 31 + i * 7));
  put32(&sent, fast_crc(0xFFFFFFFFu, sent.data(), sent.size()));
  FUZZ_CHECK(eeprom_answer(sent, what, address, length) == EepromAnswer::taken);

  std::vector<uint8_t> line = sent;
  for (size_t at = 5; at + 1 < size && !line.empty(); at += 2) {
    const size_t where = data[at + 1] % line.size();
    switch (data[at] % 4) {
      case 0: line[where] ^= static_cast<uint8_t>(1u << (data[at] >> 2 & 7)); break;
      case 1: line.erase(line.begin() + static_cast<long>(where)); break;
      case 2: line.insert(line.begin() + static_cast<long>(where), line[where]); break;
      default: line.insert(line.begin() + static_cast<long>(where), static_cast<uint8_t>(data[at] >> 2)); break;
    }
  }
  std::vector<uint8_t> read;
  EepromAnswer state = EepromAnswer::more;
  for (size_t i = 0; i < line.size() && state == EepromAnswer::more; ++i) {
    read.push_back(line[i]);
    state = eeprom_answer(read, what, address, length);
  }
  if (state == EepromAnswer::taken) {
    FUZZ_CHECK(read == sent);
    FUZZ_CHECK(eeprom_answer_result(read) == result);
  }
  FUZZ_CHECK(read.size() <= sent.size() + 0u || state != EepromAnswer::more);
  return 0;
}
