// p1asm: the assembler for the code kestrin runs on a Propeller 1 cog.
//
// It takes the Propeller's assembly language for one cog and gives the
// longs to load into the cog from register 0, with the values of its labels
// and constants. The language, in brief:
//
//   ' comment to the end of the line      { block comment, nested }  {{ doc }}
//   con / dat                  optional section lines (con holds constants)
//   name = expr                a constant
//   label                      a global label: its cog register address
//   :local                     a label scoped to the global label before it
//   org [expr]                 set the cog address (0 when not given)
//   long expr[count], ...      data; also word and byte, little-endian
//   res [count]                reserve registers: nothing is emitted, and
//                              nothing may be emitted after it
//   fit [limit]                the code must end at or below limit ($1F0)
//   include "file"             the lines of that file, found beside the one
//                              that names it, in place of this line (with
//                              assemble_file only; nested up to 8 deep)
//   [label] [if_xx] mnemonic D, [#]S [wz, wc, wr, nr]
//
// Names are case-insensitive. Numbers: 1_000, $1F, %1010, %%13, and "A"
// (a character); data also takes strings, one item per character. Operators,
// loosest binding last: unary - + ! ~; << >>; &; | ^; * / //; + -. Values
// are 32 bits; / and // are signed. `$` alone is the current cog address.
// S as an immediate (#) and register addresses are 0..$1FF. `call #x`
// needs a label `x_ret`, the `ret` that returns from x: a jump (or a
// register, for `jmp x_ret`), and never x's first instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace p1asm {

// Where one source line's output went, for the listing.
struct Placement {
  int line;              // 1-based source line
  uint32_t address;      // cog address at the line's first long; a constant's value
  size_t first_long;     // index into Result::longs
  size_t long_count;     // longs this line emitted (0 for labels, res, ...)
  bool constant;         // the line defines the constant `address`
};

struct Result {
  std::vector<uint32_t> longs;                // the image, from the first org
  std::map<std::string, uint32_t> symbols;    // global labels and constants
  std::vector<std::string> errors;            // "file:line: message"
  std::vector<Placement> placements;          // lines that emitted or placed
};

Result assemble(const std::string &source, const std::string &file_name);

// The source in the file at `path`, its includes in place, assembled; the
// errors name the file and line each comes from. `source` gets the source
// as assembled, for the listing.
Result assemble_file(const std::string &path, std::string *source);

// A C++ header holding the image and the symbols in namespace `ident`:
// kCode[], kLongs and kSym_<name> for each symbol. `source_name` is named
// in its first comment.
std::string header(const Result &result, const std::string &ident, const std::string &source_name);

// The source with each line's cog address and longs (or a constant's
// value) beside it, then the symbols with their values.
std::string listing(const Result &result, const std::string &source);

// True when `name` can name a C++ namespace or variable.
bool is_identifier(const std::string &name);

}  // namespace p1asm
