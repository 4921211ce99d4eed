// The assembler of the chip's code: encodings against the Propeller's
// instruction table, the directives, expressions and names, the faults it
// reports with their lines, and the header the build makes with it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p1asm.h"
#include "p1asm_sample.h"

namespace {

// Every source goes in under the name t.p1asm, which is why the reports the tests expect begin
// with "t.p1asm:" and a line number.
p1asm::Result assemble(const std::string &source) { return p1asm::assemble(source, "t.p1asm"); }

// Puts one report on each line for a failure message. It gives an empty string when there were
// none.
std::string errors_of(const p1asm::Result &result) {
  std::string text;
  for (const std::string &error : result.errors) text += error + "\n";
  return text;
}

// One instruction as the first long of a program in which d1 is register
// $06A, s1 register $06B, and subr/subr_ret are at $068/$069.
uint32_t encode(const std::string &line) {
  // The line under test comes right after org 0, so its code is the first long whatever follows
  // it. d1 and s1 are plain constants used as register numbers, which keeps any data of theirs out
  // of the output. subr_ret sits on a ret so that "call #subr" is a valid line here: its D field
  // becomes $69 and its S field $68.
  const p1asm::Result result = assemble("d1 = $6A\ns1 = $6B\n        org 0\n        " + line +
                                        "\n        org $68\nsubr    nop\nsubr_ret ret\n");
  EXPECT_TRUE(result.errors.empty()) << line << "\n" << errors_of(result);
  // A failed EXPECT does not leave the function, so this is reached after errors too. 0xBAD then
  // stands in for a long that may not exist, and the caller's comparison fails instead of reading
  // an empty vector.
  return result.longs.empty() ? 0xBAD : result.longs[0];
}

// The tests compare these strings rather than the numbers, so that a mismatch is printed in
// hexadecimal. The text is a dollar sign and eight digits, ten bytes with the terminator, and fits
// the buffer.
std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "$%08X", value);
  return text;
}

struct Encoding {
  const char *source;
  uint32_t expected;
};

TEST(P1asmEncoding, OneInstructionOfEachKind) {
  // Each long as the chip's reference assembler produced it.
  const Encoding cases[] = {
      {"wrbyte d1,s1", 0x003CD46B},      {"rdbyte d1,s1", 0x00BCD46B},  {"wrlong d1,s1", 0x083CD46B},
      {"rdlong d1,s1", 0x08BCD46B},      {"clkset d1", 0x0C7CD400},     {"cogid d1", 0x0CFCD401},
      {"coginit d1", 0x0C7CD402},        {"cogstop d1", 0x0C7CD403},    {"locknew d1", 0x0CFCD404},
      {"lockset d1", 0x0C7CD406},        {"mov d1,s1", 0xA0BCD46B},     {"mov d1,#s1 wz,wc", 0xA3FCD46B},
      {"mov d1,#s1 nr", 0xA07CD46B},     {"cmp d1,s1", 0x843CD46B},     {"cmp d1,#s1 wr", 0x84FCD46B},
      {"test d1,#$1FF wc", 0x617CD5FF},  {"cmps d1,s1", 0xC03CD46B},    {"cmpx d1,s1", 0xCC3CD46B},
      {"djnz d1,s1", 0xE4BCD46B},        {"tjz d1,s1", 0xEC3CD46B},     {"waitcnt d1,s1", 0xF8BCD46B},
      {"waitpeq d1,s1", 0xF03CD46B},     {"jmp s1", 0x5C3C006B},        {"jmp #s1", 0x5C7C006B},
      {"call #subr", 0x5CFCD268},        {"ret", 0x5C7C0000},           {"if_c mov d1,d1", 0xA0B0D46A},
      {"if_nc_and_nz mov d1,d1", 0xA084D46A}, {"nop", 0x00000000},
  };
  for (const Encoding &c : cases) EXPECT_EQ(hex(encode(c.source)), hex(c.expected)) << c.source;
}

TEST(P1asmEncoding, EveryOpcodeWithItsDefaultResultBit) {
  // The opcode's top byte (Z = C = 0) and the R bit it has by default.
  struct Opcode {
    const char *name;
    // The low two bits of this byte are Z and C, so the opcodes step by four.
    uint32_t top;
    bool writes;
  };
  // Some pairs share an opcode and differ only in the default R bit: and/test, andn/testn,
  // sub/cmp, subx/cmpx, and the read and write of each hub size. For these the writes column is
  // the only thing that tells the two names apart.
  const Opcode cases[] = {
      {"wrbyte", 0x00, 0}, {"rdbyte", 0x00, 1}, {"wrword", 0x04, 0}, {"rdword", 0x04, 1}, {"wrlong", 0x08, 0},
      {"rdlong", 0x08, 1}, {"hubop", 0x0C, 0},  {"mul", 0x10, 1},    {"muls", 0x14, 1},   {"enc", 0x18, 1},
      {"ones", 0x1C, 1},   {"ror", 0x20, 1},    {"rol", 0x24, 1},    {"shr", 0x28, 1},    {"shl", 0x2C, 1},
      {"rcr", 0x30, 1},    {"rcl", 0x34, 1},    {"sar", 0x38, 1},    {"rev", 0x3C, 1},    {"mins", 0x40, 1},
      {"maxs", 0x44, 1},   {"min", 0x48, 1},    {"max", 0x4C, 1},    {"movs", 0x50, 1},   {"movd", 0x54, 1},
      {"movi", 0x58, 1},   {"jmpret", 0x5C, 1}, {"and", 0x60, 1},    {"test", 0x60, 0},   {"andn", 0x64, 1},
      {"testn", 0x64, 0},  {"or", 0x68, 1},     {"xor", 0x6C, 1},    {"muxc", 0x70, 1},   {"muxnc", 0x74, 1},
      {"muxz", 0x78, 1},   {"muxnz", 0x7C, 1},  {"add", 0x80, 1},    {"sub", 0x84, 1},    {"cmp", 0x84, 0},
      {"addabs", 0x88, 1}, {"subabs", 0x8C, 1}, {"sumc", 0x90, 1},   {"sumnc", 0x94, 1},  {"sumz", 0x98, 1},
      {"sumnz", 0x9C, 1},  {"mov", 0xA0, 1},    {"neg", 0xA4, 1},    {"abs", 0xA8, 1},    {"absneg", 0xAC, 1},
      {"negc", 0xB0, 1},   {"negnc", 0xB4, 1},  {"negz", 0xB8, 1},   {"negnz", 0xBC, 1},  {"cmps", 0xC0, 0},
      {"cmpsx", 0xC4, 0},  {"addx", 0xC8, 1},   {"subx", 0xCC, 1},   {"cmpx", 0xCC, 0},   {"adds", 0xD0, 1},
      {"subs", 0xD4, 1},   {"addsx", 0xD8, 1},  {"subsx", 0xDC, 1},  {"cmpsub", 0xE0, 1}, {"djnz", 0xE4, 1},
      {"tjnz", 0xE8, 0},   {"tjz", 0xEC, 0},    {"waitpeq", 0xF0, 0}, {"waitpne", 0xF4, 0}, {"waitcnt", 0xF8, 1},
      {"waitvid", 0xFC, 0},
  };
  for (const Opcode &c : cases) {
    // The expected long is built from its fields, independently of the assembler. For mov:
    // $A0000000, R = $00800000, the condition "always" = $003C0000, D = $D400 and S = $6B, which
    // make $A0BCD46B.
    const uint32_t expected = c.top << 24 | (c.writes ? 1u << 23 : 0) | 0x3C0000 | 0x6A << 9 | 0x6B;
    EXPECT_EQ(hex(encode(std::string(c.name) + " d1, s1")), hex(expected)) << c.name;
    // The immediate form sets I and nothing else.
    EXPECT_EQ(hex(encode(std::string(c.name) + " d1, #5")), hex((expected & ~0x1FFu) | 1u << 22 | 5)) << c.name;
  }
}

TEST(P1asmEncoding, HubOperationsTakeTheirNumberAsAnImmediate) {
  const Encoding cases[] = {
      {"clkset d1", 0x0C7CD400},  {"cogid d1", 0x0CFCD401},  {"coginit d1", 0x0C7CD402},
      {"cogstop d1", 0x0C7CD403}, {"locknew d1", 0x0CFCD404}, {"lockret d1", 0x0C7CD405},
      {"lockset d1", 0x0C7CD406}, {"lockclr d1", 0x0C7CD407}, {"hubop d1, #2", 0x0C7CD402},
      {"coginit d1 wr", 0x0CFCD402}, {"cogid d1 nr", 0x0C7CD401}, {"lockset d1 wc", 0x0D7CD406},
  };
  for (const Encoding &c : cases) EXPECT_EQ(hex(encode(c.source)), hex(c.expected)) << c.source;
}

TEST(P1asmEncoding, EveryConditionName) {
  // Each number is a truth table of four bits, where bit 2*C + Z says whether the instruction runs
  // for those flags. if_z runs for Z = 1, which is bits 1 and 3, so $A; if_c_eq_z runs for 00 and
  // 11, bits 0 and 3, so $9. Names that state the same condition, such as if_nc_and_nz,
  // if_nz_and_nc and if_a, must therefore have the same number.
  const std::pair<const char *, uint32_t> cases[] = {
      {"if_never", 0x0},     {"if_nc_and_nz", 0x1}, {"if_nz_and_nc", 0x1}, {"if_a", 0x1},
      {"if_nc_and_z", 0x2},  {"if_z_and_nc", 0x2},  {"if_nc", 0x3},        {"if_ae", 0x3},
      {"if_c_and_nz", 0x4},  {"if_nz_and_c", 0x4},  {"if_nz", 0x5},        {"if_ne", 0x5},
      {"if_c_ne_z", 0x6},    {"if_z_ne_c", 0x6},    {"if_nc_or_nz", 0x7},  {"if_nz_or_nc", 0x7},
      {"if_c_and_z", 0x8},   {"if_z_and_c", 0x8},   {"if_c_eq_z", 0x9},    {"if_z_eq_c", 0x9},
      {"if_z", 0xA},         {"if_e", 0xA},         {"if_nc_or_z", 0xB},   {"if_z_or_nc", 0xB},
      {"if_c", 0xC},         {"if_b", 0xC},         {"if_c_or_nz", 0xD},   {"if_nz_or_c", 0xD},
      {"if_c_or_z", 0xE},    {"if_z_or_c", 0xE},    {"if_be", 0xE},        {"if_always", 0xF},
  };
  for (const auto &c : cases) {
    // The base has a condition field of zero, so the number can simply be put in at bit 18. With
    // if_nc, 3 << 18 is $000C0000 and the long is $A08CD46A.
    EXPECT_EQ(hex(encode(std::string(c.first) + " mov d1,d1")), hex(0xA0800000 | c.second << 18 | 0xD46A)) << c.first;
  }
  // Conditions apply to the jump forms too; names are case-insensitive.
  EXPECT_EQ(hex(encode("if_z ret")), hex(0x5C680000));
  EXPECT_EQ(hex(encode("IF_NC JMP #S1")), hex(0x5C4C006B));
  EXPECT_EQ(hex(encode("If_C_Or_Z call #subr")), hex(0x5CF8D268));
}

TEST(P1asmEncoding, EffectsSetAndClearTheirBits) {
  // wz sets bit 25, wc bit 24, and wr or nr sets or clears bit 23, so mov goes from $A0BC to
  // $A2BC, $A1BC or $A03C. The effects may come in either order, with a comma or only a space
  // between them.
  const Encoding cases[] = {
      {"mov d1,s1 wz", 0xA2BCD46B},       {"mov d1,s1 wc", 0xA1BCD46B},
      {"mov d1,s1 wc, wz", 0xA3BCD46B},   {"mov d1,s1 wz wc", 0xA3BCD46B},
      {"mov d1,s1 nr", 0xA03CD46B},       {"cmp d1,s1 wr", 0x84BCD46B},
      {"cmps d1,s1 wz, wc, wr", 0xC3BCD46B},
      // The R bit of the hub moves is their direction: a read without it
      // writes, and a write with it reads.
      {"rdlong d1,s1 nr", 0x083CD46B},    {"wrlong d1,s1 wr", 0x08BCD46B},
      {"test d1,s1 WC", 0x613CD46B},      {"ret wz", 0x5E7C0000},
  };
  for (const Encoding &c : cases) EXPECT_EQ(hex(encode(c.source)), hex(c.expected)) << c.source;
}

TEST(P1asmEncoding, ImmediatesAndRegistersAreNineBits) {
  EXPECT_EQ(hex(encode("mov d1,#0")), hex(0xA0FCD400));
  EXPECT_EQ(hex(encode("mov d1,#$1FF")), hex(0xA0FCD5FF));
  EXPECT_EQ(hex(encode("mov $1FF,$1FF")), hex(0xA0BFFFFF));
  // The # covers the whole expression, not just its first term: ($6B + 1) * 2 is $D8.
  EXPECT_EQ(hex(encode("mov d1,#(s1 + 1) * 2")), hex(0xA0FCD4D8));
  // The D field reaches up to bit 17, next to the condition. outa is $1F4, and $1F4 << 9 is
  // $3E800, which is why the second byte reads $BF and not $BC.
  EXPECT_EQ(hex(encode("mov outa,ina")), hex(0xA0BFE9F2));
  const char *const faults[] = {
      "mov d1,#$200",  // one past the immediate
      "mov d1,#-1",    // $FFFFFFFF
      "mov d1,$200",   // not a register
      "mov $200,d1",
      "mov #1,d1",     // D is always a register
      "jmp #512",
  };
  for (const char *line : faults) {
    const p1asm::Result result = assemble(std::string("d1 = 1\n  ") + line + "\n");
    ASSERT_EQ(result.errors.size(), 1u) << line << "\n" << errors_of(result);
    // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
    // the wording open.
    EXPECT_EQ(result.errors[0].rfind("t.p1asm:2: ", 0), 0u) << result.errors[0];
  }
}

TEST(P1asmEncoding, SpecialRegistersAreAtTheTopOfTheCog) {
  // The order matters: the position in this list is the offset from $1F0, so par is $1F0 and vscl
  // $1FF.
  const char *const names[] = {"par",  "cnt",  "ina",  "inb",  "outa", "outb", "dira", "dirb",
                               "ctra", "ctrb", "frqa", "frqb", "phsa", "phsb", "vcfg", "vscl"};
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(hex(encode(std::string("mov ") + names[i] + ", " + names[i])),
              hex(0xA0BC0000 | (0x1F0 + i) << 9 | (0x1F0 + i)))
        << names[i];
  }
  // Upper case too; and they are not labels of the program.
  EXPECT_EQ(hex(encode("test d1, INA wc")), hex(0x613CD5F2));
  // In the label column, the name of a special register has to be refused, or a program could give
  // par a second meaning.
  EXPECT_FALSE(assemble("par long 0\n").errors.empty());
}

TEST(P1asmCalls, CallFindsTheRetLabelOfItsRoutine) {
  // The addresses follow from one long per line of code: the three calls and the jmp are at 0 to
  // 3, blink at 4 and its ret at 5, both at 6, other at 7, the shared ret at 8 and a at 9. A label
  // alone on its line, as both_ret is, takes the address of the next instruction.
  const p1asm::Result result = assemble(
      "        org 0\n"
      "start   call #Blink\n"     // the _ret label is found whatever its case
      "        call #both\n"
      "        call #other\n"
      "        jmp #start\n"
      "blink   mov a, #1\n"
      "BLINK_RET ret\n"
      "both    mov a, #2\n"
      "other   mov a, #3\n"       // two routines share one ret
      "both_ret\n"
      "other_ret ret\n"
      "a       long 0\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  ASSERT_GE(result.longs.size(), 4u);
  // A call is encoded with the address of its routine's ret in D, where the return address will be
  // written, and the routine itself in S. Here that is blink_ret = 5 and blink = 4.
  EXPECT_EQ(hex(result.longs[0]), hex(0x5CFC0000 | 5 << 9 | 4));
  EXPECT_EQ(hex(result.longs[1]), hex(0x5CFC0000 | 8 << 9 | 6));
  EXPECT_EQ(hex(result.longs[2]), hex(0x5CFC0000 | 8 << 9 | 7));
  EXPECT_EQ(result.symbols.at("both_ret"), 8u);
  EXPECT_EQ(result.symbols.at("other_ret"), 8u);
  // jmpret is the general form of call.
  EXPECT_EQ(hex(encode("jmpret subr_ret, #subr")), hex(0x5CFCD268));
  // The return address may also go to a register for an indirect jump, or
  // to a jmp; org after the label starts its block.
  for (const char *ret : {"blink_ret long 0\n", "blink_ret res 1\n", "blink_ret jmp #0\n",
                          "blink_ret\n  org 2\n  ret\n"}) {
    // In each variant blink is at 2 and blink_ret at 4, so the call is $5CFC0000 | 4 << 9 | 2 =
    // $5CFC0802. This holds for the one with org 2 as well: the label keeps the address it had
    // before the org moved on.
    const p1asm::Result indirect =
        assemble(std::string("  call #blink\n  jmp #0\nblink mov 0, #1\n  jmp blink_ret\n") + ret);
    EXPECT_TRUE(indirect.errors.empty()) << ret << errors_of(indirect);
    EXPECT_EQ(hex(indirect.longs.at(0)), hex(0x5CFC0802)) << ret;
  }
}

TEST(P1asmCalls, CallsThatCannotReturnAreFaults) {
  struct Case {
    const char *source;
    const char *error;
  };
  const Case cases[] = {
      {"  call #blink\nblink mov 0, #1\n",
       "t.p1asm:1: call blink needs a label blink_ret (the ret of the routine)"},
      // The ret would run before the call has written its return address.
      {"  call #blink\nblink\nblink_ret ret\n",
       "t.p1asm:1: blink_ret is the first instruction of blink: its return address would not be written in time"},
      {"  call blink\nblink mov 0, #1\nblink_ret ret\n", "t.p1asm:1: call takes #label"},
      {"  call #blink + 1\nblink mov 0, #1\nblink_ret ret\n", "t.p1asm:1: call takes #label"},
      {"k = 3\n  call #k\n", "t.p1asm:2: call takes a label: 'k' is not one"},
      // The return address would land in the S field of an instruction
      // that does not jump.
      {"  call #blink\nblink mov 0, #1\nblink_ret mov 0, #2\n  ret\n",
       "t.p1asm:1: blink_ret is on mov (line 3), not on the routine's ret"},
      {"  call #blink\nblink mov 0, #1\nblink_ret\n\n  nop\n  ret\n",
       "t.p1asm:1: blink_ret is on nop (line 5), not on the routine's ret"},
      {"  call #nowhere\n", "t.p1asm:1: call takes a label: 'nowhere' is not one"},
  };
  for (const Case &c : cases) {
    const p1asm::Result result = assemble(c.source);
    // ASSERT and not EXPECT, since the next line reads errors[0] and must not run on an empty
    // list. The exact count also shows that one bad call does not cause further reports.
    ASSERT_EQ(result.errors.size(), 1u) << c.source << errors_of(result);
    EXPECT_EQ(result.errors[0], c.error);
  }
}

TEST(P1asmLabels, LocalLabelsBelongToTheGlobalLabelBeforeThem) {
  // The first :loop is at 1 and the second at 3. The djnz at 3 and the jmp at 4 both come after
  // "second", so they must get 3. Defining :sub does not start a new scope, since only a global
  // label does.
  const p1asm::Result result = assemble(
      "first   mov 0, #0\n"
      ":loop   djnz 0, #:loop\n"
      "second  mov 0, #0\n"
      ":loop   djnz 0, #:loop\n"
      "        jmp #:loop\n"
      "        call #:sub\n"
      ":sub    mov 0, #0\n"
      ":sub_ret ret\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  EXPECT_EQ(hex(result.longs[1]), hex(0xE4FC0001));
  EXPECT_EQ(hex(result.longs[3]), hex(0xE4FC0003));
  EXPECT_EQ(hex(result.longs[4]), hex(0x5C7C0003));
  // A local routine finds its local _ret label in the same way as a global one: :sub is at 6 and
  // :sub_ret at 7.
  EXPECT_EQ(hex(result.longs[5]), hex(0x5CFC0000 | 7 << 9 | 6));
  // Only global names reach the symbols (and the header).
  EXPECT_EQ(result.symbols.size(), 2u);
  EXPECT_EQ(result.symbols.at("second"), 2u);
}

TEST(P1asmLabels, ForwardReferencesAndTheCurrentAddress) {
  // $ is the address of the instruction it is used in. "jmp #$" at 2 gives 2, and "jmp #$ - 1" at
  // 3 gives 2 as well, so two equal longs follow each other. done is 4 and value 5, both used
  // before they are defined.
  const p1asm::Result result = assemble(
      "        jmp #done\n"
      "        mov 0, value\n"
      "        jmp #$\n"
      "        jmp #$ - 1\n"
      "done    jmp #done\n"
      "value   long done\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  const std::vector<uint32_t> expected = {0x5C7C0004, 0xA0BC0005, 0x5C7C0002, 0x5C7C0002, 0x5C7C0004, 4};
  EXPECT_EQ(result.longs, expected);
}

TEST(P1asmDirectives, OrgResLongWordByteAndFit) {
  // The output starts at the first org, so longs[0] is the code for $10. The table takes $11 to
  // $14, as 7[2] counts twice. The three bytes fill $15 from the low end, $00030201; the word then
  // skips the odd byte and starts $16, and the next long starts at $17. Two bytes at $18 leave a
  // partial long, after which buf starts on a whole one at $19, and four reserved longs put last
  // at $1D.
  const p1asm::Result result = assemble(
      "        org $10\n"
      "start   mov buf, #1\n"
      "table   long 1, $FFFFFFFF, 7[2]\n"
      "bytes   byte 1, 2, 3\n"
      "words   word $BEEF\n"    // aligned to two bytes
      "after   long -2\n"       // aligned to a long, after the padding
      "        byte $FF, -1\n"
      "buf     res 4\n"
      "last    res\n"
      "        fit $1F0\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  const std::vector<uint32_t> expected = {0xA0FC3201, 1, 0xFFFFFFFF, 7, 7, 0x00030201, 0xBEEF, 0xFFFFFFFE, 0xFFFF};
  EXPECT_EQ(result.longs, expected);  // res emits nothing
  EXPECT_EQ(result.symbols.at("start"), 0x10u);
  EXPECT_EQ(result.symbols.at("table"), 0x11u);
  EXPECT_EQ(result.symbols.at("bytes"), 0x15u);
  EXPECT_EQ(result.symbols.at("after"), 0x17u);
  EXPECT_EQ(result.symbols.at("buf"), 0x19u);
  EXPECT_EQ(result.symbols.at("last"), 0x1Du);
}

TEST(P1asmDirectives, StringsAndCharacters) {
  // The mov takes four bytes and the string with its zero nine, 13 in all. Byte 13 is padding, so
  // 'a' as a word fills bytes 14 and 15, the upper half of the third long ($00610000), and 'b'
  // begins the fourth. In data, each character of a string is an element of the directive's own
  // size. "{" is $7B, so the mov has $7C as its immediate.
  const p1asm::Result result = assemble(
      "k = \"K\"\n"
      "  mov 0, #\"{\" + 1 ' a character is a value\n"
      "  byte \"it's {x}\", 0\n"   // neither ' nor { starts a comment in a string
      "  word \"ab\"\n"            // after 13 bytes: from byte 14 on
      "  long \"z\", \"y\"[2]\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  const std::vector<uint32_t> expected = {0xA0FC007C, 0x73277469, 0x7D787B20, 0x00610000, 0x62, 'z', 'y', 'y'};
  EXPECT_EQ(result.longs, expected);
  EXPECT_EQ(result.symbols.at("k"), 0x4Bu);
}

TEST(P1asmDirectives, TheCogEndsAtTheSpecialRegisters) {
  // Exactly up to $1F0 fits: $1EF is the last register for code.
  const p1asm::Result full = assemble("  long 0[$1EF]\nlast long 5\n  fit\n");
  ASSERT_TRUE(full.errors.empty()) << errors_of(full);
  EXPECT_EQ(full.longs.size(), 0x1F0u);
  EXPECT_EQ(full.symbols.at("last"), 0x1EFu);
  // Reserved registers obey the same limit: $1E0 + $10 ends exactly at $1F0 and is accepted, while
  // $11 in the cases below is one too many.
  EXPECT_TRUE(assemble("  org $1E0\n  res $10\n").errors.empty());

  struct Case {
    const char *source;
    int line;
    const char *message;
  };
  // A program ending at $10 has used registers 0 to $F, which is already past "fit 15". Code after
  // res is refused because res moves the address on without emitting a long, so later code would
  // no longer lie in the output where its address says. The count $FFFFFFFF has to be refused
  // before any such number of longs is made.
  const Case cases[] = {
      {"  long 0[$1F0]\n  nop\n", 2, "code past $1F0"},
      {"  org $1EF\n  nop\n  nop\n", 3, "code past $1F0"},
      {"  org $1E0\n  res $11\n", 2, "past $1F0"},
      {"  org $1F1\n", 1, "past $1F0"},
      {"  long 0[$10]\n  fit 15\n", 2, "ends at $10, past the fit of $F"},
      {"  long 0[2]\nx res 1\n  mov x, #1\n", 3, "after res"},
      {"  byte 256\n", 1, "does not fit in a byte"},
      {"  word $10000\n", 1, "does not fit in a word"},
      {"  long 1[$FFFFFFFF]\n", 1, "past the cog"},
  };
  for (const Case &c : cases) {
    const p1asm::Result result = assemble(c.source);
    ASSERT_EQ(result.errors.size(), 1u) << c.source << errors_of(result);
    EXPECT_EQ(result.errors[0].rfind("t.p1asm:" + std::to_string(c.line) + ": ", 0), 0u) << result.errors[0];
    EXPECT_NE(result.errors[0].find(c.message), std::string::npos) << result.errors[0];
  }
  // A new org after res starts a new block of code.
  EXPECT_TRUE(assemble("x res 1\n  org 0\n  nop\n").errors.empty());
}

TEST(P1asmExpressions, OperatorsAndNumbers) {
  struct Case {
    const char *expr;
    uint32_t value;
  };
  // Arithmetic is on 32 bits and wraps, so $10000 * $10000 is 0. Division is signed and truncates
  // towards zero: -7 / 2 is -3, and the remainder takes the sign of the dividend, so -7 // 2 is -1
  // while 7 // -2 is 1. The shift to the right is unsigned, which makes -1 >> 28 equal $F.
  // $80000000 / -1 has no result in signed 32 bits and must give $80000000 again. %% is base four:
  // %%1233 is 64 + 32 + 12 + 3 = $6F. By the order of operators, 2 + 6 | 1 * 3 is 2 + ((6 | 1) *
  // 3) = 23.
  const Case cases[] = {
      {"1_000_000", 1000000},    {"$7fff_FFFF", 0x7FFFFFFF}, {"%1010", 10},          {"%%1233", 0x6F},
      {"$FFFFFFFF", 0xFFFFFFFF}, {"1 + 2 * 3", 7},           {"2 * 3 + 1", 7},       {"(1 + 2) * 3", 9},
      {"10 - 3 - 2", 5},         {"8 / 2 * 2", 8},           {"6 ^ 3 | 1", 5},         {"-1", 0xFFFFFFFF},         {"- -5", 5},            {"+4", 4},
      {"7 / 2", 3},              {"-7 / 2", 0xFFFFFFFD},     {"-7 // 2", 0xFFFFFFFF}, {"7 // -2", 1},
      {"$80000000 / -1", 0x80000000},                        {"$80000000 // -1", 0},
      {"!0", 0xFFFFFFFF},        {"~$F0", 0xFFFFFF0F},       {"$F0 & $3C", 0x30},    {"$F0 | $0F", 0xFF},
      {"6 ^ 3", 5},              {"1 | 6 & 2", 3},           {"$80000000 >> 31", 1}, {"1 << 31", 0x80000000},
      // Tighter than the others: unary, then shifts, then &, then | ^,
      // then * / //, then + -.
      {"1 << 4 + 1", 17},        {"2 * 1 << 3", 16},         {"$FF & $F << 4", 0xF0}, {"2 + 6 | 1 * 3", 23},
      {"-1 >> 28", 0xF},         {"$7FFFFFFF + 1", 0x80000000}, {"$10000 * $10000", 0},
      {"xtal1 + pll16x", 0x408}, {"rcfast | rcslow | xinput", 7}, {"xtal2 + xtal3", 0x30},
      {"pll1x + pll2x + pll4x + pll8x", 0x3C0}, {"true", 0xFFFFFFFF}, {"false", 0},
      {"posx", 0x7FFFFFFF},      {"negx", 0x80000000},
  };
  for (const Case &c : cases) {
    // The value is read back as a symbol, because an immediate operand could not carry all 32
    // bits.
    const p1asm::Result result = assemble(std::string("x = ") + c.expr + "\n");
    ASSERT_TRUE(result.errors.empty()) << c.expr << "\n" << errors_of(result);
    EXPECT_EQ(hex(result.symbols.at("x")), hex(c.value)) << c.expr;
  }
}

TEST(P1asmConstants, DefinedAnywhereInAnyOrder) {
  // bit_time is 80,000,000 / 2,000,000 = 40, although baud is only defined on the last line, and
  // half is 20 = $14. The mov is at 0, so t is at 1 and end_of_code is 2. The first long is
  // therefore $A0FC0000 | 1 << 9 | $14, and the second holds the 2. DAT ends the con section,
  // after which code is allowed again.
  const p1asm::Result result = assemble(
      "CON\n"
      "  _clkmode = xtal1 + pll16x\n"
      "  bit_time = clock / baud\n"   // uses constants defined after it
      "  clock = 80_000_000\n"
      "DAT org 0\n"
      "entry   mov t, #half\n"
      "half = bit_time / 2\n"         // a constant outside con, as a register address
      "t       long end_of_code\n"
      "end_of_code = t + 1\n"         // from a label
      "baud = 2_000_000\n");
  ASSERT_TRUE(result.errors.empty()) << errors_of(result);
  EXPECT_EQ(result.symbols.at("_clkmode"), 0x408u);
  EXPECT_EQ(result.symbols.at("bit_time"), 40u);
  EXPECT_EQ(result.symbols.at("half"), 20u);
  EXPECT_EQ(result.symbols.at("end_of_code"), 2u);
  const std::vector<uint32_t> expected = {0xA0FC0214, 2};
  EXPECT_EQ(result.longs, expected);
}

TEST(P1asmComments, AllThreeKindsKeepTheLineNumbers) {
  const p1asm::Result result = assemble(
      "' a line comment { not a block }\n"
      "{ a block { nested } still\n"
      "  the block }  mov 0, #1 ' code after the block\n"
      "{{ a doc comment { with a brace\n"
      "   and ' a quote }}\n"
      "  mov 1, #2 {inline} wc\n"
      "  bogus 1, 2\n");
  ASSERT_EQ(result.errors.size(), 1u) << errors_of(result);
  EXPECT_EQ(result.errors[0], "t.p1asm:7: unknown instruction 'bogus'");
  EXPECT_EQ(hex(result.longs.at(0)), hex(0xA0FC0001));
  EXPECT_EQ(hex(result.longs.at(1)), hex(0xA1FC0202));

  // The report names the line on which the comment opens, not the end of the source, where its
  // absence is noticed.
  const p1asm::Result open = assemble("  nop\n  { not closed\n  nop\n");
  ASSERT_EQ(open.errors.size(), 1u) << errors_of(open);
  EXPECT_EQ(open.errors[0], "t.p1asm:2: comment is not closed");
  // A doc comment needs both closing braces; a single one leaves it open.
  EXPECT_EQ(assemble("{{ doc }").errors.size(), 1u);
}

TEST(P1asmErrors, EachFaultOnItsLine) {
  struct Case {
    const char *source;
    const char *error;  // the whole report
  };
  // The reports quote a name as it was written at the fault, though names compare without case: A
  // clashes with a. A bad number is quoted up to and including its first bad digit, so 12ab is
  // shown as '12a'. org, res, fit and counts cannot use later labels, because the addresses of
  // those labels depend on them.
  const Case cases[] = {
      {"  mvo 1, 2\n", "t.p1asm:1: unknown instruction 'mvo'"},
      {"lbl mvo 1, 2\n", "t.p1asm:1: unknown instruction 'mvo' after the label 'lbl'"},
      {"  nop\n  jmp #nowhere\n", "t.p1asm:2: undefined symbol 'nowhere'"},
      {"a nop\n\nA nop\n", "t.p1asm:3: 'A' is already defined (line 1)"},
      {"x = 1\nx nop\n", "t.p1asm:2: 'x' is already defined (line 1)"},
      {"mov = 1\n", "t.p1asm:1: 'mov' is a reserved word"},
      {"  mov 1\n", "t.p1asm:1: mov takes D, S, not 1 operand"},
      {"  mov 1, 2, 3\n", "t.p1asm:1: mov takes D, S, not 3 operands"},
      {"  mov 1,\n", "t.p1asm:1: missing source"},
      {"  mov 1, wz\n", "t.p1asm:1: missing source"},
      {"  ret 5\n", "t.p1asm:1: ret takes no operands, not 1 operand"},
      {"  cogid\n", "t.p1asm:1: cogid takes D, not 0 operands"},
      {"  mov 1, 2 wr nr\n", "t.p1asm:1: wr and nr together"},
      {"  if_c nop\n", "t.p1asm:1: nop takes no condition"},
      {"  if_c\n", "t.p1asm:1: condition without an instruction"},
      {"  if_c long 1\n", "t.p1asm:1: a condition needs an instruction, not 'long'"},
      {"  mov 1, #1 / 0\n", "t.p1asm:1: division by zero"},
      {"  mov 1, #1 // (2 - 2)\n", "t.p1asm:1: division by zero"},
      {"  mov 1, #12ab\n", "t.p1asm:1: bad digit 'a' in number '12a'"},
      {"  long $1_0000_0000\n", "t.p1asm:1: number does not fit in 32 bits"},
      {"  long %102\n", "t.p1asm:1: bad digit '2' in number '%102'"},
      {"  mov 1, #(2\n", "t.p1asm:1: missing ')'"},
      {"  mov 1, #2)\n", "t.p1asm:1: unexpected ')'"},
      {"  mov 1, @2\n", "t.p1asm:1: unexpected character '@'"},
      {"  mov 1, \x01\n", "t.p1asm:1: unexpected byte $01"},
      {"x = $\n", "t.p1asm:1: '$' (the current address) has no meaning in a constant"},
      {"a = b\nb = a + 1\n", "t.p1asm:1: constant 'a' is defined in terms of itself"},
      {"  res n\nn long 0\n", "t.p1asm:1: label 'n' comes later: org, res, fit and counts use only what comes "
                              "before them"},
      {"con\n  nop\n", "t.p1asm:2: only constants (name = value) belong in a con section"},
      {"x = :loop\n", "t.p1asm:1: a constant cannot use the local label ':loop'"},
      {"  mov wz, #1\n", "t.p1asm:1: 'wz' cannot be used as a value"},
      {"  mov 1, #\"ab\"\n", "t.p1asm:1: the string \"ab\" is not one character: only data takes longer ones"},
      {"  byte \"abc\n  nop\n", "t.p1asm:1: string is not closed"},
      {"  byte \"\"\n", "t.p1asm:1: empty string"},
  };
  for (const Case &c : cases) {
    const p1asm::Result result = assemble(c.source);
    // Only the first report is compared, so a source here may cause others after it.
    ASSERT_FALSE(result.errors.empty()) << c.source;
    EXPECT_EQ(result.errors[0], c.error) << c.source;
  }
}

TEST(P1asmErrors, AllFaultsAreReportedInLineOrderAndTheRestAssembles) {
  // The reports have to come out by line and not in the order they were found. frob takes no place
  // in the output, but the instructions with a bad operand keep theirs: the three movs are at 0 to
  // 2 and x is at 3.
  const p1asm::Result result = assemble(
      "  mov x, #bad\n"     // undefined, found late
      "  frob 1\n"          // unknown, found early
      "  mov x, #1\n"
      "bad2 = 1 / 0\n"
      "  mov x, #bad2\n"    // names the constant's line, not its fault again
      "x long 0\n");
  ASSERT_EQ(result.errors.size(), 4u) << errors_of(result);
  EXPECT_EQ(result.errors[0], "t.p1asm:1: undefined symbol 'bad'");
  EXPECT_EQ(result.errors[1], "t.p1asm:2: unknown instruction 'frob'");
  EXPECT_EQ(result.errors[2], "t.p1asm:4: division by zero");
  EXPECT_EQ(result.errors[3], "t.p1asm:5: constant 'bad2' has no value (line 4)");
  ASSERT_EQ(result.longs.size(), 4u);
  // The correct line between the faulty ones is still encoded in full: x = 3 gives D = $600, and
  // the immediate is 1.
  EXPECT_EQ(hex(result.longs[1]), hex(0xA0FC0601));
}

TEST(P1asmErrors, DeepNestingIsAFaultNotACrash) {
  // Three ways to nest without end: brackets, constants that each need the next one, and unary
  // signs. All three are well formed, and c0 would come to 300, but each must end in a report and
  // not exhaust the stack.
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_FALSE(assemble("x = " + deep + "\n").errors.empty());
  std::string chain;
  for (int i = 0; i < 300; ++i) chain += "c" + std::to_string(i) + " = c" + std::to_string(i + 1) + " + 1\n";
  chain += "c300 = 0\n";
  EXPECT_FALSE(assemble(chain).errors.empty());
  EXPECT_FALSE(assemble("x = " + std::string(5000, '-') + "1\n").errors.empty());
}

// The header the build made from tests/p1asm_sample.p1asm.
TEST(P1asmBuild, TheGeneratedHeaderHoldsTheProgram) {
  const std::vector<uint32_t> expected = {
      0x68BFEC08,  // or dira, mask
      0xA0BC15F1,  // mov time, cnt
      0x80BC1409,  // add time, delay
      0x5CFC0E05,  // call #toggle (toggle_ret at 7)
      0x5C7C0003,  // jmp #:loop
      0xF8BC1409,  // waitcnt time, delay
      0x6CBFE808,  // xor outa, mask
      0x5C7C0000,  // ret
      0x00010000,  // 1 << pin
      0x01312D00,  // 80_000_000 / 4
  };
  // The array is copied with kLongs as its length. The static_assert below ties kLongs to the real
  // size of the array, so the copy cannot run past its end.
  EXPECT_EQ(std::vector<uint32_t>(p1asm_sample::kCode, p1asm_sample::kCode + p1asm_sample::kLongs), expected);
  static_assert(p1asm_sample::kLongs == sizeof p1asm_sample::kCode / sizeof p1asm_sample::kCode[0], "");
  EXPECT_EQ(p1asm_sample::kSym_entry, 0u);
  EXPECT_EQ(p1asm_sample::kSym_toggle, 5u);
  EXPECT_EQ(p1asm_sample::kSym_toggle_ret, 7u);
  EXPECT_EQ(p1asm_sample::kSym_mask, 8u);
  EXPECT_EQ(p1asm_sample::kSym_delay, 9u);
  // Ten longs occupy 0 to 9, so time at 10 lies after the program: it is reserved, with an address
  // but no long in kCode.
  EXPECT_EQ(p1asm_sample::kSym_time, 10u);
  EXPECT_EQ(p1asm_sample::kSym_pin, 16u);
  EXPECT_EQ(p1asm_sample::kSym_period, 20000000u);
}

// The command-line tool, as the build runs it.
struct ToolRun {
  // The exit code, or -1 if the tool did not exit by itself, for instance when a signal ended it.
  int status;
  std::string err;
};

// Its standard error goes to a file of this run's own: the tests run in
// processes side by side.
ToolRun run_tool(const std::string &args) {
  std::string err_path = testing::TempDir() + "p1asm_stderr_XXXXXX";
  // mkstemp writes the name it chose over the X's, so err_path must be a modifiable string and is
  // only valid as a path after this call.
  const int fd = mkstemp(&err_path[0]);
  // Only the name is needed: the file stays, and the shell opens it again for the redirection.
  if (fd >= 0) close(fd);
  // The shell splits args into words, so the callers write them as they would on a command line.
  // system returns a wait status and not the exit code, which is why it is unpacked below.
  const int status = system((std::string(P1ASM_BIN) + " " + args + " 2>" + err_path).c_str());
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  remove(err_path.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// A file that cannot be opened reads as an empty string, so the checks on its contents fail
// without an exception.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(P1asmTool, WritesTheHeaderAndListingOrReportsAndWritesNothing) {
  std::string made = testing::TempDir() + "p1asm_tool_XXXXXX";
  ASSERT_NE(mkdtemp(&made[0]), nullptr);
  const std::string dir = made + "/";
  const std::string header = dir + "out.h", listing = dir + "out.lst";
  remove(header.c_str());
  remove(listing.c_str());

  // The listing path is given with an equals sign here and as a separate argument in the include
  // test, so both forms are covered.
  ToolRun run = run_tool(std::string(P1ASM_SAMPLE) + " --header " + header + " --name sample --listing=" + listing);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string text = read_text(header);
  EXPECT_NE(text.find("namespace sample {"), std::string::npos);
  EXPECT_NE(text.find("0x68BFEC08, 0xA0BC15F1,"), std::string::npos) << text;
  EXPECT_NE(text.find("constexpr unsigned kLongs = 10;"), std::string::npos);
  EXPECT_NE(text.find("constexpr uint32_t kSym_period = 0x1312D00;"), std::string::npos);
  // Each line with its address and longs, constants with their values.
  const std::string lines = read_text(listing);
  // The columns are the source line number, the address, the long and the source text. A constant
  // has "=" in place of an address, and a res line has its address but no long, as the next two
  // checks show.
  EXPECT_NE(lines.find("\n   13  003  5CFC0E05  :loop         call    #toggle\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n    6  =    01312D00    period = 80_000_000 / 4\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n   22  00A            time          res     1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nsymbols\n  delay       00000009\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n  toggle_ret  00000007\n"), std::string::npos) << lines;

  const std::string bad = dir + "bad.p1asm";
  std::ofstream(bad) << "  nop\n  jmp #missing\n  mov 1, #$200\n";
  // The successful run above left a header. It has to go first, or the check below could not tell
  // whether the failing run wrote one.
  remove(header.c_str());
  run = run_tool(bad + " --header " + header + " --name sample");
  EXPECT_EQ(run.status, 1);
  // Both faults are reported in one run, each with the path as it was given on the command line.
  EXPECT_EQ(run.err, bad + ":2: undefined symbol 'missing'\n" + bad +
                         ":3: source constant $200 cannot exceed $1FF\n");
  EXPECT_FALSE(exists(header));
  // No partly written file may be left beside the header's place either.
  EXPECT_FALSE(exists(header + ".tmp"));

  // Status 2 is for a wrong command line, here a name that is no C++ identifier and then no name
  // at all. Status 1 is for input that cannot be read or assembled.
  EXPECT_EQ(run_tool(bad + " --header " + header + " --name 1bad").status, 2);
  EXPECT_EQ(run_tool(bad + " --header " + header).status, 2);
  EXPECT_EQ(run_tool(dir + "absent.p1asm --header " + header + " --name x").status, 1);
  std::filesystem::remove_all(dir);
}

// A file included in place of its include line (found beside the one that
// names it, however deep), its lines in the listing; a fault in it is
// reported with its own name and line, and a file that is not there, an
// include of itself or one nested too deep writes nothing.
TEST(P1asmTool, IncludedFilesStandInPlaceOfTheirLine) {
  std::string made = testing::TempDir() + "p1asm_include_XXXXXX";
  ASSERT_NE(mkdtemp(&made[0]), nullptr);
  const std::string dir = made + "/";
  mkdir((dir + "parts").c_str(), 0755);
  // Each of these streams is a temporary that closes at the end of its statement, so the file is
  // complete before the tool runs. Joined together, the parts give start at 0, code at 1, x at 2
  // and last at 3, and the first two longs refer to code and x across the files.
  std::ofstream(dir + "main.p1asm") << "start   jmp #code    ' first\n  include \"parts/core.p1asm\"  ' the core\n"
                                       "last    long 7\n";
  // more.p1asm is named without its directory, so it is only found if the search starts beside
  // core.p1asm and not beside main.p1asm. The directive is in upper case to show that its case
  // does not matter.
  std::ofstream(dir + "parts/core.p1asm") << "code    mov x, #1\n  INCLUDE \"more.p1asm\"\n";
  std::ofstream(dir + "parts/more.p1asm") << "x       long 5\n";
  const std::string header = dir + "out.h", listing = dir + "out.lst";
  ToolRun run = run_tool(dir + "main.p1asm --header " + header + " --name inc --listing " + listing);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = read_text(header);
  EXPECT_NE(text.find("0x5C7C0001, 0xA0FC0401, 0x00000005, 0x00000007,"), std::string::npos) << text;
  EXPECT_NE(text.find("constexpr uint32_t kSym_last = 0x3;"), std::string::npos);
  const std::string lines = read_text(listing);
  EXPECT_NE(lines.find("  001  A0FC0401  code    mov x, #1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("  002  00000005  x       long 5\n"), std::string::npos) << lines;

  std::ofstream(dir + "parts/more.p1asm") << "x       long 5\n        jmp #nowhere\n";
  run = run_tool(dir + "main.p1asm --header " + header + " --name inc");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, dir + "parts/more.p1asm:2: undefined symbol 'nowhere'\n");

  // The first run made this header. With it removed, the last check shows that neither of the two
  // runs below wrote one.
  remove(header.c_str());
  std::ofstream(dir + "parts/more.p1asm") << "  include \"gone.p1asm\"\n";
  run = run_tool(dir + "main.p1asm --header " + header + " --name inc");
  EXPECT_EQ(run.status, 1);
  // This report has no line number: it names the file that could not be read, with the path worked
  // out from the including file's directory.
  EXPECT_EQ(run.err, dir + "parts/gone.p1asm: cannot read it\n");
  // An include of itself would go on for ever, and the limit on depth is what ends it. The report
  // names the file and the line of the include.
  std::ofstream(dir + "parts/more.p1asm") << "  include \"more.p1asm\"\n";
  run = run_tool(dir + "main.p1asm --header " + header + " --name inc");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("parts/more.p1asm:1: includes nested more than 8 deep\n"), std::string::npos) << run.err;
  EXPECT_FALSE(exists(header));
  std::filesystem::remove_all(dir);
}

}  // namespace
