// The cog emulator against the chip's own tables: ALU vectors, cycle-level
// measurements, and the behaviours a loader depends on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cog_routines.h"
#include "eeprom_24lc256.h"
#include "p1asm.h"
#include "p1chip.h"
#include "p1enc.h"
#include "serial_pins.h"
#include "sim/image.h"

namespace {

using namespace p1enc;
using sim::P1Chip;
using Longs = std::vector<uint32_t>;

// A cog program: 512 registers of NOPs, filled by address.
struct Program {
  // The longs cover $000 to $1EF, so the special registers at $1F0 and above are not part of a
  // program. An unfilled register stays zero, which executes as a NOP; the tests use such gaps as
  // padding that takes 4 clocks per register.
  Longs regs = Longs(0x1F0, 0);
  // Writes the longs to consecutive registers from address and returns the program itself. The
  // bounds-checked access throws std::out_of_range when a list runs past $1EF, so a program that
  // is too long fails loudly instead of overwriting memory.
  Program& at(unsigned address, std::initializer_list<uint32_t> longs) {
    for (uint32_t l : longs) regs.at(address++) = l;
    return *this;
  }
};

// A chip whose cog steps are all recorded.
struct Traced {
  P1Chip chip;
  std::vector<P1Chip::Step> steps;

  // The defaults are a 5 MHz crystal and a 12 MHz RCFAST. The trace callback captures this, so a
  // Traced has to stay where it was built: a copied or moved one would still append to the steps
  // of the first object.
  explicit Traced(double crystal_hz = 5e6, double rcfast_hz = 12e6) : chip(crystal_hz, rcfast_hz) {
    chip.set_trace([this](const P1Chip::Step& s) { steps.push_back(s); });
  }
  // Index in steps of the n-th instruction of `cog` at `pc`; -1 if none.
  long find(unsigned pc, int cog = 0, int nth = 0) const {
    // The test of nth stands last in the condition, so it is decremented only on a step that
    // matches both cog and pc. nth = 0 gives the first match, nth = 1 the second, as after a cog
    // has been restarted.
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].cog == cog && steps[i].pc == pc && nth-- == 0) return static_cast<long>(i);
    return -1;
  }
  // A step that was never recorded gives sim::kNoClock rather than an index error, so a comparison
  // with an expected clock simply fails.
  uint64_t start_of(unsigned pc, int cog = 0, int nth = 0) const {
    const long i = find(pc, cog, nth);
    return i < 0 ? sim::kNoClock : steps[i].start;
  }
  // Clocks from the start of that instruction to the start of the cog's next one.
  uint64_t duration_of(unsigned pc, int cog = 0, int nth = 0) const {
    // Steps of several cogs are interleaved in one list, so the search goes on to the next step of
    // the same cog. The difference includes any time spent waiting for a hub window, a pin or CNT.
    const long i = find(pc, cog, nth);
    if (i < 0) return sim::kNoClock;
    for (size_t j = i + 1; j < steps.size(); ++j)
      if (steps[j].cog == cog) return steps[j].start - steps[i].start;
    // The instruction was the last one recorded for its cog, as with a wait that has not ended.
    // The programs therefore finish with a jump to itself, which supplies the following step that
    // a duration needs.
    return sim::kNoClock;
  }
  uint32_t reg(unsigned address, int cog = 0) const { return chip.cog_register(cog, address); }
  // Loads cog 0 and lets the chip go on for the given number of clocks from where it stands, not
  // up to an absolute clock. Whatever must be in place at the first instruction, such as CNT, hub
  // contents, devices or other cogs, has to be set up before this call.
  void run(const Program& p, uint64_t clocks, uint32_t par = 0) {
    chip.start_cog(0, p.regs, par);
    chip.run_until(chip.clock() + clocks);
  }
};

// A device that changes its drive at given clocks and records every change
// of the resolved pins.
class ScriptedPins : public sim::PinDevice {
 public:
  explicit ScriptedPins(uint32_t pull_ups = 0) : pull_ups_(pull_ups) {}
  // Changes must be queued in ascending clock order, because at_event stops at the first entry
  // that is still in the future. The drive mask and levels replace the earlier ones completely;
  // they are not merged with them.
  void at(uint64_t clock, uint32_t drive, uint32_t levels) { script_.push_back({clock, drive, levels}); }
  struct Seen {
    uint64_t clock;
    uint32_t pins;
  };
  std::vector<Seen> seen;

  uint32_t drive_mask() const override { return drive_; }
  uint32_t levels() const override { return levels_; }
  uint32_t pull_ups() const override { return pull_ups_; }
  // Reports the clock of the next unapplied change, or sim::kNoClock once the script is used up.
  uint64_t next_event(uint64_t) override { return next_ < script_.size() ? script_[next_].clock : sim::kNoClock; }
  void at_event(uint64_t clock) override {
    // The loop takes every change that is due, so two entries with the same clock are both
    // consumed and the later one decides the drive. next_ only moves forward, hence no change is
    // applied twice.
    while (next_ < script_.size() && script_[next_].clock <= clock) {
      drive_ = script_[next_].drive;
      levels_ = script_[next_].levels;
      ++next_;
    }
  }
  void on_pins(uint64_t clock, uint32_t pins) override { seen.push_back({clock, pins}); }
  // The first clock from which `pin` read `high`.
  uint64_t changed(int pin, bool high, size_t nth = 0) const {
    // Compares each record with the one before it, starting at index 1. The first record is just
    // the baseline: a pin that already has the wanted level there does not count as a change. nth
    // skips that many earlier edges in the same direction.
    for (size_t i = 1; i < seen.size(); ++i)
      if (((seen[i].pins >> pin) & 1) == high && ((seen[i - 1].pins >> pin) & 1) != high && nth-- == 0)
        return seen[i].clock;
    return sim::kNoClock;
  }

 private:
  struct Change {
    uint64_t clock;
    uint32_t drive, levels;
  };
  std::vector<Change> script_;
  size_t next_ = 0;
  uint32_t drive_ = 0, levels_ = 0, pull_ups_;
};

// ---- Encoding helper ------------------------------------------------------------

TEST(P1Encoding, MatchesTheAssemblersLongs) {
  // The two register numbers show up directly in the expected longs: the destination sits at bits
  // 17..9 and the source at bits 8..0. $06A << 9 is $D400, and with $06B added this gives the
  // ending $D46B that most rows share.
  const unsigned d1 = 0x06A, s1 = 0x06B;
  const struct {
    uint32_t built, expected;
    const char* source;
  } cases[] = {
      {wrbyte(d1, s1), 0x003CD46B, "wrbyte d1,s1"},   {rdbyte(d1, s1), 0x00BCD46B, "rdbyte d1,s1"},
      {wrlong(d1, s1), 0x083CD46B, "wrlong d1,s1"},   {rdlong(d1, s1), 0x08BCD46B, "rdlong d1,s1"},
      {clkset(d1), 0x0C7CD400, "clkset d1"},          {cogid(d1), 0x0CFCD401, "cogid d1"},
      {coginit(d1), 0x0C7CD402, "coginit d1"},        {cogstop(d1), 0x0C7CD403, "cogstop d1"},
      {locknew(d1), 0x0CFCD404, "locknew d1"},        {lockset(d1), 0x0C7CD406, "lockset d1"},
      {mov(d1, s1), 0xA0BCD46B, "mov d1,s1"},         {mov(d1, imm(s1)).wz().wc(), 0xA3FCD46B, "mov d1,#s1 wz,wc"},
      {mov(d1, imm(s1)).nr(), 0xA07CD46B, "mov d1,#s1 nr"}, {cmp(d1, s1), 0x843CD46B, "cmp d1,s1"},
      {cmp(d1, imm(s1)).wr(), 0x84FCD46B, "cmp d1,#s1 wr"}, {test(d1, imm(0x1FF)).wc(), 0x617CD5FF, "test d1,#$1FF wc"},
      {cmps(d1, s1), 0xC03CD46B, "cmps d1,s1"},       {cmpx(d1, s1), 0xCC3CD46B, "cmpx d1,s1"},
      {djnz(d1, s1), 0xE4BCD46B, "djnz d1,s1"},       {tjz(d1, s1), 0xEC3CD46B, "tjz d1,s1"},
      {waitcnt(d1, s1), 0xF8BCD46B, "waitcnt d1,s1"}, {waitpeq(d1, s1), 0xF03CD46B, "waitpeq d1,s1"},
      {jmp(s1), 0x5C3C006B, "jmp s1"},                {jmp(imm(s1)), 0x5C7C006B, "jmp #s1"},
      {call(0x068, 0x069), 0x5CFCD268, "call #subr"}, {ret(), 0x5C7C0000, "ret"},
      {mov(d1, d1).when(if_c), 0xA0B0D46A, "if_c mov d1,d1"},
      {mov(d1, d1).when(if_nc_and_nz), 0xA084D46A, "if_nc_and_nz mov d1,d1"},
      {nop(), 0x00000000, "nop"},
  };
  // The source text is attached to the failure message, so a mismatch names the instruction and
  // not merely two hexadecimal numbers.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.source;
}

// ---- ALU -------------------------------------------------------------------------

// The chip's own outputs for these operands. Each runs in a cog, at $007,
// with WZ WC WR, after C and Z are set; the flags are kept with MUXC/MUXZ.
TEST(P1Alu, AppendixVectors) {
  // The write field says whether the result reaches D even though WR is set. MIN of 10 and 5 has
  // write = 0, because D already satisfies the limit and keeps its value.
  struct Vector {
    const char* name;
    unsigned op;
    uint32_t d, s;
    bool c_in, z_in;
    uint32_t r;
    bool c_out, z_out, write;
  };
  const Vector vectors[] = {
      {"ADD", 0x20, 0xFFFFFFFF, 0x00000001, 0, 0, 0x00000000, 1, 1, 1},
      {"SUB", 0x21, 0x00000001, 0x00000002, 0, 0, 0xFFFFFFFF, 1, 0, 1},
      {"SUB", 0x21, 0x00000005, 0x00000005, 0, 0, 0x00000000, 0, 1, 1},
      {"CMPS", 0x30, 0xFFFFFFFF, 0x00000001, 0, 0, 0xFFFFFFFE, 1, 0, 1},
      {"CMPS", 0x30, 0x00000001, 0xFFFFFFFF, 0, 0, 0x00000002, 0, 0, 1},
      {"SUBX", 0x33, 0x00000005, 0x00000005, 1, 1, 0xFFFFFFFF, 1, 0, 1},
      {"SUBX", 0x33, 0x00000000, 0x00000000, 0, 1, 0x00000000, 0, 1, 1},
      {"SUBX", 0x33, 0x00000000, 0x00000000, 0, 0, 0x00000000, 0, 0, 1},
      {"ADDX", 0x32, 0xFFFFFFFF, 0x00000000, 1, 1, 0x00000000, 1, 1, 1},
      {"CMPSX", 0x31, 0x00000000, 0x00000000, 1, 1, 0xFFFFFFFF, 1, 0, 1},
      {"MIN", 0x12, 0x00000005, 0x0000000A, 0, 0, 0x0000000A, 1, 0, 1},
      {"MIN", 0x12, 0x0000000A, 0x00000005, 0, 0, 0x00000005, 0, 0, 0},
      {"MAX", 0x13, 0x0000000A, 0x00000005, 0, 0, 0x00000005, 0, 0, 1},
      {"MAX", 0x13, 0x00000005, 0x0000000A, 0, 0, 0x0000000A, 1, 0, 0},
      {"MAX", 0x13, 0x00000007, 0x00000000, 0, 0, 0x00000000, 0, 1, 1},
      {"MINS", 0x10, 0xFFFFFFFF, 0x00000001, 0, 0, 0x00000001, 1, 0, 1},
      {"MOV", 0x28, 0x11111111, 0x80000000, 0, 0, 0x80000000, 1, 0, 1},
      {"NEG", 0x29, 0x11111111, 0x00000005, 0, 0, 0xFFFFFFFB, 0, 0, 1},
      {"ABS", 0x2A, 0x11111111, 0x80000000, 0, 0, 0x80000000, 1, 0, 1},
      {"NEGC", 0x2C, 0x11111111, 0x00000005, 1, 0, 0xFFFFFFFB, 0, 0, 1},
      {"AND", 0x18, 0x00000100, 0x00000101, 0, 0, 0x00000100, 1, 0, 1},
      {"MUXC", 0x1C, 0x00000000, 0x000000F0, 1, 0, 0x000000F0, 0, 0, 1},
      {"MUXNZ", 0x1F, 0x000000FF, 0x0000000F, 0, 1, 0x000000F0, 0, 0, 1},
      {"RCL", 0x0D, 0x80000001, 0x00000004, 1, 0, 0x0000001F, 1, 0, 1},
      {"RCR", 0x0C, 0x00000001, 0x00000001, 1, 0, 0x80000000, 1, 0, 1},
      {"REV", 0x0F, 0x00000001, 0x00000018, 0, 0, 0x00000080, 1, 0, 1},
      {"SAR", 0x0E, 0x80000000, 0x00000004, 0, 0, 0xF8000000, 0, 0, 1},
      {"ROL", 0x09, 0x80000001, 0x00000001, 0, 0, 0x00000003, 1, 0, 1},
      {"SHR", 0x0A, 0x80000001, 0x0000001F, 0, 0, 0x00000001, 1, 0, 1},
      {"CMPSUB", 0x38, 0x0000000A, 0x00000003, 0, 0, 0x00000007, 1, 0, 1},
      {"CMPSUB", 0x38, 0x00000003, 0x0000000A, 0, 0, 0xFFFFFFF9, 0, 0, 0},
      {"DJNZ", 0x39, 0x00000001, 0x00000020, 0, 0, 0x00000000, 0, 1, 1},
      {"DJNZ", 0x39, 0x00000000, 0x00000020, 0, 0, 0xFFFFFFFF, 1, 0, 1},
      {"TJZ", 0x3B, 0x00000000, 0x00000020, 1, 0, 0x00000000, 0, 1, 1},
      {"SUMC", 0x24, 0x00000005, 0x00000003, 1, 0, 0x00000002, 0, 0, 1},
      {"ADDABS", 0x22, 0x0000000A, 0xFFFFFFFD, 0, 0, 0x0000000D, 1, 0, 1},
      {"SUBABS", 0x23, 0x0000000A, 0xFFFFFFFD, 0, 0, 0x00000007, 1, 0, 1},
      {"ADDS", 0x34, 0x7FFFFFFF, 0x00000001, 0, 0, 0x80000000, 1, 0, 1},
      {"MOVS", 0x14, 0x12345678, 0x00000155, 0, 0, 0x12345755, 0, 0, 1},
      {"MOVD", 0x15, 0x12345678, 0x00000155, 0, 0, 0x1236AA78, 0, 0, 1},
      {"MOVI", 0x16, 0x12345678, 0x00000155, 0, 0, 0xAAB45678, 0, 0, 1},
      {"JMPRET", 0x17, 0xABCDE000, 0x00000010, 0, 0, 0xABCDE008, 0, 0, 1},
      {"WAITCNT", 0x3E, 0xFFFFFFF0, 0x00000020, 0, 0, 0x00000010, 1, 0, 1},
  };
  // D, S, ZSRC and CSRC are consecutive, which lets one list starting at D fill all four. FLAGS
  // and T are not in that list and start at zero.
  const unsigned D = 0x30, S = 0x31, ZSRC = 0x32, CSRC = 0x33, FLAGS = 0x34, T = 0x35;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(std::string(v.name) + " D=" + std::to_string(v.d) + " S=" + std::to_string(v.s));
    // The last argument is the address of the instruction, which matters for JMPRET: at $007 its
    // return address is 8, so the low nine bits of $ABCDE000 become 008. The same operands are
    // then run through a real cog, so the function and the execution path are checked against one
    // table.
    const P1Chip::Alu a = P1Chip::alu(v.op, v.d, v.s, v.c_in, v.z_in, 7);
    EXPECT_EQ(a.r, v.r);
    EXPECT_EQ(a.c, v.c_out);
    EXPECT_EQ(a.z, v.z_out);
    EXPECT_EQ(a.write, v.write);

    Program p;
    // Z is loaded by moving a zero or a one, and C by moving a value whose bit 31 is the wanted
    // carry. The second MOV has no WZ, so it leaves the Z just set untouched, and the NOPs up to
    // $006 change neither flag.
    p.at(0, {mov(T, ZSRC).wz(), mov(T, CSRC).wc()});
    // MUXC and MUXZ copy the flags into bits 0 and 1 of FLAGS without changing them, so the second
    // still sees the Z of the tested instruction. The jump at $00A then holds the cog there.
    p.at(7, {encode(v.op, true, D, S, false).wz().wc(), muxc(FLAGS, imm(1)), muxz(FLAGS, imm(2)), jmp(imm(10))});
    // $010 and $020 are where the vectors for JMPRET, DJNZ and TJZ jump to when their branch is
    // taken. Both places lead back to $008, so the flags are collected whether or not the tested
    // instruction branched.
    p.at(0x10, {jmp(imm(8))});
    p.at(0x20, {jmp(imm(8))});
    p.at(D, {v.d, v.s, v.z_in ? 0u : 1u, v.c_in ? 0x80000000u : 0u});
    Traced t;
    // The tested instruction begins at clock 28, after seven instructions of 4 clocks, and
    // compares first in clock 31. The target $FFFFFFF0 is reached at clock 200, hence the 169. The
    // 2000 clocks of the run leave room for this wait.
    t.chip.set_cnt(0xFFFFFFF0u - 200);  // WAITCNT's target comes 169 clocks after its first compare
    t.run(p, 2000);
    // With write = 0 the register must still hold the original operand, which tells a suppressed
    // write apart from one that stored the result.
    EXPECT_EQ(t.reg(D), v.write ? v.r : v.d);
    EXPECT_EQ(t.reg(FLAGS) & 1, v.c_out ? 1u : 0u);
    EXPECT_EQ((t.reg(FLAGS) >> 1) & 1, v.z_out ? 1u : 0u);
  }
}

// The rules of the table that the vectors leave out, one case each.
TEST(P1Alu, FlagRulesOfTheTable) {
  // There is no write field here: these rows go through the ALU function alone, without a cog, and
  // look at the result and both flags only.
  struct Case {
    const char* what;
    unsigned op;
    uint32_t d, s;
    bool c_in, z_in;
    uint32_t r;
    bool c_out, z_out;
  };
  const Case cases[] = {
      {"TEST gives parity in C", 0x18, 0x00000007, 0x00000003, 0, 0, 0x00000003, 0, 0},
      {"XOR parity odd", 0x1B, 0x0000000F, 0x00000001, 0, 0, 0x0000000E, 1, 0},
      {"MUXZ sets the S bits to Z", 0x1E, 0xFFFF0000, 0x00FF00FF, 0, 1, 0xFFFF00FF, 0, 0},
      {"MUXNC clears the S bits when C", 0x1D, 0xFFFFFFFF, 0x0000FFFF, 1, 0, 0xFFFF0000, 0, 0},
      {"MOVS C is D < S unsigned", 0x14, 0x00000001, 0x00000155, 0, 0, 0x00000155, 1, 0},
      {"MAXS Z from S, not R", 0x11, 0x00000000, 0x00000005, 0, 0, 0x00000005, 1, 0},
      {"MINS Z from S", 0x10, 0x80000000, 0x00000000, 0, 0, 0x00000000, 1, 1},
      {"TJNZ clears C", 0x3A, 0x00000005, 0x00000000, 1, 0, 0x00000005, 0, 0},
      {"ADDX Z needs old Z", 0x32, 0xFFFFFFFF, 0x00000001, 0, 0, 0x00000000, 1, 0},
      {"SUBSX signed overflow", 0x37, 0x80000000, 0x00000000, 1, 0, 0x7FFFFFFF, 1, 0},
      {"ADDSX signed overflow", 0x36, 0x7FFFFFFF, 0x00000000, 1, 0, 0x80000000, 1, 0},
      {"CMPSX 33-bit compare with C", 0x31, 0x80000000, 0x7FFFFFFF, 0, 1, 0x00000001, 1, 0},
      {"SHL count from S[4:0] only", 0x0B, 0x00000001, 0x00000021, 0, 0, 0x00000002, 0, 0},
      {"ROR by 0 leaves D, sets C", 0x08, 0x00000003, 0x00000020, 0, 0, 0x00000003, 1, 0},
      {"RCR fills with C", 0x0C, 0x00000000, 0x00000004, 1, 0, 0xF0000000, 0, 0},
      {"RCL with C clear", 0x0D, 0xFFFFFFFF, 0x00000004, 0, 0, 0xFFFFFFF0, 1, 0},
      {"REV by 0", 0x0F, 0x00000001, 0x00000000, 0, 0, 0x80000000, 1, 0},
      {"NEGNZ with Z", 0x2F, 0x00000000, 0x00000005, 0, 1, 0x00000005, 0, 0},
      {"ABSNEG of a positive", 0x2B, 0x00000000, 0x00000005, 0, 0, 0xFFFFFFFB, 0, 0},
      {"SUMNZ with Z adds", 0x27, 0x7FFFFFFF, 0x00000001, 0, 1, 0x80000000, 1, 0},
      {"SUMZ without Z adds", 0x26, 0x00000001, 0x00000001, 0, 0, 0x00000002, 0, 0},
      {"SUBS overflow", 0x35, 0x80000000, 0x00000001, 0, 0, 0x7FFFFFFF, 1, 0},
      {"ADDABS of a positive S", 0x22, 0xFFFFFFFF, 0x00000001, 0, 0, 0x00000000, 1, 1},
      {"WAITPNE result D+S+1", 0x3D, 0xFFFFFFFF, 0x00000000, 0, 0, 0x00000000, 1, 1},
      {"CMPSUB equal gives Z", 0x38, 0x00000005, 0x00000005, 0, 0, 0x00000000, 1, 1},
  };
  for (const Case& c : cases) {
    // Two rows show the shift count being cut to five bits: SHL with S = $21 shifts by 1 and turns
    // 1 into 2, while ROR with S = $20 shifts by 0, leaves 3 unchanged and still takes C from bit
    // 0 of D.
    const P1Chip::Alu a = P1Chip::alu(c.op, c.d, c.s, c.c_in, c.z_in);
    EXPECT_EQ(a.r, c.r) << c.what;
    EXPECT_EQ(a.c, c.c_out) << c.what;
    EXPECT_EQ(a.z, c.z_out) << c.what;
  }
}

// ---- Decoding and conditions ------------------------------------------------------

TEST(P1Decode, ConditionsExecuteOnTheirFlagsOnly) {
  // For each condition: executes with (C,Z) = 00, 01, 10, 11.
  const struct {
    // The column index is C * 2 + Z, matching the order 00, 01, 10, 11. For if_c_and_nz only
    // column 2 is set, that is C = 1 and Z = 0.
    Cond cond;
    bool runs[4];
  } table[] = {
      {if_never, {0, 0, 0, 0}},     {if_nc_and_nz, {1, 0, 0, 0}}, {if_nc_and_z, {0, 1, 0, 0}},
      {if_nc, {1, 1, 0, 0}},        {if_c_and_nz, {0, 0, 1, 0}},  {if_nz, {1, 0, 1, 0}},
      {if_c_ne_z, {0, 1, 1, 0}},    {if_nc_or_nz, {1, 1, 1, 0}},  {if_c_and_z, {0, 0, 0, 1}},
      {if_c_eq_z, {1, 0, 0, 1}},    {if_z, {0, 1, 0, 1}},         {if_nc_or_z, {1, 1, 0, 1}},
      {if_c, {0, 0, 1, 1}},         {if_c_or_nz, {1, 0, 1, 1}},   {if_c_or_z, {0, 1, 1, 1}},
      {if_always, {1, 1, 1, 1}},
  };
  const unsigned R = 0x30, ZSRC = 0x31, CSRC = 0x32, T = 0x33;
  for (const auto& row : table)
    for (int cz = 0; cz < 4; ++cz) {
      const bool c = cz & 2, z = cz & 1;
      Program p;
      // The flags are set as in the ALU test, then the conditional MOV at $002 leaves a 1 in R
      // only if it executes. R starts at zero, so the register shows directly whether the
      // condition held.
      p.at(0, {mov(T, ZSRC).wz(), mov(T, CSRC).wc(), mov(R, imm(1)).when(row.cond), jmp(imm(3))});
      p.at(ZSRC, {z ? 0u : 1u, c ? 0x80000000u : 0u});
      Traced t;
      t.run(p, 100);
      EXPECT_EQ(t.reg(R), row.runs[cz] ? 1u : 0u) << "condition " << row.cond << " C=" << c << " Z=" << z;
      // The time is checked on both outcomes: the MOV takes 4 clocks whether its condition is true
      // or false.
      EXPECT_EQ(t.duration_of(2), 4u);
    }
}

// A false condition: 4 clocks and nothing else, whatever the instruction.
TEST(P1Decode, FalseConditionHasNoEffectOfAnyKind) {
  const unsigned R = 0x30, A = 0x31, OP = 0x32, ZERO = 0x33, ONES = 0x34, STOP = 0x35, MARK = 0x36, T = 0x37;
  // Each entry would betray itself if it executed: by a hub access, another cog started, the clock
  // stopped, a wait, a jump past the mark, a pin direction set or a changed register or flag. The
  // loop below gives them all the condition if_never.
  const Ins ops[] = {
      rdlong(R, A).wz().wc(), wrlong(R, A).wz(),   coginit(OP).wr().wc(), clkset(STOP),
      cogstop(ZERO),          waitcnt(R, imm(0)).wz(), waitpeq(R, ZERO),  jmp(imm(0x40)),
      call(0x40, 0x41),       djnz(R, imm(0x40)).wc(), tjz(ZERO, imm(0x40)), mov(DIRA, imm(1)),
      mov(R, imm(7)).wz().wc(), encode(0x04, true, R, ONES, false),
  };
  const unsigned n = sizeof ops / sizeof ops[0];
  Program p;
  // Sets C from bit 31 of ONES and then Z from ZERO, so both flags are 1 on entry. An instruction
  // that wrongly cleared either would be caught by the checks at the end.
  p.at(0, {mov(T, ONES).wc(), mov(T, ZERO).wz()});
  for (unsigned i = 0; i < n; ++i) p.regs[2 + i] = ops[i].when(if_never);
  // With 14 entries at $002 to $00F, the mark is set at $010 and the cog loops at $011. MARK
  // therefore becomes 1 only if control fell straight through the list.
  p.at(2 + n, {mov(MARK, imm(1)), jmp(imm(3 + n))});
  // The values fill R to STOP in order. OP asks for any free cog with its code at $200 ($200 << 2,
  // plus bit 3), and STOP holds $02, a clock mode whose source is off, so an executed CLKSET would
  // halt the chip.
  p.at(R, {5, 0x100, 0x8 | 0x200 << 2, 0, 0xFFFFFFFF, 2});
  Traced t;
  // A byte that RDLONG would bring into R, and WRLONG would overwrite with the 5 held there. Both
  // R and this byte must be unchanged afterwards.
  t.chip.hub()[0x100] = 0x78;
  t.run(p, 400);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(t.duration_of(2 + i), 4u) << "instruction " << i;
  EXPECT_EQ(t.reg(MARK), 1u);
  EXPECT_EQ(t.reg(R), 5u);
  EXPECT_TRUE(t.chip.cog_c(0));
  EXPECT_TRUE(t.chip.cog_z(0));
  EXPECT_EQ(t.chip.hub()[0x100], 0x78);
  EXPECT_FALSE(t.chip.cog_running(1));
  EXPECT_EQ(t.chip.hz(), 12e6);
  EXPECT_EQ(t.chip.chip_directions(), 0u);
  EXPECT_EQ(t.chip.fault_count(), 0u);
}

// ---- Cycle-level measurements ---------------------------------------------------------

TEST(P1Timing, CntReadsFourClocksApart) {  // B1
  const unsigned A = 0x30, B = 0x31;
  Program p;
  p.at(0, {mov(A, CNT), mov(B, CNT), jmp(imm(2))});
  Traced t;
  t.chip.set_cnt(0xFFFFFFFE);  // across the wrap
  t.run(p, 100);
  EXPECT_EQ(t.reg(B) - t.reg(A), 4u);
  // CNT starts at $FFFFFFFE and is read two clocks into the instruction, so A becomes 0 and B
  // becomes 4. The unsigned arithmetic makes the comparison hold across the wrap.
  EXPECT_EQ(t.reg(A), 0xFFFFFFFEu + 2);  // sampled in the 3rd clock of an instruction at clock 0
}

TEST(P1Timing, WaitcntExactEqualityAndThePassedTarget) {  // B2
  // The MOV samples CNT in clock 2 and WAITCNT, starting at clock 8, compares first in clock 11. A
  // delta of 9 is thus the smallest that is met, and takes 6 clocks; beyond that the duration is
  // delta - 3, as 20 gives 17. With 8 the target is one clock in the past and CNT must go all the
  // way round: 2^32 + 8 - 3 clocks.
  const struct {
    unsigned delta;
    uint64_t clocks;
    bool hangs;
  } cases[] = {{9, 6, false}, {10, 7, false}, {20, 17, false}, {8, (uint64_t{1} << 32) + 5, true}};
  const unsigned T = 0x30;
  for (const auto& c : cases) {
    Program p;
    p.at(0, {mov(T, CNT), add(T, imm(c.delta)), waitcnt(T, imm(0)), jmp(imm(3))});
    Traced t;
    t.chip.set_cnt(0x80000000u);
    t.run(p, 30000);
    // The hang is looked for after 30,000 clocks, before the chip is moved on, because the wait
    // does end once CNT has wrapped.
    EXPECT_EQ(t.chip.hung(), c.hangs) << "delta " << c.delta;
    if (c.hangs) {
      EXPECT_EQ(t.find(3), -1) << "still waiting 30,000 clocks later";
      ASSERT_EQ(t.chip.hangs().size(), 1u);
      EXPECT_EQ(t.chip.hangs()[0].pc, 2u);
      // Going past 2^32 lets the WAITCNT finish and the JMP at $003 be recorded, which the
      // duration check below needs. The small instruction count shows that the waiting clocks were
      // not stepped one by one.
      t.chip.run_until((uint64_t{1} << 32) + 100);  // fast-forwarded: the wait is honest but costs nothing
      EXPECT_LT(t.chip.instructions(), 100u);
    }
    EXPECT_EQ(t.duration_of(2), c.clocks) << "delta " << c.delta;
  }
}

TEST(P1Timing, HubWindowEverySixteenClocks) {  // B3-B6
  const unsigned X = 0x30, A = 0x31;
  // The first RDLONG at $001 (after a NOP), then n NOPs, then the second.
  const struct {
    int nops;
    uint64_t second;
  } cases[] = {{0, 16}, {1, 12}, {2, 8}, {3, 20}, {4, 16}};
  // Cog 0's window comes at clocks 4, 20, 36 and so on, and a hub operation ends 8 clocks after
  // it. The first RDLONG runs from 4 to 12. With three NOPs the second starts at 24, waits 12
  // clocks for the window at 36 and takes 20; with two it starts at 20, exactly in the window, and
  // takes 8.
  for (const auto& c : cases) {
    Program p;
    p.at(1, {rdlong(X, A)});
    p.at(2 + c.nops, {rdlong(X, A), jmp(imm(3 + c.nops))});
    Traced t;
    t.run(p, 200);
    EXPECT_EQ(t.duration_of(1), 8u) << "$001 of a fresh cog is at the sweet spot";
    EXPECT_EQ(t.duration_of(2 + c.nops), c.second) << c.nops << " instructions between";
  }
  Program first;
  // At $000 the instruction starts at clock 0 and waits 4 clocks for the window at clock 4, which
  // makes 12 instead of 8.
  first.at(0, {rdlong(X, A), jmp(imm(1))});
  Traced t;
  t.run(first, 100);
  EXPECT_EQ(t.duration_of(0), 12u) << "a hub op as the first instruction";
}

TEST(P1Timing, JumpsThatFallThroughCostEight) {  // B7
  const unsigned D = 0x30;
  // A jump that is taken costs 4 clocks, because its target has already been fetched; when the
  // branch is not taken, that fetch is discarded and the instruction costs 8. A false condition is
  // no missed jump and stays at 4.
  const struct {
    const char* what;
    Ins ins;
    uint32_t d;
    uint64_t clocks;
  } cases[] = {
      {"DJNZ D=5", djnz(D, imm(2)), 5, 4}, {"DJNZ D=1", djnz(D, imm(2)), 1, 8},
      {"TJZ D=0", tjz(D, imm(2)), 0, 4},   {"TJZ D=1", tjz(D, imm(2)), 1, 8},
      {"TJNZ D=1", tjnz(D, imm(2)), 1, 4}, {"TJNZ D=0", tjnz(D, imm(2)), 0, 8},
      {"JMP", jmp(imm(2)), 0, 4},          {"if_never DJNZ", djnz(D, imm(2)).when(if_never), 1, 4},
  };
  for (const auto& c : cases) {
    Program p;
    // $001 and $002 both hold a jump to $002. Whichever way the tested instruction goes, a next
    // step is recorded at once, and the duration measures that instruction alone.
    p.at(0, {c.ins, jmp(imm(2)), jmp(imm(2))});
    p.at(D, {c.d});
    Traced t;
    t.run(p, 100);
    EXPECT_EQ(t.duration_of(0), c.clocks) << c.what;
  }
}

TEST(P1Pipeline, ModifiedNextInstructionRunsInItsOldForm) {  // B8, B9, 3.5
  const unsigned R = 0x30, A = 0x31;
  {
    Program p;  // MOVS straight before its target
    // By the time MOVS writes $001, that instruction has already been fetched. R therefore gets
    // the old $11 although the register now holds a source field of $55.
    p.at(0, {movs(1, imm(0x55)), mov(R, imm(0x11)), jmp(imm(2))});
    Traced t;
    t.run(p, 100);
    EXPECT_EQ(t.reg(R), 0x11u);
    EXPECT_EQ(t.reg(1) & 0x1FF, 0x55u) << "the register itself was changed";
  }
  {
    Program p;  // one instruction between: the new form runs
    // The NOP moves the target one instruction further away, so it is fetched after the write and
    // R becomes $55. Self-modifying cog code needs this gap of one instruction.
    p.at(0, {movs(2, imm(0x55)), nop(), mov(R, imm(0x11)), jmp(imm(3))});
    Traced t;
    t.run(p, 100);
    EXPECT_EQ(t.reg(R), 0x55u);
  }
  {
    Program p;  // data is never stale
    // Operands are read later than instructions are fetched, so the ADD sees the 7 written just
    // before it and gives 14.
    p.at(0, {mov(R, imm(7)), add(R, R), jmp(imm(2))});
    Traced t;
    t.run(p, 100);
    EXPECT_EQ(t.reg(R), 14u);
  }
  {
    Program p;  // a hub read into the very next instruction
    // The long delay of a hub read does not help: the instruction at $002 was fetched before the
    // RDLONG stored its replacement, so R gets $11 and not $22.
    p.at(1, {rdlong(2, A), mov(R, imm(0x11)), jmp(imm(3))});
    p.at(A, {0x100});
    Traced t;
    const uint32_t replacement = mov(R, imm(0x22));
    // Hub memory is little-endian: byte 0 of the long goes to the lowest address.
    for (int i = 0; i < 4; ++i) t.chip.hub()[0x100 + i] = static_cast<uint8_t>(replacement >> (8 * i));
    t.run(p, 100);
    EXPECT_EQ(t.reg(R), 0x11u);
    EXPECT_EQ(t.reg(2), replacement);
  }
}

TEST(P1Pipeline, RetAsFirstInstructionReturnsToTheStaleAddress) {  // B10
  const unsigned R = 0x30;
  Program p;
  // The CALL at $003 jumps to $005 and writes its return address 4 into the source field of that
  // same register. The instruction at $005 was already fetched as a jump to $001, so R ends as 1;
  // had the new form run, control would have reached $004 and R would be 4.
  p.at(0, {jmp(imm(3)), mov(R, imm(1)), jmp(imm(2)), call(5, 5), mov(R, imm(4)), jmp(imm(1))});
  Traced t;
  t.run(p, 100);
  EXPECT_EQ(t.reg(R), 1u) << "continued at $001, the RET's old target";
  EXPECT_EQ(t.reg(5), uint32_t{jmp(imm(4))}) << "the CALL still wrote its return address";
}

TEST(P1Pipeline, JmpretWritesTheReturnAddressIntoS) {  // B14
  const unsigned R = 0x30;
  Program p;
  // The instruction at $007 writes 8, the address after its own, into the low nine bits of R and
  // leaves the upper 23 bits as they were.
  p.at(7, {jmpret(R, imm(8)), jmp(imm(8))});
  p.at(R, {0xABCDE000});
  Traced t;
  t.run(p, 100);
  EXPECT_EQ(t.reg(R), 0xABCDE008u);
}

// ---- Special registers ---------------------------------------------------------------

TEST(P1Registers, LiveAsSourceShadowAsDestination) {  // B11, B12, 2.1
  const unsigned R = 0x30, X = 0x31, R2 = 0x32, R3 = 0x33;
  {
    Program p;
    // A special register named as source gives its live value, while WRLONG names it as D and so
    // stores the shadow. The pairs of MOV and WRLONG on PAR, INA and CNT show both for one
    // register. X advances by 4 after a store, so the results lie at $100 to $114 in program
    // order.
    p.at(0, {wrlong(CNT, X), add(X, imm(4)), wrlong(INA, X), add(X, imm(4)), wrlong(PHSA, X), add(X, imm(4)),
             mov(PAR, imm(0x1AB)), mov(R, PAR), wrlong(PAR, X), add(X, imm(4)), mov(INA, imm(5)), mov(R2, INA),
             wrlong(INA, X), add(X, imm(4)), mov(CNT, imm(7)), mov(R3, CNT), wrlong(CNT, X), jmp(imm(17))});
    p.at(X, {0x100});
    Traced t;
    ScriptedPins high(0x00000001);  // P0 pulled up: INA is not 0
    t.chip.attach(high);
    // The run lasts far too short a time to carry into the top byte of CNT, so that byte
    // identifies the live counter without fixing the exact clock of the read.
    t.chip.set_cnt(0x40000000);
    t.run(p, 1000, 0x7000);
    EXPECT_EQ(t.chip.hub_long(0x100), 0u) << "CNT shadow";
    EXPECT_EQ(t.chip.hub_long(0x104), 0u) << "INA shadow";
    EXPECT_EQ(t.chip.hub_long(0x108), 0u) << "PHSA shadow";
    EXPECT_EQ(t.reg(R), 0x7000u) << "the real PAR";
    EXPECT_EQ(t.chip.hub_long(0x10C), 0x1ABu) << "PAR shadow";
    EXPECT_EQ(t.reg(R2), 1u) << "live INA";
    EXPECT_EQ(t.chip.hub_long(0x110), 5u) << "INA shadow after a write";
    EXPECT_EQ(t.reg(R3) >> 24, 0x40u) << "live CNT, not the 7 written";
    EXPECT_EQ(t.chip.hub_long(0x114), 7u) << "CNT shadow after a write";
    EXPECT_EQ(t.chip.pins(), 1u) << "writing INA changed no pin";
  }
}

TEST(P1Registers, CounterAlwaysModeAccumulatesEveryClock) {  // B13
  const unsigned R = 0x30, X = 0x31;
  Program p;
  // MOVI puts $0F8 into the top nine bits of CTRA, which selects the mode that adds FRQA on every
  // clock. The MOV to PHSA occupies clocks 8 to 11. The WRLONG starts at 16, meets its window at
  // 20 and ends at 28, so the last MOV samples PHSA in clock 30: 30 - 11 = 19 additions of 1 on
  // top of the 5.
  p.at(0, {movi(CTRA, imm(0x0F8)), mov(FRQA, imm(1)), mov(PHSA, imm(5)), nop(), wrlong(PHSA, X), mov(R, PHSA),
           jmp(imm(6))});
  p.at(X, {0x100});
  Traced t;
  t.run(p, 200);
  EXPECT_EQ(t.chip.hub_long(0x100), 5u) << "the shadow: last value written";
  EXPECT_EQ(t.reg(R), 5u + 19) << "live: 19 clocks after the write";
  EXPECT_EQ(t.chip.fault_count(), 0u);
}

TEST(P1Registers, CogLoadZeroesTheSpecialRegisters) {  // 2.1, 4.2
  // Cog 1's image in hub holds $A5A5A5A5 where $1F0-$1FF would come from;
  // it stores each register as the D operand.
  const uint32_t code = 0x1000;
  // The filler sits in the last 16 longs as well, so a loader that copied all 512 longs from hub
  // would leave $A5A5A5A5 in the special registers.
  Longs image(512, 0xA5A5A5A5);
  const unsigned PTR = 0x40;
  unsigned k = 0;
  // Builds 16 pairs of WRLONG and ADD in $000 to $01F, one pair per special register; the loop
  // ends with k = 32, where the closing jump goes. WRLONG names the register as D, so what it
  // stores is the register's own memory.
  for (unsigned r = 0x1F0; r < 0x200; ++r) {
    image[k++] = wrlong(r, PTR);
    image[k++] = add(PTR, imm(4));
  }
  image[k] = jmp(imm(k));
  image[PTR] = 0x2000;
  Traced t;
  for (unsigned i = 0; i < 512; ++i)
    for (int b = 0; b < 4; ++b) t.chip.hub()[code + 4 * i + b] = static_cast<uint8_t>(image[i] >> (8 * b));
  const unsigned OP = 0x30;
  Program p;
  p.at(0, {coginit(OP), jmp(imm(1))});
  // The COGINIT operand holds the long address of the code from bit 4 up, so a byte address is
  // shifted left by 2; the low bits select cog 1.
  p.at(OP, {code << 2 | 1});
  // Loading 512 longs at one per 16 clocks already takes 8192 clocks. The run has to be longer
  // than that, plus the time for the 16 stores.
  t.run(p, 12000);
  for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(t.chip.hub_long(0x2000 + 4 * r), 0u) << "register $1F" << r;
  EXPECT_EQ(t.reg(0x1F0, 1), 0u);
}

// ---- Hub ---------------------------------------------------------------------------------

TEST(P1Hub, ReadWriteSelectAlignmentRomAndWrap) {  // 1.3 h1, 5.1
  const unsigned R = 0x30, A = 0x31;
  // The direction of a hub access follows the R bit and not the mnemonic, which is why RDLONG with
  // NR stores and WRLONG with WR loads. In the rows that write, R is expected to keep its starting
  // value $ABCD.
  const struct {
    const char* what;
    Ins ins;
    uint32_t address;
    uint32_t r;           // R afterwards
    uint32_t hub_at_1c0;  // the long at $1C0 afterwards
    uint32_t hub_at_1c4;
  } cases[] = {
      {"rdlong ignores bits 1..0", rdlong(R, A), 0x1C3, 0x44332211, 0x44332211, 0x88776655},
      {"rdword ignores bit 0", rdword(R, A), 0x1C3, 0x4433, 0x44332211, 0x88776655},
      {"rdbyte", rdbyte(R, A), 0x1C3, 0x44, 0x44332211, 0x88776655},
      {"wrword ignores bit 0", wrword(R, A), 0x1C5, 0xABCD, 0x44332211, 0x8877ABCD},
      {"wrbyte", wrbyte(R, A), 0x1C1, 0xABCD, 0x4433CD11, 0x88776655},
      {"rdlong with NR is a write", rdlong(R, A).nr(), 0x1C0, 0xABCD, 0x0000ABCD, 0x88776655},
      {"wrlong with WR is a read", wrlong(R, A).wr(), 0x1C4, 0x88776655, 0x44332211, 0x88776655},
      {"addresses wrap at 64 KB", rdbyte(R, A), 0x101C2, 0x33, 0x44332211, 0x88776655},
      {"the version byte", rdbyte(R, A), 0xFFFF, 0x01, 0x44332211, 0x88776655},
      {"the ROM's last long", rdlong(R, A), 0xFFFC, 0x0171FF04, 0x44332211, 0x88776655},
      {"writes to ROM are ignored", wrlong(R, A), 0xFFFC, 0xABCD, 0x44332211, 0x88776655},
      {"a write to the font ROM is lost", wrbyte(R, A), 0x8000, 0xABCD, 0x44332211, 0x88776655},
  };
  for (const auto& c : cases) {
    Program p;
    p.at(1, {c.ins, nop(), jmp(imm(3))});
    // R holds $0000ABCD beforehand, so the width of a write is visible: a byte write at $1C1 puts
    // only $CD there and turns the long into $4433CD11.
    p.at(R, {0xABCD, c.address});
    Traced t;
    const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // A fresh chip gets these eight bytes for every row, so a write in one row cannot influence
    // the next.
    std::copy(bytes, bytes + 8, t.chip.hub().begin() + 0x1C0);
    t.run(p, 200);
    EXPECT_EQ(t.reg(R), c.r) << c.what;
    EXPECT_EQ(t.chip.hub_long(0x1C0), c.hub_at_1c0) << c.what;
    EXPECT_EQ(t.chip.hub_long(0x1C4), c.hub_at_1c4) << c.what;
    // Checked after every row, this also covers the WRLONG aimed at the ROM: the long must still
    // be the original and not $ABCD.
    EXPECT_EQ(t.chip.hub_long(0xFFFC), 0x0171FF04u) << c.what;
    EXPECT_EQ(t.chip.fault_count(), 0u) << c.what << ": the ROM's last long is modelled, a write is no read";
  }
}

TEST(P1Hub, ReadSetsZFromTheValue) {
  const unsigned R = 0x30, A = 0x31, F = 0x32;
  Program p;
  // The long at $100 is zero, so the first read sets Z and bit 0 of F. The one at $104 is 1, so Z
  // is clear and bit 1 stays 0, which gives 1 in total.
  p.at(0, {rdlong(R, A).wz(), muxz(F, imm(1)), add(A, imm(4)), rdlong(R, A).wz(), muxz(F, imm(2)), jmp(imm(5))});
  p.at(A, {0x100});
  Traced t;
  t.chip.hub()[0x104] = 1;
  t.run(p, 200);
  EXPECT_EQ(t.reg(F), 1u);
}

TEST(P1Hub, HubOpResultsAndCarry) {  // 1.5
  const unsigned R = 0x30, F = 0x31, N = 0x32, OP = 0x33;
  // Eight LOCKNEWs give 0..7, the ninth 7 with C; LOCKSET/LOCKCLR give the
  // lock's previous state; COGID the cog's number.
  Program p;
  unsigned a = 0;
  // Each LOCKNEW is followed at once by a MUXC that keeps its carry in a separate bit of F. The
  // ninth uses bit 8, the highest that fits a nine-bit immediate.
  for (int i = 0; i < 9; ++i) {
    p.regs[a++] = locknew(0x40 + i).wc();
    p.regs[a++] = muxc(F, imm(1u << i));
  }
  const unsigned G = 0x34;  // flags of the next five, one bit each
  // Lock 3 is set twice and cleared twice, and C reports its state before each operation: 0, 1, 1,
  // 0. That fills bits 1 and 2 of G, and the Z from COGID 0 adds 16, so G ends as 22.
  p.regs[a++] = lockset(N).wc();
  p.regs[a++] = muxc(G, imm(1));
  p.regs[a++] = lockset(N).wc();
  p.regs[a++] = muxc(G, imm(2));
  p.regs[a++] = lockclr(N).wc();
  p.regs[a++] = muxc(G, imm(4));
  p.regs[a++] = lockclr(N).wc();
  p.regs[a++] = muxc(G, imm(8));
  p.regs[a++] = cogid(R).wz();
  p.regs[a++] = muxz(G, imm(16));
  p.regs[a] = jmp(imm(a));
  p.regs[N] = 3;
  (void)OP;
  Traced t;
  t.run(p, 2000);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(t.reg(0x40 + i), i);
  EXPECT_EQ(t.reg(0x48), 7u);
  // The ninth LOCKNEW returns 7, the same number as the eighth, so the number alone does not
  // reveal failure. Only the carry does.
  EXPECT_EQ(t.reg(F), 1u << 8) << "C only when no lock was free";
  EXPECT_EQ(t.reg(G), 2u | 4u | 16u) << "set, set; clr, clr: the previous state; COGID 0 gives Z";
  EXPECT_EQ(t.reg(R), 0u);
}

TEST(P1Hub, WindowsOfNeighbouringCogsAreTwoClocksApart) {  // 3.2
  // The same program in cogs 0 and 1: a hub op ends 8 clocks after the
  // window, so the CNT read after it shows the window's phase.
  const unsigned X = 0x30, B = 0x31;
  Program p;
  p.at(0, {rdlong(X, X), mov(B, CNT), jmp(imm(2))});
  Traced t;
  // Cog 1 is started without running the chip, so both cogs begin together in simulated time and
  // the difference comes from their windows alone.
  t.chip.start_cog(1, p.regs);
  t.run(p, 200);
  // The unsigned difference is taken modulo 16, the period of the hub rotation, so the check
  // concerns the phase and not how many rotations passed.
  EXPECT_EQ((t.reg(B, 1) - t.reg(B, 0)) % 16, 2u);
}

// ---- Cog start and stop ----------------------------------------------------------------------

// Cog 1's program in hub at $0200: it stores CNT, PAR and COGID at $0100.
void put_reporter(P1Chip& chip, uint32_t at) {
  Longs code(0x20, 0);
  const unsigned B = 0x10, P = 0x11, ID = 0x12, A0 = 0x13;
  Program q;
  // CNT is read by the very first instruction, before any hub operation can delay it, so the
  // stored value tells when the cog began to run. The next two longs, at $104 and $108, then
  // receive PAR and the cog number.
  q.at(0, {mov(B, CNT), wrlong(B, A0), add(A0, imm(4)), mov(P, PAR), wrlong(P, A0), add(A0, imm(4)), cogid(ID),
           wrlong(ID, A0), jmp(imm(8))});
  q.at(A0, {0x100});
  // 32 longs are enough, since the code ends at $008 and its data at $013. Other registers are
  // loaded from whatever follows in hub.
  for (unsigned i = 0; i < 0x20; ++i)
    for (int b = 0; b < 4; ++b) chip.hub()[at + 4 * i + b] = static_cast<uint8_t>(q.regs[i] >> (8 * b));
}

uint32_t coginit_operand(uint32_t par, uint32_t code, unsigned cog, bool any = false) {
  // Both addresses lose their two low bits, so they must be multiples of 4. PAR goes to bits
  // 31..18, the code address to bits 17..4, and bit 3 requests any free cog. For PAR $0120, code
  // $200 and cog 1 the result is $01200801.
  return (par & 0xFFFC) << 16 | (code & 0xFFFC) << 2 | (any ? 8u : 0u) | cog;
}

TEST(P1Cogs, CoginitStartsAnotherCogAfterItsLoad) {  // B15
  const unsigned A = 0x30, OP = 0x31, R = 0x32;
  Program p;
  p.at(2, {mov(A, CNT), coginit(OP).wr().wc(), jmp(imm(4))});
  p.at(OP, {coginit_operand(0x0120, 0x200, 1)});
  Traced t;
  put_reporter(t.chip, 0x200);
  t.run(p, 20000);
  // A is sampled in clock 10, so the new cog's CNT read falls in clock 10 + 8218 = 8228 and its
  // first instruction starts at 8226. That is 4 clocks before a window of cog 1, which come at 6
  // modulo 16, so a hub operation at $001 would not wait.
  EXPECT_EQ(t.chip.hub_long(0x100) - t.reg(A), 8218u);
  EXPECT_EQ(t.chip.hub_long(0x104), 0x0120u) << "PAR";
  EXPECT_EQ(t.chip.hub_long(0x108), 1u) << "COGID";
  EXPECT_EQ(t.reg(OP), 1u) << "the number of the cog started";
  EXPECT_FALSE(t.chip.cog_c(0));
  // The COGINIT starts at clock 12, waits 8 clocks for the window at 20 and ends 8 later. Its
  // caller is not held up by the load of the other cog, which takes over 8000 clocks.
  EXPECT_EQ(t.duration_of(3), 16u);
  (void)R;
}

// Every cog's load ends in step with its own hub window: a hub op at $001
// of a freshly started cog takes 8 clocks, at $000 12, whichever cog
// started it, itself included.
TEST(P1Cogs, EveryStartedCogBeginsAtItsSweetSpot) {  // B6, 3.2
  const unsigned X = 0x30, OPS = 0x40;
  for (bool at_first : {false, true}) {
    Program started;
    if (at_first) started.at(0, {rdlong(X, X), jmp(imm(1))});
    else started.at(0, {nop(), rdlong(X, X), jmp(imm(2))});
    Traced t;
    for (unsigned i = 0; i < 0x20; ++i)
      for (int b = 0; b < 4; ++b) t.chip.hub()[0x200 + 4 * i + b] = static_cast<uint8_t>(started.regs[i] >> (8 * b));
    Program p;  // cog 0 starts cogs 1..7, then itself
    // The count goes to 8 and the cog number is c & 7, so the eighth COGINIT addresses cog 0. It
    // must come last, since it ends the program that starts the others. The registers between the
    // COGINITs remain NOPs.
    for (unsigned c = 1; c <= 8; ++c) {
      p.regs[2 * (c - 1)] = coginit(OPS + c - 1);
      p.regs[OPS + c - 1] = coginit_operand(0, 0x200, c & 7);
    }
    t.run(p, 20000);
    for (int c = 0; c < 8; ++c) {
      // A search for cog 0 has to skip one match, because its first run also passed through $000
      // and $001. The other cogs run only the loaded program.
      const int nth = c == 0 ? 1 : 0;  // cog 0 ran its own program first
      ASSERT_GE(t.find(0, c, nth), 0) << "cog " << c << " started";
      EXPECT_EQ(t.duration_of(at_first ? 0 : 1, c, nth), at_first ? 12u : 8u) << "cog " << c;
    }
  }
}

TEST(P1Cogs, NewCogRequestTakesTheLowestFreeCogOrFails) {  // B16
  const unsigned OP = 0x30, F = 0x31;
  Program idle;
  idle.at(0, {jmp(imm(0))});
  {
    Program p;
    p.at(0, {coginit(OP).wr().wc(), muxc(F, imm(1)), jmp(imm(2))});
    // Bit 3 is set, so the cog number 0 in the low bits is ignored. Cog 0 is running the program
    // and cog 1 is busy, which leaves 2 as the lowest free one.
    p.at(OP, {coginit_operand(0, 0x200, 0, true)});
    Traced t;
    t.chip.start_cog(1, idle.regs);
    t.run(p, 200);
    EXPECT_EQ(t.reg(OP), 2u);
    EXPECT_EQ(t.reg(F), 0u);
    // After 200 clocks the load is far from finished, yet the cog already counts as running and so
    // is not free for another request.
    EXPECT_TRUE(t.chip.cog_running(2));
  }
  {
    Program p;
    p.at(0, {coginit(OP).wr().wc(), muxc(F, imm(1)), jmp(imm(2))});
    p.at(OP, {coginit_operand(0, 0x200, 0, true)});
    Traced t;
    for (int c = 1; c < 8; ++c) t.chip.start_cog(c, idle.regs);
    t.run(p, 200);
    // On failure the result is 7, which by itself looks like a successful start of cog 7. The
    // carry has to be tested to tell the two apart.
    EXPECT_EQ(t.reg(OP), 7u);
    EXPECT_EQ(t.reg(F), 1u) << "C: no cog was free";
  }
}

TEST(P1Cogs, CoginitOfTheRunningCogNeverCompletes) {  // B18, 3.6
  const unsigned A = 0x30, X = 0x31, OP = 0x32;
  Program p;
  // The cog drives P0 and stores its own CNT at $110, away from the reporter's longs at $100 to
  // $108, before it reloads itself. The MOV at $006 would run only if the COGINIT let the old
  // program continue.
  p.at(0, {mov(DIRA, imm(1)), mov(OUTA, imm(1)), nop(), mov(A, CNT), wrlong(A, X), coginit(OP).wr(), mov(OP, imm(0)),
           jmp(imm(7))});
  p.at(X, {0x110});
  p.at(OP, {coginit_operand(0x0040, 0x200, 0)});
  Traced t;
  put_reporter(t.chip, 0x200);
  t.run(p, 20000);
  // A is sampled in clock 14, so the reporter's first read is in clock 8242 and the restarted
  // program begins at 8240. That is 4 clocks before a window of cog 0, the same position as in a
  // fresh start.
  EXPECT_EQ(t.chip.hub_long(0x100) - t.chip.hub_long(0x110), 8228u);
  // The second visit to $000 is the restart. Cog 0 is the only cog in this test, so the step just
  // before it in the list is the last one of the old program.
  const long restart = t.find(0, 0, 1);
  ASSERT_GE(restart, 1);
  EXPECT_EQ(t.steps[restart - 1].pc, 5u) << "the instruction after the COGINIT never ran";
  EXPECT_EQ(t.chip.hub_long(0x104), 0x0040u) << "new PAR";
  EXPECT_EQ(t.chip.chip_directions(), 0u) << "its pins were released";
}

TEST(P1Cogs, StoppedAndRestartedCogsReleaseTheirPinsAtOnce) {  // 2.2, 4.2
  const unsigned OP = 0x30, ONE = 0x31;
  Program driver;
  driver.at(0, {mov(OUTA, imm(1)), mov(DIRA, imm(1)), jmp(imm(2))});
  {
    Program p;
    const unsigned T = 0x32;
    // T is 100 clocks after the CNT sample in clock 2, so the WAITCNT compares equal in clock 102
    // and ends at 105. The delay gives the driver time to raise the pin before it is stopped.
    p.at(0, {mov(T, CNT), add(T, imm(100)), waitcnt(T, imm(0)), cogstop(ONE), jmp(imm(4))});
    p.at(ONE, {1});
    Traced t;
    ScriptedPins probe;
    t.chip.attach(probe);
    t.chip.start_cog(1, driver.regs);
    t.run(p, 200);
    EXPECT_FALSE(t.chip.cog_running(1));
    EXPECT_EQ(t.chip.pins() & 1, 0u);
    // The driver needs two instructions, 8 clocks, to raise the pin, so cog 1 began at clock 2.
    // That keeps it 4 clocks ahead of its own first window at clock 6.
    EXPECT_EQ(probe.changed(0, true), 10u);
    // Computes the next clock that is 4 modulo 16, cog 0's window. The COGSTOP starts at 105,
    // which is 9 modulo 16, so it waits 11 clocks and the pin falls at 116.
    EXPECT_EQ(probe.changed(0, false), t.start_of(3) + ((4 + 16 - t.start_of(3) % 16) % 16)) << "in the COGSTOP's window";
  }
  {
    Program p;
    p.at(0, {nop(), nop(), coginit(OP), jmp(imm(3))});
    // The same cog that drives P0 is started again with other code. By clock 100 its load is still
    // under way, so the low pin comes from the restart itself and not from the new program.
    p.at(OP, {coginit_operand(0, 0x200, 1)});
    Traced t;
    ScriptedPins probe;
    t.chip.attach(probe);
    t.chip.start_cog(1, driver.regs);
    t.run(p, 100);
    EXPECT_TRUE(t.chip.cog_running(1)) << "loading";
    EXPECT_EQ(t.chip.pins() & 1, 0u) << "released while it loads";
  }
}

// ---- Pins ---------------------------------------------------------------------------------------

TEST(P1Pins, OutputsOrAcrossCogsAndOnlyWhereDirected) {  // B17, 2.2
  const unsigned R = 0x30;
  Program low;
  // This cog drives P0 low on purpose. Between cogs the outputs are ORed, so a low from one and a
  // high from another is no conflict, and the high wins.
  low.at(0, {mov(DIRA, imm(1)), mov(OUTA, imm(0)), jmp(imm(2))});
  Program high;
  // OUTA has bits 0 and 1 set but DIRA only bit 0, so P1 stays undriven. The two NOPs put time
  // between the output change and the INA read.
  high.at(0, {mov(DIRA, imm(1)), mov(OUTA, imm(3)), nop(), nop(), mov(R, INA), jmp(imm(5))});
  Traced t;
  t.chip.start_cog(1, high.regs);
  t.run(low, 200);
  EXPECT_EQ(t.chip.pins() & 3, 1u) << "P0 high wins, P1 not driven";
  EXPECT_EQ(t.reg(R, 1) & 3, 1u) << "INA shows the pad, outputs included";
  EXPECT_EQ(t.chip.chip_directions(), 1u);
}

TEST(P1Pins, WritesReachThePinAtTheEndOfTheFourthClock) {  // 2.2, 3.1
  Program p;
  // With a pull-up the pin starts high, goes low when DIRA is set while OUTA is 0, and high again
  // with OUTA. Releasing it at clock 12 leaves it high, so the record shows just two edges.
  p.at(0, {mov(DIRA, imm(1)), mov(OUTA, imm(1)), mov(DIRA, imm(0)), jmp(imm(3))});
  Traced t;
  ScriptedPins pull_up(1);
  t.chip.attach(pull_up);
  t.run(p, 100);
  EXPECT_EQ(pull_up.changed(0, false), 4u) << "DIRA at clock 0 drives the pin low from clock 4";
  EXPECT_EQ(pull_up.changed(0, true), 8u);
  EXPECT_EQ(t.chip.pins() & 1, 1u) << "released: the pull-up; open drain by DIRA";
}

TEST(P1Pins, InaIsSampledInTheThirdClock) {  // 2.2, 3.1
  const unsigned R = 0x30;
  // The MOV at $005 starts at clock 20, so its third clock is 22. An edge at 22 is still seen, and
  // one at 23 is missed.
  for (uint64_t edge : {20u, 21u, 22u, 23u, 24u}) {
    Program p;
    p.at(5, {mov(R, INA), jmp(imm(6))});  // starts at clock 20
    Traced t;
    ScriptedPins dev;
    dev.at(edge, 1, 1);
    t.chip.attach(dev);
    t.run(p, 100);
    EXPECT_EQ(t.reg(R) & 1, edge <= 22 ? 1u : 0u) << "edge at " << edge;
  }
}

TEST(P1Pins, WaitpxxEndsFiveClocksBeforeTheNextCntRead) {  // B19, 3.4
  const unsigned M = 0x30, X = 0x31, ZERO = 0x32;
  for (uint64_t edge : {4u, 20u, 21u, 22u, 23u, 100u, 1001u}) {
    for (bool rising : {true, false}) {
      Program p;
      // WAITPEQ waits until the masked pins equal M, so until P0 is high. WAITPNE waits until they
      // differ from ZERO, which is set to 1 for this case, so until P0 is low.
      p.at(0, {rising ? waitpeq(M, M) : waitpne(ZERO, M), mov(X, CNT), jmp(imm(2))});
      p.at(M, {1, 0, 0});
      if (!rising) p.regs[ZERO] = 1;  // wait while P0 is high
      Traced t;
      ScriptedPins dev;
      // The opposite level is applied at clock 1, before the wait first compares. Otherwise the
      // falling case would find P0 low at the start and end at once.
      dev.at(1, 1, rising ? 0 : 1);
      dev.at(edge, 1, rising ? 1 : 0);
      t.chip.attach(dev);
      t.chip.set_cnt(1000);
      t.run(p, 2000);
      // The wait ends 3 clocks after the edge and the following MOV samples CNT two clocks into
      // itself, which adds up to 5. The edges at 20 to 23 cover all four phases of an instruction;
      // the result does not depend on the phase.
      EXPECT_EQ(t.reg(X), 1000 + edge + 5) << "edge at " << edge << (rising ? " rising" : " falling");
    }
  }
  Program already;
  // Here ZERO is 0 and nothing drives P0, so the condition holds at the first compare, and 6
  // clocks is the shortest a pin wait takes.
  already.at(0, {waitpeq(ZERO, M), jmp(imm(1))});
  already.at(M, {1, 0, 0});
  Traced t;
  t.run(already, 100);
  EXPECT_EQ(t.duration_of(0), 6u) << "already satisfied";
}

TEST(P1Pins, ContentionWithADeviceIsAFault) {
  Program p;
  p.at(0, {mov(OUTA, imm(1)), mov(DIRA, imm(1)), jmp(imm(2))});
  Traced t;
  ScriptedPins low;
  // The device pulls the pin low long before the cog drives it. OUTA is set first and DIRA second,
  // so the opposing high appears when the second instruction ends, at clock 8, and exactly one
  // fault is expected.
  low.at(1, 1, 0);  // something outside holds P0 low
  t.chip.attach(low);
  t.run(p, 100);
  ASSERT_EQ(t.chip.faults().size(), 1u);
  EXPECT_NE(t.chip.faults()[0].what.find("driven high and low"), std::string::npos);
  EXPECT_EQ(t.chip.faults()[0].clock, 8u);
}

// ---- Clock ----------------------------------------------------------------------------------

TEST(P1Clock, FrequencyOfEachClockMode) {  // 6.1, 6.2
  const struct {
    uint8_t clk;
    double hz;
  } modes[] = {
      {0x00, 12e6}, {0x01, 20e3}, {0x22, 5e6},  {0x2A, 5e6},  {0x32, 5e6},  {0x3A, 5e6}, {0x63, 5e6},
      {0x67, 80e6}, {0x6B, 5e6},  {0x6C, 10e6}, {0x6D, 20e6}, {0x6E, 40e6}, {0x6F, 80e6}, {0x77, 80e6},
      {0x02, 0.0},  {0x2F, 0.0},  {0x4F, 0.0},  {0x03, 0.0},  {0x68, 12e6}, {0x61, 20e3},
  };
  P1Chip chip(5e6, 12e6);
  // The low three bits choose the source and bits 5 and 6 enable the oscillator and the PLL. $2F
  // asks for the PLL with bit 6 clear and $4F lacks bit 5, so both give 0. $68 has both enabled
  // but still selects RCFAST, hence 12 MHz.
  for (const auto& m : modes) EXPECT_EQ(chip.frequency(m.clk), m.hz) << "CLK " << int{m.clk};
  P1Chip off(6e6, 15e6);
  // The frequency follows from the crystal given to the constructor: 6 MHz times 16 is 96 MHz.
  EXPECT_EQ(off.frequency(0x6F), 96e6) << "the board's crystal, not the image's clkfreq";
  EXPECT_EQ(off.frequency(0x00), 15e6);
}

TEST(P1Clock, ClksetSwitchesStopsAndResets) {  // 6, 11.10
  const unsigned V = 0x30, W = 0x31, T = 0x32, WAIT = 0x33;
  // Safe switch: oscillator and PLL on, 10 ms on RCFAST, then the PLL.
  {
    Program p;
    p.at(0, {clkset(V), mov(T, CNT), add(T, WAIT), waitcnt(T, imm(0)), clkset(W), jmp(imm(5))});
    // WAIT is 120,000 clocks, which is 10 ms at the 12 MHz of RCFAST. T has a register between W
    // and WAIT and starts at zero.
    p.at(V, {0x68, 0x6F, 0, 120000});
    Traced t;
    t.run(p, 130000);
    EXPECT_EQ(t.chip.hz(), 80e6);
    EXPECT_EQ(t.chip.clk_register(), 0x6F);
    EXPECT_EQ(t.chip.fault_count(), 0u);
    // The clock changes in the hub window of the second CLKSET, not when that instruction starts.
    const uint64_t switched = t.start_of(4) + ((4 + 16 - t.start_of(4) % 16) % 16);  // its window
    // Time has to be added up piecewise: the clocks before the switch count at 12 MHz and the
    // 80,000 after it at 80 MHz, which is 1 ms. Converting all of them at one frequency would give
    // a wrong time.
    EXPECT_NEAR(t.chip.seconds(switched + 80000), switched / 12e6 + 1e-3, 1e-9);
  }
  // Straight to the PLL without the wait: the real chip may not get there.
  {
    Program p;
    // The second CLKSET follows the first at once, so the oscillator has had almost no time to
    // start. This is recorded as a fault, while the run itself goes on.
    p.at(0, {clkset(V), clkset(W), jmp(imm(2))});
    p.at(V, {0x68, 0x6F});
    Traced t;
    t.run(p, 1000);
    ASSERT_EQ(t.chip.faults().size(), 1u);
    EXPECT_NE(t.chip.faults()[0].what.find("settled"), std::string::npos);
  }
  // CLKSET $02: a source that is off; the clock stops and nothing runs.
  {
    Program p;
    // The NOP moves the CLKSET to clock 4, right in cog 0's window, so the chip stops at exactly
    // 4.
    p.at(0, {nop(), clkset(V), mov(T, imm(1)), jmp(imm(3))});
    p.at(V, {0x02});
    Traced t;
    t.run(p, 1000);
    EXPECT_TRUE(t.chip.clock_stopped());
    EXPECT_EQ(t.chip.hz(), 0.0);
    EXPECT_EQ(t.reg(T), 0u);
    const uint64_t stopped_at = t.chip.clock();
    EXPECT_EQ(stopped_at, 4u) << "the CLKSET's window";
    // With the clock stopped, running on must return without advancing. A time in the future has
    // no clock number either, so clock_at gives sim::kNoClock.
    t.chip.run_until(5000);
    EXPECT_EQ(t.chip.clock(), stopped_at);
    EXPECT_EQ(t.chip.clock_at(1.0), sim::kNoClock);
  }
  // Bit 7 resets the chip.
  {
    Program p;
    p.at(0, {clkset(V), jmp(imm(1))});
    p.at(V, {0x80});
    Traced t;
    t.run(p, 1000);
    // The chip reports the request and stops its cogs; whoever owns the chip can see it through
    // reset_requested.
    EXPECT_TRUE(t.chip.reset_requested());
    EXPECT_FALSE(t.chip.cog_running(0));
  }
  // The reset line: everything stops and the clock is RCFAST again.
  {
    Program p;
    p.at(0, {mov(DIRA, imm(1)), mov(OUTA, imm(1)), clkset(V), jmp(imm(3))});
    p.at(V, {0x6F});  // no settling needed from a stopped PLL to its own source in this test
    Traced t;
    t.chip.set_clock_mode(0x6F);
    // Two cogs drive P0 before the reset, so the checks cover more than cog 0. The clock number is
    // not assumed to restart: the later time check uses differences from the clock read after the
    // reset.
    t.chip.start_cog(1, p.regs);
    t.run(p, 100);
    EXPECT_EQ(t.chip.chip_outputs(), 1u);
    t.chip.reset();
    EXPECT_FALSE(t.chip.cog_running(0));
    EXPECT_FALSE(t.chip.cog_running(1));
    EXPECT_EQ(t.chip.chip_directions(), 0u);
    EXPECT_EQ(t.chip.hz(), 12e6);
    EXPECT_FALSE(t.chip.reset_requested());
    const uint64_t at = t.chip.clock();
    t.chip.run_until(at + 12000);
    EXPECT_NEAR(t.chip.seconds(at + 12000) - t.chip.seconds(at), 1e-3, 1e-12) << "on RCFAST";
  }
}

// ---- The second stage's start -------------------------------------------------------------

TEST(P1Launcher, StartStateOfTheSheetsExample) {  // 9.1-9.3, 11.11
  // The image starts with the clock frequency $04C4B400, which is 80,000,000, and the mode $6F.
  // The single PASM long lies at $18, and the bytecode follows it at $1C; its bytes $39 $70 $00
  // push the constant $7000 that becomes PAR.
  const std::vector<uint8_t> image = {0x00, 0xB4, 0xC4, 0x04, 0x6F, 0x78, 0x10, 0x00, 0x24, 0x00, 0x2C, 0x00,
                                      0x1C, 0x00, 0x30, 0x00, 0x14, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x7C, 0x5C, 0x35, 0xC7, 0x08, 0x39, 0x70, 0x00, 0x2C, 0x32};
  EXPECT_EQ(sim::make_launcher({0x5C7C0000}, 0x7000), image) << "the fixture builds the sheet's bytes";
  ASSERT_TRUE(sim::is_launcher(image));
  Traced t;
  ScriptedPins probe;
  t.chip.attach(probe);
  t.chip.start_launcher(image);
  EXPECT_EQ(t.chip.hz(), 80e6);
  EXPECT_EQ(t.chip.clk_register(), 0x6F);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), t.chip.hub().begin()));
  // The longs run from $24 to $38. The last two are the values pushed for the COGINIT: $0018, the
  // hub address of the PASM code, and $7000 for PAR.
  const uint32_t after[] = {0xFFF9FFFF, 0xFFF9FFFF, 0, 0, 0x0018, 0x7000};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(t.chip.hub_long(0x24 + 4 * i), after[i]) << "long " << i << " after the image";
  // Whatever lies beyond the stack has to be zero, up to the end of hub RAM. ASSERT stops at the
  // first wrong byte instead of reporting thousands.
  for (uint32_t a = 0x3C; a < P1Chip::kHubRam; ++a) ASSERT_EQ(t.chip.hub()[a], 0) << a;
  // The cog is loaded from hub $18 on and not just with its own code. Register 1 and 2 therefore
  // hold the bytecode read as longs, and registers 3 to 8 repeat the six longs from $24 to $38.
  const uint32_t regs[] = {0x5C7C0000, 0x3908C735, 0x322C0070, 0xFFF9FFFF, 0xFFF9FFFF, 0, 0, 0x0018, 0x7000, 0};
  for (unsigned r = 0; r < 10; ++r) EXPECT_EQ(t.reg(r), regs[r]) << "register " << r;
  for (unsigned r = 10; r < 0x200; ++r) ASSERT_EQ(t.reg(r), 0u) << r;
  for (int c = 1; c < 8; ++c) EXPECT_FALSE(t.chip.cog_running(c));
  EXPECT_TRUE(t.chip.cog_running(0));
  t.chip.run_until(100);
  EXPECT_EQ(t.steps.front().start, 0u);
  EXPECT_EQ(t.chip.cog_pc(0), 0u) << "jmp #0 loops";
  EXPECT_EQ(t.chip.chip_directions(), 0u);
}

TEST(P1Launcher, ParFromTheBytecodeAndTheProgramStart) {  // 9.3, 11.7
  const unsigned R = 0x02, OP = 0x03;
  // The PASM stores PAR, then starts the Spin interpreter as the ROM loader does.
  const Longs code = {mov(R, PAR), coginit(OP), 0, 0x0007C010};
  Traced t;
  t.chip.start_launcher(sim::make_launcher(code, 0x0010, 0x00, 12000000));
  EXPECT_EQ(t.chip.hz(), 12e6);
  t.chip.run_until(1000);
  EXPECT_EQ(t.reg(R), 0x0010u);
  // A COGINIT to that address is recorded as a program start, with the cog, PAR and a copy of hub
  // memory. No step follows it in the trace, although the cog still counts as running.
  ASSERT_EQ(t.chip.program_starts().size(), 1u);
  const P1Chip::ProgramStart& s = t.chip.program_starts()[0];
  EXPECT_EQ(s.cog, 0);
  EXPECT_EQ(s.par, 0x0004u);
  EXPECT_EQ(s.hub, t.chip.hub());
  EXPECT_TRUE(t.chip.cog_running(0));
  EXPECT_EQ(t.steps.size(), 2u) << "nothing ran after the COGINIT";
}

TEST(P1Launcher, RecognisesOnlyTheTemplate) {
  // With three PASM longs the bytecode begins at $24 instead of $1C, which is where the offsets
  // $24 to $2B in the table below come from.
  const std::vector<uint8_t> good = sim::make_launcher({1, 2, 3}, 0x7000);
  EXPECT_TRUE(sim::is_launcher(good));
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
  } changes[] = {
      {"pbase", 0x06, 0x14}, {"vbase", 0x08, 0x30}, {"dbase", 0x0A, 0x00}, {"pcurr", 0x0C, 0x00},
      {"dcurr", 0x0E, 0x00}, {"object length", 0x10, 0x00}, {"methods", 0x12, 3}, {"code offset", 0x14, 0},
      {"push constant", 0x24, 0x36}, {"PAR not a long address", 0x29, 0x02}, {"COGINIT", 0x2A, 0x2D},
  };
  for (const auto& c : changes) {
    // Every row changes a single byte in a new copy of the valid image, so a rejection can be
    // traced to that field. A value of $02 at $29, for example, makes PAR $7002, which is no
    // multiple of 4.
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(sim::is_launcher(bad)) << c.what;
  }
  std::vector<uint8_t> cut(good.begin(), good.end() - 4);
  EXPECT_FALSE(sim::is_launcher(cut));
  EXPECT_FALSE(sim::is_launcher({}));
  P1Chip chip;
  // start_launcher refuses an image that is_launcher does not accept, and says so with an
  // exception rather than a half-started chip.
  EXPECT_THROW(chip.start_launcher(cut), std::invalid_argument);
}

// ---- Waits cost nothing ------------------------------------------------------------------

TEST(P1FastForward, IdleWaitsSkipToTheNextPinEvent) {
  const unsigned M = 0x30, X = 0x31, T = 0x32;
  Program p;
  p.at(0, {waitpeq(M, M), mov(X, CNT), mov(T, CNT), add(T, imm(400)), waitcnt(T, imm(0)), jmp(imm(5))});
  p.at(M, {1});
  Traced t;
  t.chip.set_clock_mode(0x6F);
  ScriptedPins dev;
  const uint64_t edge = 4000000000ull;  // 50 s at 80 MHz
  dev.at(edge, 1, 1);
  t.chip.attach(dev);
  // The run covers 4 billion clocks, which is practical only because the waits are skipped. Of the
  // last 1000 clocks, about 590 remain after the WAITCNT and are spent in the closing jump, some
  // 147 steps, well below the limit of 300.
  t.run(p, edge + 1000);
  EXPECT_EQ(t.reg(X), static_cast<uint32_t>(edge + 5));
  // The second wait follows the formula measured above: a delta of 9 takes 6 clocks, so 400 takes
  // 397.
  EXPECT_EQ(t.duration_of(4), 6u + 400 - 9);
  EXPECT_LT(t.chip.instructions(), 300u) << "the waits were skipped, not stepped";
  EXPECT_NEAR(t.chip.seconds(t.chip.clock()), (edge + 1000) / 80e6, 1e-9);
}

// ---- Serial pins -------------------------------------------------------------------------

// The receiver of the cycle tests: WAITPEQ for the start bit, a 4-instruction
// WAITCNT loop per bit, WRBYTE per byte, WAITPNE for the stop bit.
Program bit_receiver(unsigned clocks_per_bit, unsigned count) {
  const unsigned RXM = 0x30, ZERO = 0x31, T = 0x32, BITS = 0x33, DATA = 0x34, D0 = 0x35, BT = 0x36, PTR = 0x37,
                 COUNT = 0x38;
  Program p;
  // TEST with WC gives the parity of the single masked pin, so C is the pin level. RCR shifts it
  // in from the top, least significant bit first; after eight rounds the byte is in bits 31..24,
  // and SHR moves it down and discards what was left of the previous byte.
  p.at(0, {waitpeq(ZERO, RXM), mov(T, CNT), add(T, D0), mov(BITS, imm(8)), waitcnt(T, BT), test(RXM, INA).wc(),
           rcr(DATA, imm(1)), djnz(BITS, imm(4)), shr(DATA, imm(24)), wrbyte(DATA, PTR), add(PTR, imm(1)),
           waitpne(ZERO, RXM), djnz(COUNT, imm(0)), jmp(imm(13))});
  // The first sample lands in the middle of data bit 0. WAITPEQ ends 3 clocks after the edge and
  // CNT is sampled at edge + 5; adding 1.5 bits - 10 gives a target of edge + 1.5 bits - 5. The
  // WAITCNT ends 3 clocks after it and TEST samples INA 2 clocks later, at edge + 1.5 bits.
  p.at(RXM, {1u << 31, 0, 0, 0, 0, 3 * clocks_per_bit / 2 - 10, clocks_per_bit, 0x100, count});
  return p;
}

std::vector<uint8_t> test_bytes(size_t n) {
  std::vector<uint8_t> v;
  // The fixed values cover no data edges, a single one and one at every bit. From the ninth on,
  // the values follow i * 37 + 5 modulo 256, so the ninth is 301 - 256 = 45.
  const uint8_t fixed[] = {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x80, 0x7F, 0xFE};
  for (size_t i = 0; i < n; ++i) v.push_back(i < 8 ? fixed[i] : static_cast<uint8_t>(i * 37 + 5));
  return v;
}

TEST(P1Serial, BitLoopNeedsEighteenClocksPerBit) {  // B20, 10.1
  // A round of the bit loop takes at least 6 clocks for WAITCNT and 4 each for TEST, RCR and DJNZ,
  // 18 in all. At 17 the target falls a clock further behind with each bit until it has passed,
  // and the wait hangs.
  for (unsigned b : {17u, 18u, 19u, 20u, 24u, 30u, 40u}) {
    Traced t;
    sim::SerialTx host;
    t.chip.attach(host);
    const std::vector<uint8_t> data = test_bytes(32);
    // A frame has 10 bits and the next starts after 12, which leaves the receiver two idle bit
    // times for storing the byte and looping.
    for (size_t i = 0; i < data.size(); ++i) host.send_clocks({data[i]}, 200.0 + i * 12.0 * b, b);  // 2 idle bits
    t.run(bit_receiver(b, 32), 200 + 33 * 12 * b);
    const std::vector<uint8_t> got(t.chip.hub().begin() + 0x100, t.chip.hub().begin() + 0x120);
    if (b == 17) {
      EXPECT_TRUE(t.chip.hung()) << "the WAITCNT target passes";
    } else {
      EXPECT_FALSE(t.chip.hung()) << b;
      EXPECT_EQ(got, data) << b << " clocks per bit";
    }
  }
}

TEST(P1Serial, HostBytesAtLineRatesReachTheCog) {  // 10.2
  const struct {
    double baud;
    int stop_bits;
    unsigned cog_bit;  // the receiver's bit time in clocks at 80 MHz
  } rates[] = {{115200, 1, 694}, {921600, 1, 87}, {2000000, 1, 40}, {3000000, 2, 27}};
  // The cog can only use whole clocks per bit. At 3 Mbit/s a bit is 26.67 clocks and the receiver
  // uses 27, so it samples data bit 7 at 40 + 7 * 27 = 229 clocks after the start edge, where its
  // middle is at 226.7. The error starts afresh with every start bit.
  for (const auto& r : rates) {
    Traced t;
    t.chip.set_clock_mode(0x6F);
    sim::SerialTx host;
    t.chip.attach(host);
    const std::vector<uint8_t> data = test_bytes(32);
    host.send(data, 2e-6, r.baud, r.stop_bits);  // back to back
    // The end of the transmission is a time in seconds, so it is converted to clocks; 1000 more
    // let the last byte be stored.
    t.run(bit_receiver(r.cog_bit, 32), t.chip.clock_at(host.end_seconds()) + 1000);
    const std::vector<uint8_t> got(t.chip.hub().begin() + 0x100, t.chip.hub().begin() + 0x120);
    EXPECT_EQ(got, data) << r.baud;
    EXPECT_FALSE(t.chip.hung());
  }
}

TEST(P1Serial, TransmitterEdgesFallOnTheFirstClockOfEachBit) {  // 11.12
  // At 80 MHz and 3 Mbit/s bit k begins at 100 + k * 26.67, rounded up to a whole clock: 126.67
  // becomes 127 and 153.33 becomes 154. The second byte starts 11 bits after the first, at 393.33,
  // hence 394. Rounding each edge separately keeps the error from accumulating.
  const uint64_t expected[] = {100, 127, 154, 180, 207, 234, 260, 287, 314, 340, 394, 420, 527, 634};
  auto edges = [](const ScriptedPins& probe) {
    std::vector<uint64_t> out;
    for (size_t i = 1; i < probe.seen.size(); ++i)
      if ((probe.seen[i].pins ^ probe.seen[i - 1].pins) >> 31) out.push_back(probe.seen[i].clock);
    return out;
  };
  // The edges of P31 on a chip with this crystal, when `queue` hands the
  // bytes to the host.
  auto edges_when = [&](double crystal_hz, const std::function<void(sim::SerialTx&)>& queue) {
    P1Chip chip(crystal_hz);
    chip.set_clock_mode(0x6F);
    sim::SerialTx host;
    ScriptedPins probe;
    chip.attach(host);
    chip.attach(probe);
    queue(host);
    chip.run_until(1000);
    return edges(probe);
  };
  const std::vector<uint64_t> wanted(std::begin(expected), std::end(expected));
  // 3 Mbit/s at 80 MHz, two stop bits
  EXPECT_EQ(edges_when(5e6, [](sim::SerialTx& host) { host.send_clocks({0x55, 0x0F}, 100, 80.0 / 3, 2); }), wanted);
  // the same in seconds
  EXPECT_EQ(edges_when(5e6, [](sim::SerialTx& host) { host.send({0x55, 0x0F}, 100 / 80e6, 3e6, 2); }), wanted);
  // a crystal 20 % fast: 96 MHz, 32 clocks per bit
  EXPECT_EQ(edges_when(6e6, [](sim::SerialTx& host) { host.send({0x01}, 100 / 96e6, 3e6, 1); }),
            (std::vector<uint64_t>{100, 132, 164, 388}));
}

// A cog sends 8N1 (two stop bits) at a whole number of clocks per bit.
Program bit_sender(unsigned clocks_per_bit, unsigned count) {
  // TXM to STOPS are consecutive registers filled by the one list at the end, so the order of both
  // has to agree.
  const unsigned TXM = 0x30, T = 0x31, BT = 0x32, DATA = 0x33, BITS = 0x34, PTR = 0x35, COUNT = 0x36, STOPS = 0x37;
  Program p;
  // OUTA is set before DIRA, so the line goes to its idle high without a low pulse that a receiver
  // would take for a start bit. Shifting the byte left by one makes bit 0 the start bit, and $600
  // adds two stop bits: $A5 becomes $14A and then $74A, sent as 11 bits from the lowest up.
  p.at(0, {or_(OUTA, TXM), or_(DIRA, TXM), rdbyte(DATA, PTR), add(PTR, imm(1)), shl(DATA, imm(1)), or_(DATA, STOPS),
           mov(BITS, imm(11)), mov(T, CNT), add(T, imm(20)), waitcnt(T, BT), shr(DATA, imm(1)).wc(),
           muxc(OUTA, TXM), djnz(BITS, imm(9)), djnz(COUNT, imm(2)), jmp(imm(14))});
  p.at(TXM, {1u << 30, 0, clocks_per_bit, 0, 0, 0x100, count, 0x600});
  return p;
}

TEST(P1Serial, ReceiverDecodesTheCogsBytesAtTheHostsRate) {
  const struct {
    unsigned cog_bit;
    double baud;
    bool decodes;
  } rates[] = {{694, 115200, true}, {87, 921600, true}, {40, 2000000, true}, {27, 3000000, true},
               {40, 2200000, false}, {87, 1000000, false}};
  for (const auto& r : rates) {
    Traced t;
    t.chip.set_clock_mode(0x6F);
    sim::SerialRx host(r.baud);
    t.chip.attach(host);
    const std::vector<uint8_t> data = test_bytes(16);
    std::copy(data.begin(), data.end(), t.chip.hub().begin() + 0x100);
    // A frame takes 11 bit times plus the loading of the next byte, so 14 per byte and 2000 clocks
    // more are enough to finish all 16.
    t.run(bit_sender(r.cog_bit, 16), 16 * 14 * r.cog_bit + 2000);
    const std::vector<sim::SerialRx::Byte> got = host.take(t.chip.clock());
    std::vector<uint8_t> values;
    bool framing = false;
    for (const auto& b : got) {
      values.push_back(b.value);
      framing = framing || b.framing_error;
    }
    if (r.decodes) {
      EXPECT_EQ(values, data) << r.baud;
      EXPECT_FALSE(framing) << r.baud;
    } else {
      // Either symptom is accepted, since the data decides whether a wrong rate shows up as other
      // values or as a missing stop bit.
      EXPECT_TRUE(values != data || framing) << r.baud << " should not decode bits of " << r.cog_bit << " clocks";
    }
    // take hands over the bytes that are complete and removes them, so a second call at the same
    // clock returns none.
    EXPECT_TRUE(host.take(t.chip.clock()).empty()) << "each byte once";
  }
}

TEST(P1Serial, ReceiverTimesEachByteAndWaitsForItsStopBit) {
  P1Chip chip;
  chip.set_clock_mode(0x6F);
  sim::SerialTx line(30);  // a sender on P30 stands in for the cog
  sim::SerialRx host(1e6);
  chip.attach(line);
  chip.attach(host);
  line.send({0xA5, 0x3C}, 10e-6, 1e6);
  // At 1 Mbit/s the middle of the stop bit comes 9.5 us after the start edge. At 9.4 us all data
  // bits are in, but the byte must not be reported yet.
  chip.run_until(chip.clock_at(10e-6 + 9.4e-6));
  EXPECT_TRUE(host.take(chip.clock()).empty()) << "before the stop bit's middle";
  chip.run_until(chip.clock_at(40e-6));
  const auto got = host.take(chip.clock());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 0xA5);
  EXPECT_EQ(got[1].value, 0x3C);
  // The time reported is that of the start edge. The tolerance of 15 ns is slightly more than one
  // clock of 12.5 ns, which is how finely the edge can be placed.
  EXPECT_NEAR(got[0].seconds, 10e-6, 1.5e-8);
  EXPECT_NEAR(got[1].seconds, 20e-6, 1.5e-8);
}

// A program from source, through the project's assembler: it echoes each
// byte it receives on P31 back on P30, with CALL/RET, local labels and the
// bit time patched in as the host does.
const std::string kEchoSource = R"(
        org     0
entry   or      outa, txmask
        or      dira, txmask
loop    call    #rxbyte
        call    #txbyte
        jmp     #loop

rxbyte  waitpeq zero, rxmask          ' the start bit
        mov     t, cnt
        add     t, d0                 ' to the middle of data bit 0
        mov     bits, #8
:bit    waitcnt t, bittime
        test    rxmask, ina wc
        rcr     data, #1
        djnz    bits, #:bit
        shr     data, #24
        waitpne zero, rxmask          ' the stop bit
rxbyte_ret ret
)" + kTxByte + R"(
txmask  long    1 << 30
rxmask  long    1 << 31
zero    long    0
bittime long    0
d0      long    0
t       res     1
bits    res     1
data    res     1
)";

TEST(P1Program, AssembledEchoAtLineRates) {
  const p1asm::Result echo = p1asm::assemble(kEchoSource, "echo.p1asm");
  // The message is evaluated only if the assertion fails, so front() is not called on an empty
  // list.
  ASSERT_TRUE(echo.errors.empty()) << echo.errors.front();
  const struct {
    double baud;
    unsigned clocks_per_bit;
  } rates[] = {{115200, 694}, {921600, 87}, {2000000, 40}};
  for (const auto& r : rates) {
    Longs code = echo.longs;
    // The source is assembled with org 0, so a symbol's register address is also its index in
    // longs. at() throws if the symbol or the index is missing, which would show a renamed label
    // at once.
    code.at(echo.symbols.at("bittime")) = r.clocks_per_bit;
    // The same delay as in bit_receiver: the echo routine has the identical sequence from the
    // start bit to the first sample.
    code.at(echo.symbols.at("d0")) = 3 * r.clocks_per_bit / 2 - 10;
    Traced t;
    t.chip.set_clock_mode(0x6F);
    sim::SerialTx host_out;
    sim::SerialRx host_in(r.baud);
    t.chip.attach(host_out);
    t.chip.attach(host_in);
    const std::vector<uint8_t> data = test_bytes(24);
    // The cog cannot listen while it sends, so the next byte starts 30 bit times after the
    // previous one. That leaves 20 after the frame for the echo.
    for (size_t i = 0; i < data.size(); ++i) host_out.send({data[i]}, 20e-6 + i * 30 / r.baud, r.baud);
    t.chip.start_cog(0, code);
    // The last echo begins only after the last byte has been received, so the run continues for
    // another 30 bit times.
    t.chip.run_until(t.chip.clock_at(host_out.end_seconds() + 30 / r.baud));
    std::vector<uint8_t> echoed;
    for (const auto& b : host_in.take(t.chip.clock())) {
      echoed.push_back(b.value);
      EXPECT_FALSE(b.framing_error);
    }
    EXPECT_EQ(echoed, data) << r.baud;
    EXPECT_FALSE(t.chip.hung());
    EXPECT_EQ(t.chip.fault_count(), 0u);
  }
}

// ---- The EEPROM ---------------------------------------------------------------------------------

// A bus master in the test, bit-banging SCL (push-pull, or open-drain to show
// the missing pull-up) and SDA (open-drain) at quarter-bits of q clocks.
class I2cMaster : public sim::PinDevice {
 public:
  static constexpr uint32_t kScl = 1u << 28, kSda = 1u << 29;
  I2cMaster(P1Chip& chip, bool scl_push_pull, uint64_t q) : chip_(chip), push_pull_(scl_push_pull), q_(q) {}

  // SCL is driven at both levels in push-pull mode, otherwise only when low. SDA is driven only
  // when it is to be low, which lets the EEPROM pull it down for an acknowledge without
  // contention.
  uint32_t drive_mask() const override { return (push_pull_ || !scl_ ? kScl : 0) | (sda_ ? 0 : kSda); }
  // Just the SCL level is given. The bit for SDA stays 0, which is the right level because SDA is
  // driven only to pull it low.
  uint32_t levels() const override { return scl_ ? kScl : 0; }
  uint64_t next_event(uint64_t) override { return change_at_; }
  void at_event(uint64_t) override {
    // The prepared levels take effect here and the event is cleared. Without clearing it,
    // next_event would go on reporting a clock that has passed.
    scl_ = next_scl_;
    sda_ = next_sda_;
    change_at_ = sim::kNoClock;
  }
  void on_pins(uint64_t, uint32_t) override {}

  void lines(bool scl, bool sda, uint64_t quarters) {
    next_scl_ = scl;
    next_sda_ = sda;
    // The change is scheduled one clock ahead and the chip is then run, so the new levels reach
    // the other devices through the normal event path. Each call advances simulated time by
    // quarters * q clocks, and at least one is needed for the change to happen.
    change_at_ = chip_.clock() + 1;
    chip_.run_until(chip_.clock() + quarters * q_);
  }
  // Reads the resolved pin and not the master's own wish, so it shows a low from the EEPROM while
  // the master has released the line.
  bool sda() const { return (chip_.pins() & kSda) != 0; }
  void start() {
    if (!idle_) {  // a repeated START: SDA high while SCL is low first
      lines(false, sda_, 1);
      lines(false, true, 1);
      lines(true, true, 2);
    }
    // A START is SDA falling while SCL is high. On an idle bus both lines are already high; after
    // a START without a STOP they must be brought there first, which is what the branch above
    // does.
    lines(true, false, 2);
    idle_ = false;
  }
  void stop() {
    // A STOP is SDA rising while SCL is high. SDA is therefore pulled low while SCL is low, then
    // SCL goes up, and SDA is released last.
    lines(false, sda_, 1);
    lines(false, false, 1);
    lines(true, false, 2);
    lines(true, true, 2);
    idle_ = true;
  }
  void bit_out(bool b) {
    // A bit takes four quarters. SCL falls first with SDA unchanged, and SDA moves a quarter
    // later; changing both together could look like a START or STOP.
    lines(false, sda_, 1);
    lines(false, b, 1);
    lines(true, b, 2);
  }
  bool bit_in() {
    lines(false, sda_, 1);
    // The master releases SDA so that the EEPROM can drive it, and samples halfway through the
    // high phase of SCL.
    lines(false, true, 1);
    lines(true, true, 1);
    const bool b = sda();
    lines(true, true, 1);
    return b;
  }
  bool write(uint8_t byte) {
    for (int i = 7; i >= 0; --i) bit_out((byte >> i) & 1);
    // An acknowledge is a low SDA in the ninth bit, so the bit is inverted: true means
    // acknowledged.
    return !bit_in();
  }
  uint8_t read(bool ack) {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>(v << 1 | bit_in());
    // The acknowledge is sent as a low bit. A high one after the last byte tells the EEPROM to
    // stop sending and leaves SDA free for the STOP.
    bit_out(!ack);
    return v;
  }
  bool write_page(uint16_t address, const std::vector<uint8_t>& bytes, bool with_stop = true) {
    start();
    bool ok = write(0xA0) && write(static_cast<uint8_t>(address >> 8)) && write(static_cast<uint8_t>(address));
    // Once a byte is refused, the remaining ones are not sent because of the short-circuit, and
    // the result stays false. The STOP is still issued unless with_stop is false, which leaves the
    // transfer open for a repeated START.
    for (uint8_t b : bytes) ok = ok && write(b);
    if (with_stop) stop();
    return ok;
  }
  std::vector<uint8_t> read_at(uint16_t address, size_t n) {
    std::vector<uint8_t> out;
    start();
    // The address is set by the beginning of a write, then a repeated START switches to reading. A
    // refusal returns an empty list without a STOP, so idle_ remains false and the next start() is
    // a repeated one.
    if (!write(0xA0) || !write(static_cast<uint8_t>(address >> 8)) || !write(static_cast<uint8_t>(address))) return out;
    start();
    if (!write(0xA1)) return out;
    // Every byte but the last is acknowledged: with n = 4, i = 3 gives i + 1 < n false.
    for (size_t i = 0; i < n; ++i) out.push_back(read(i + 1 < n));
    stop();
    return out;
  }
  // Acknowledge polling: START + $A0 until acknowledged; the seconds of the ACK.
  double poll(int* naks) {
    for (*naks = 0; *naks < 100000; ++*naks) {
      // A round takes 2 quarters for the START, 36 for nine bits and 6 for the STOP: 44 quarters
      // of 0.75 us, or 33 us with the usual q. The time is read before the STOP, right after the
      // acknowledge, and -1 means that none came in 100,000 attempts.
      start();
      const bool ack = write(0xA0);
      const double at = chip_.seconds(chip_.clock());
      stop();
      if (ack) return at;
    }
    return -1;
  }

 private:
  P1Chip& chip_;
  bool push_pull_;
  uint64_t q_;
  // The current levels and the ones to come are kept apart, because the lines must not change
  // until the scheduled clock.
  bool scl_ = true, sda_ = true, next_scl_ = true, next_sda_ = true;
  bool idle_ = true;
  uint64_t change_at_ = sim::kNoClock;
};

struct Bus {
  // The chip is declared before the master, which keeps a reference to it, and members are
  // constructed in this order. The attached devices are members too, so a Bus has to stay in
  // place.
  P1Chip chip;
  sim::Eeprom24lc256 eeprom;
  I2cMaster master;
  explicit Bus(sim::EepromOptions options = {}, bool scl_push_pull = true, uint64_t q = 60)
      : eeprom(options), master(chip, scl_push_pull, q) {
    chip.set_clock_mode(0x6F);  // 80 MHz: 60 clocks = 0.75 us
    chip.attach(eeprom);
    chip.attach(master);
    chip.run_until(100);
  }
};

std::vector<uint8_t> page_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v;
  // The step of 3 gives different values for up to 256 bytes, so a byte stored at the wrong place
  // is noticed.
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(seed + 3 * i));
  return v;
}

TEST(P1Eeprom, PageWriteAckPollingAndReadBack) {  // 8.1, 11.12
  for (double longer : {0.0, 3.0}) {
    sim::EepromOptions options;
    options.nak_longer_ms = longer;
    Bus bus(options);
    const std::vector<uint8_t> page = page_bytes(64, 1);
    ASSERT_TRUE(bus.master.write_page(0x0040, page));
    const double stopped = bus.chip.seconds(bus.chip.clock());
    int naks = 0;
    const double acked = bus.master.poll(&naks);
    // The normal write cycle is 5 ms, and the option lengthens it. The upper limit of 60 us beyond
    // it is more than one polling round of 33 us, and 5 ms hold about 150 rounds, which is why
    // over 100 refusals are expected.
    const double cycle = (5.0 + longer) * 1e-3;
    EXPECT_GE(acked - stopped, cycle) << longer;
    EXPECT_LT(acked - stopped, cycle + 60e-6) << "acknowledged at the first poll after the cycle";
    EXPECT_GT(naks, 100);
    EXPECT_EQ(bus.eeprom.stats().busy_naks, naks);
    EXPECT_EQ(bus.master.read_at(0x0040, 64), page);
    EXPECT_EQ(bus.eeprom.stats().write_cycles, 1);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bus.eeprom.memory().begin() + 0x40));
    // The bytes just before and after the page must still be $FF, the erased value.
    EXPECT_EQ(bus.eeprom.memory()[0x3F], 0xFF);
    EXPECT_EQ(bus.eeprom.memory()[0x80], 0xFF);
    EXPECT_TRUE(bus.eeprom.violations().empty()) << bus.eeprom.violations().front();
    EXPECT_EQ(bus.chip.fault_count(), 0u) << "no contention on SDA";
  }
}

TEST(P1Eeprom, PageWritesWrapWithinTheirPage) {
  Bus bus;
  const std::vector<uint8_t> bytes = page_bytes(10, 0x10);
  ASSERT_TRUE(bus.master.write_page(0x007A, bytes));
  int naks = 0;
  bus.master.poll(&naks);
  const auto& m = bus.eeprom.memory();
  // Six bytes fit from $7A to $7F; the remaining four go on at $40, the start of the same 64-byte
  // page, and end at $43.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 6, m.begin() + 0x7A));
  EXPECT_TRUE(std::equal(bytes.begin() + 6, bytes.end(), m.begin() + 0x40));
  EXPECT_EQ(m[0x44], 0xFF);
  EXPECT_EQ(m[0x80], 0xFF) << "nothing in the next page";
  // More than 64 bytes: the last ones overwrite the first.
  const std::vector<uint8_t> many = page_bytes(70, 0x80);
  ASSERT_TRUE(bus.master.write_page(0x0100, many));
  bus.master.poll(&naks);
  // Bytes 64 to 69 return to $100 to $105 and replace the first six, while $106 still holds byte
  // 6. m is a reference, so it shows the second write without being fetched again.
  EXPECT_EQ(m[0x100], many[64]);
  EXPECT_EQ(m[0x105], many[69]);
  EXPECT_EQ(m[0x106], many[6]);
}

TEST(P1Eeprom, TheWriteStartsAtStopAndARepeatedStartAbandonsIt) {
  Bus bus;
  // Without the STOP the master stays in the middle of a transfer, so the read that follows opens
  // with a repeated START. This discards the four bytes: one aborted write, no write cycle and
  // hence no busy time.
  ASSERT_TRUE(bus.master.write_page(0x0100, page_bytes(4, 0x20), false));
  EXPECT_EQ(bus.eeprom.memory()[0x100], 0xFF) << "nothing before the STOP";
  EXPECT_EQ(bus.master.read_at(0x0200, 1), std::vector<uint8_t>{0xFF}) << "a repeated START instead";
  EXPECT_EQ(bus.eeprom.memory()[0x100], 0xFF);
  EXPECT_EQ(bus.eeprom.stats().aborted_writes, 1);
  EXPECT_EQ(bus.eeprom.stats().write_cycles, 0);
  EXPECT_EQ(bus.eeprom.stats().busy_naks, 0);
}

TEST(P1Eeprom, SequentialReadsRollOverAndOnlyA0A1Answer) {
  Bus bus;
  auto& m = bus.eeprom.memory();
  m[0x7FFE] = 1;
  m[0x7FFF] = 2;
  m[0x0000] = 3;
  m[0x0001] = 4;
  EXPECT_EQ(bus.master.read_at(0x7FFE, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(bus.master.read_at(0xFFFE, 2), (std::vector<uint8_t>{1, 2})) << "A15 is ignored";
  // $A2 and $AE differ from $A0 in the chip select bits, $B0 and $50 in the upper four. None of
  // them may be acknowledged, and the address counter must survive them for the read below.
  for (uint8_t control : {0xA2, 0xAE, 0xB0, 0x50}) {
    bus.master.start();
    EXPECT_FALSE(bus.master.write(control)) << int{control};
    bus.master.stop();
  }
  bus.master.start();
  EXPECT_TRUE(bus.master.write(0xA1)) << "a current-address read";
  // The previous read ended at $7FFF, so the counter rolled over to $0000, where the 3 was placed.
  // A read that starts with $A1 continues from there without sending an address.
  EXPECT_EQ(bus.master.read(false), 3) << "after $7FFF, $0000, the counter went on";
  bus.master.stop();
}

// The 24LC256 and the 24LC512 on the same bus, each as its data sheet has
// it: the page a write wraps in, where an address at or above $8000 lands,
// and where a sequential read rolls over.
TEST(P1Eeprom, EachPartPagesAndWrapsAsItsDataSheetSays) {  // 8.1
  const struct {
    uint32_t size;
    uint32_t page;
  } parts[] = {{0x8000, 64}, {0x10000, 128}};
  for (const auto& part : parts) {
    SCOPED_TRACE(part.size);
    sim::EepromOptions options;
    options.size = part.size;
    Bus bus(options);
    auto& m = bus.eeprom.memory();
    ASSERT_EQ(m.size(), part.size);
    EXPECT_EQ(bus.eeprom.page_size(), part.page);
    int naks = 0;

    // Ten bytes from four before a page's end: six wrap to its start.
    const std::vector<uint8_t> bytes = page_bytes(10, 0x10);
    // The third page is used, at $80 for the smaller part and $100 for the larger. Writing starts
    // at $BC or $17C, so 64 and 128 byte pages give different places to wrap to.
    const uint32_t page = 2 * part.page;
    ASSERT_TRUE(bus.master.write_page(static_cast<uint16_t>(page + part.page - 4), bytes));
    bus.master.poll(&naks);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, m.begin() + page + part.page - 4));
    EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), m.begin() + page));
    EXPECT_EQ(m[page + 6], 0xFF);
    EXPECT_EQ(m[page + part.page], 0xFF) << "nothing in the next page";
    EXPECT_EQ(bus.eeprom.stats().write_cycles, 1);

    // $8200: the 24LC256 ignores A15 and writes $0200; the log keeps what was sent.
    ASSERT_TRUE(bus.master.write_page(0x8200, {0xA5}));
    bus.master.poll(&naks);
    // The smaller part drops the top address bit, so $8200 lands at $0200. On the larger one $0200
    // must stay erased and the byte appear at $8200.
    EXPECT_EQ(m[0x0200], part.size == 0x8000 ? 0xA5 : 0xFF);
    if (part.size == 0x10000) {
      EXPECT_EQ(m[0x8200], 0xA5);
    }
    EXPECT_EQ(bus.eeprom.writes().back().address, 0x8200);

    // A sequential read rolls over at the part's last byte.
    m[0x7FFF] = 3;
    m[0x0000] = 2;
    if (part.size == 0x10000) {
      m[0x8000] = 4;
      m[0xFFFF] = 1;
      EXPECT_EQ(bus.master.read_at(0xFFFF, 2), (std::vector<uint8_t>{1, 2}));
    }
    // After $7FFF the smaller part returns to $0000 and reads 2, while the larger simply goes on
    // to $8000 and reads 4.
    EXPECT_EQ(bus.master.read_at(0x7FFF, 2), (std::vector<uint8_t>{3, part.size == 0x8000 ? uint8_t{2} : uint8_t{4}}));
    EXPECT_TRUE(bus.eeprom.violations().empty()) << bus.eeprom.violations().front();
  }
  sim::EepromOptions odd;
  odd.size = 0x4000;
  EXPECT_THROW(sim::Eeprom24lc256{odd}, std::invalid_argument) << "no such boot EEPROM";
}

TEST(P1Eeprom, AnUndrivenSclReadsLow) {
  Bus bus({}, false);  // SCL open-drain: released means low
  // Released, SCL has nothing to pull it up and reads low, so it never rises. The EEPROM sees no
  // START, acknowledges nothing, and the write reports failure.
  EXPECT_FALSE(bus.master.write_page(0x0000, page_bytes(4, 0x30)));
  EXPECT_EQ(bus.chip.pins() & I2cMaster::kScl, 0u);
  EXPECT_EQ(bus.eeprom.stats().starts, 0);
  EXPECT_EQ(bus.eeprom.memory()[0], 0xFF);
}

TEST(P1Eeprom, TooFastABusIsRecorded) {
  // A bit lasts 40 clocks, 0.5 us, so the bus runs at 2 MHz instead of the usual 333 kHz. The
  // result of the write is not looked at; what counts is that a violation naming SCL is recorded.
  Bus bus({}, true, 10);  // quarter-bits of 125 ns
  bus.master.write_page(0x0000, page_bytes(1, 0));
  ASSERT_FALSE(bus.eeprom.violations().empty());
  EXPECT_NE(bus.eeprom.violations().front().find("SCL"), std::string::npos);
}

}  // namespace
