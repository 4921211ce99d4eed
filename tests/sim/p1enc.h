// A tiny encoder for Propeller 1 instructions, for test programs:
//
//   using namespace p1enc;
//   std::vector<uint32_t> code = {mov(t, CNT), add(t, imm(9)), waitcnt(t, imm(0)), jmp(imm(3))};
//
// Every mnemonic takes D, then S (a register, or imm(n) for #n) and comes
// with its default effects; .wz() .wc() .wr() .nr() and .when(cond) change them.
#pragma once

#include <cstdint>

namespace p1enc {

// Each value is a four-bit mask with one bit per flag state: 1 for C=0 Z=0, 2 for C=0 Z=1, 4 for
// C=1 Z=0, 8 for C=1 Z=1. So if_z is 2 + 8 = 10.
enum Cond : unsigned {
  if_never = 0, if_nc_and_nz = 1, if_nc_and_z = 2, if_nc = 3, if_c_and_nz = 4, if_nz = 5, if_c_ne_z = 6,
  if_nc_or_nz = 7, if_c_and_z = 8, if_c_eq_z = 9, if_z = 10, if_nc_or_z = 11, if_c = 12, if_c_or_nz = 13,
  if_c_or_z = 14, if_always = 15,
};

// The special registers.
constexpr unsigned PAR = 0x1F0, CNT = 0x1F1, INA = 0x1F2, INB = 0x1F3, OUTA = 0x1F4, OUTB = 0x1F5, DIRA = 0x1F6,
                   DIRB = 0x1F7, CTRA = 0x1F8, CTRB = 0x1F9, FRQA = 0x1FA, FRQB = 0x1FB, PHSA = 0x1FC,
                   PHSB = 0x1FD, VCFG = 0x1FE, VSCL = 0x1FF;

// The modifiers return a changed copy, so they chain, but a discarded result changes nothing. The
// implicit conversion lets instructions initialize a vector of uint32_t directly.
struct Ins {
  uint32_t w;
  constexpr Ins wz() const { return {w | 1u << 25}; }
  constexpr Ins wc() const { return {w | 1u << 24}; }
  constexpr Ins wr() const { return {w | 1u << 23}; }
  // Clearing R keeps the flags but drops the result: sub(d, s).nr() is the same word as cmp(d, s).
  constexpr Ins nr() const { return {w & ~(1u << 23)}; }
  // The old condition must be cleared first: encode() fills the field with 15, and OR alone would
  // leave it at if_always.
  constexpr Ins when(Cond c) const { return {(w & ~(15u << 18)) | static_cast<uint32_t>(c) << 18}; }
  constexpr operator uint32_t() const { return w; }
};

// A type of its own, so that overloading tells #n from a plain number, which is a register
// address.
struct Imm {
  unsigned v;
};
constexpr Imm imm(unsigned v) { return {v}; }

// From the top: opcode (6 bits), Z, C, R, I, condition (4), D (9), S (9). D and S are cut to 9
// bits without an error, so imm(512) encodes as #0. For example, mov(1, imm(5)) gives 0xA0FC0205.
constexpr Ins encode(unsigned op, bool r, unsigned d, unsigned s, bool i) {
  return {op << 26 | (r ? 1u << 23 : 0) | (i ? 1u << 22 : 0) | 15u << 18 | (d & 0x1FF) << 9 | (s & 0x1FF)};
}

// r is the default R bit, set where the instruction writes its result to D.
#define P1ENC_OP(name, op, r)                                                             \
  constexpr Ins name(unsigned d, unsigned s) { return encode(op, r, d, s, false); } \
  constexpr Ins name(unsigned d, Imm s) { return encode(op, r, d, s.v, true); }

// Some pairs share an opcode and differ only in R, such as wrbyte and rdbyte.
P1ENC_OP(wrbyte, 0x00, 0) P1ENC_OP(rdbyte, 0x00, 1) P1ENC_OP(wrword, 0x01, 0) P1ENC_OP(rdword, 0x01, 1)
P1ENC_OP(wrlong, 0x02, 0) P1ENC_OP(rdlong, 0x02, 1) P1ENC_OP(hubop, 0x03, 0)
P1ENC_OP(ror, 0x08, 1) P1ENC_OP(rol, 0x09, 1) P1ENC_OP(shr, 0x0A, 1) P1ENC_OP(shl, 0x0B, 1)
P1ENC_OP(rcr, 0x0C, 1) P1ENC_OP(rcl, 0x0D, 1) P1ENC_OP(sar, 0x0E, 1) P1ENC_OP(rev, 0x0F, 1)
P1ENC_OP(mins, 0x10, 1) P1ENC_OP(maxs, 0x11, 1) P1ENC_OP(min, 0x12, 1) P1ENC_OP(max, 0x13, 1)
P1ENC_OP(movs, 0x14, 1) P1ENC_OP(movd, 0x15, 1) P1ENC_OP(movi, 0x16, 1) P1ENC_OP(jmpret, 0x17, 1)
P1ENC_OP(and_, 0x18, 1) P1ENC_OP(test, 0x18, 0) P1ENC_OP(andn, 0x19, 1) P1ENC_OP(testn, 0x19, 0)
P1ENC_OP(or_, 0x1A, 1) P1ENC_OP(xor_, 0x1B, 1)
P1ENC_OP(muxc, 0x1C, 1) P1ENC_OP(muxnc, 0x1D, 1) P1ENC_OP(muxz, 0x1E, 1) P1ENC_OP(muxnz, 0x1F, 1)
P1ENC_OP(add, 0x20, 1) P1ENC_OP(sub, 0x21, 1) P1ENC_OP(cmp, 0x21, 0) P1ENC_OP(addabs, 0x22, 1)
P1ENC_OP(subabs, 0x23, 1) P1ENC_OP(sumc, 0x24, 1) P1ENC_OP(sumnc, 0x25, 1) P1ENC_OP(sumz, 0x26, 1)
P1ENC_OP(sumnz, 0x27, 1) P1ENC_OP(mov, 0x28, 1) P1ENC_OP(neg, 0x29, 1) P1ENC_OP(abs_, 0x2A, 1)
P1ENC_OP(absneg, 0x2B, 1) P1ENC_OP(negc, 0x2C, 1) P1ENC_OP(negnc, 0x2D, 1) P1ENC_OP(negz, 0x2E, 1)
P1ENC_OP(negnz, 0x2F, 1) P1ENC_OP(cmps, 0x30, 0) P1ENC_OP(cmpsx, 0x31, 0) P1ENC_OP(addx, 0x32, 1)
P1ENC_OP(subx, 0x33, 1) P1ENC_OP(cmpx, 0x33, 0) P1ENC_OP(adds, 0x34, 1) P1ENC_OP(subs, 0x35, 1)
P1ENC_OP(addsx, 0x36, 1) P1ENC_OP(subsx, 0x37, 1) P1ENC_OP(cmpsub, 0x38, 1) P1ENC_OP(djnz, 0x39, 1)
P1ENC_OP(tjnz, 0x3A, 0) P1ENC_OP(tjz, 0x3B, 0) P1ENC_OP(waitpeq, 0x3C, 0) P1ENC_OP(waitpne, 0x3D, 0)
P1ENC_OP(waitcnt, 0x3E, 1) P1ENC_OP(waitvid, 0x3F, 0)
#undef P1ENC_OP

constexpr Ins clkset(unsigned d) { return encode(0x03, 0, d, 0, true); }
// The hub operations share opcode 3 and are told apart by the immediate S. R is set here because
// the answer lands in D.
constexpr Ins cogid(unsigned d) { return encode(0x03, 1, d, 1, true); }
constexpr Ins coginit(unsigned d) { return encode(0x03, 0, d, 2, true); }
constexpr Ins cogstop(unsigned d) { return encode(0x03, 0, d, 3, true); }
constexpr Ins locknew(unsigned d) { return encode(0x03, 1, d, 4, true); }
constexpr Ins lockret(unsigned d) { return encode(0x03, 0, d, 5, true); }
constexpr Ins lockset(unsigned d) { return encode(0x03, 0, d, 6, true); }
constexpr Ins lockclr(unsigned d) { return encode(0x03, 0, d, 7, true); }
constexpr Ins jmp(Imm s) { return encode(0x17, 0, 0, s.v, true); }
constexpr Ins jmp(unsigned s) { return encode(0x17, 0, 0, s, false); }
// D names the register holding the routine's ret(); jmpret writes the return address into its S
// field.
constexpr Ins call(unsigned routine, unsigned routine_ret) { return encode(0x17, 1, routine_ret, routine, true); }
// A jump to #0 until call() patches its S field.
constexpr Ins ret() { return encode(0x17, 0, 0, 0, true); }
// The zero word has condition if_never; .when(if_always) would turn it into a wrbyte.
constexpr Ins nop() { return {0}; }

}  // namespace p1enc
