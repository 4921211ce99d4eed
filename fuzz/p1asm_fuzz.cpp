// The assembler of the chip's code, fed arbitrary sources.
//
// Whatever the source, assembly ends with a result: every fault is reported
// as "file:line: message" with a line of the source, a source without faults
// gives an image that fits below the special registers, and the header and
// the listing can be made from either.
//
// Input: the source text.
#include <cstdint>
#include <string>

#include "p1asm.h"
#include "support.h"

namespace {

const char kFile[] = "fuzz.p1asm";

void check_error(const std::string &error, size_t lines) {
  const std::string prefix = std::string(kFile) + ":";
  FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0);
  if (error == prefix + " too many errors; the rest are not shown") return;
  size_t at = prefix.size();
  size_t line = 0;
  while (at < error.size() && error[at] >= '0' && error[at] <= '9') line = line * 10 + (error[at++] - '0');
  FUZZ_CHECK(line >= 1 && line <= lines);
  FUZZ_CHECK(error.compare(at, 2, ": ") == 0 && error.size() > at + 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string source(reinterpret_cast<const char *>(data), size);
  size_t lines = 1;
  for (char c : source) lines += c == '\n';
  const p1asm::Result result = p1asm::assemble(source, kFile);
  for (const std::string &error : result.errors) check_error(error, lines);
  if (result.errors.empty()) {
    for (const auto &symbol : result.symbols) FUZZ_CHECK(p1asm::is_identifier(symbol.first));
    for (const p1asm::Placement &placement : result.placements) {
      if (placement.constant) continue;
      FUZZ_CHECK(placement.address <= 0x1F0);
      FUZZ_CHECK(placement.first_long + placement.long_count <= result.longs.size());
    }
  }
  p1asm::header(result, "fuzzed", kFile);
  p1asm::listing(result, source);
  return 0;
}
