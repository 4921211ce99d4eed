/*
 * Simulates eight cogs, their pins and the attached devices on one shared clock. The main loop
 * picks the cog whose next action comes first, but lets a pin or device event due at the same
 * clock or earlier go before it. Each cog is a small state machine: a hub instruction or pin wait
 * parks its operands in the cog and is finished by a later step or by a pin change. Pin writes
 * take effect one clock after the instruction's last, so they are queued per cog and delivered
 * while the pins are brought forward in time. Stopping the clock or requesting a reset ends the
 * loop early.
 */
#include "p1chip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

// Cog register addresses of the special registers.
constexpr unsigned kPar = 0x1F0;
constexpr unsigned kCnt = 0x1F1;
constexpr unsigned kIna = 0x1F2;
constexpr unsigned kOuta = 0x1F4;
constexpr unsigned kDira = 0x1F6;
constexpr unsigned kCtra = 0x1F8;
constexpr unsigned kFrqa = 0x1FA;
constexpr unsigned kPhsa = 0x1FC;
constexpr unsigned kVcfg = 0x1FE;

// Opcodes the decoder treats apart.
constexpr unsigned kJmpret = 0x17;
constexpr unsigned kDjnz = 0x39;
constexpr unsigned kTjnz = 0x3A;
constexpr unsigned kTjz = 0x3B;
constexpr unsigned kWaitpeq = 0x3C;
constexpr unsigned kWaitpne = 0x3D;
constexpr unsigned kWaitcnt = 0x3E;
constexpr unsigned kWaitvid = 0x3F;

// The last long of the ROM, the only ROM contents the model has: the
// runner's entry bytes and the version byte $01 at $FFFF.
constexpr uint8_t kRomTail[4] = {0x04, 0xFF, 0x71, 0x01};

// A cog load: one long per 16-clock window; the first instruction comes
// 8,204..8,219 clocks after the COGINIT's window, the first long is read
// 8,188 clocks before the first instruction.
constexpr uint64_t kLoadStart = 8204;
// 8,188 is 511 * 16 + 12, and a cog starts 12 clocks after its window modulo 16, so counting back
// from the start puts the first read exactly in the loading cog's own window.
constexpr uint64_t kFirstRead = 8188;
// 496 is $1F0, so a load ends just below the special registers, which begin_cog zeroes separately.
constexpr unsigned kLoadedLongs = 496;

// The oscillator and the PLL need 10 ms before the clock may switch to them.
constexpr double kSettleSeconds = 0.010;

// Each fold XORs the upper half of the remaining bits into the lower half, so bit 0 ends up as the
// XOR of all 32: 1 for an odd number of ones. The logic opcodes use it as their carry.
bool parity(uint32_t v) {
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1;
}

uint32_t reverse(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1) << (31 - i);
  return r;
}

// Signed overflow needs operands of equal sign and a result of the other sign: $7FFFFFFF + 1 gives
// $80000000, so both XOR terms have bit 31 set.
bool add_overflow(uint32_t d, uint32_t s, uint32_t r) { return ((~(d ^ s) & (d ^ r)) >> 31) != 0; }
// For a subtraction the operands must differ in sign and the result must differ from d: $80000000
// - 1 gives $7FFFFFFF.
bool sub_overflow(uint32_t d, uint32_t s, uint32_t r) { return (((d ^ s) & (d ^ r)) >> 31) != 0; }
// Widening to 64 bits lets callers add or subtract a carry without signed overflow in the host's
// arithmetic.
int64_t sx(uint32_t v) { return static_cast<int32_t>(v); }

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "$%X", static_cast<unsigned>(v));
  return buf;
}

// Little-endian, as hub words are. The caller must make sure that at + 1 lies inside the image.
uint16_t word_at(const std::vector<uint8_t>& image, size_t at) {
  return static_cast<uint16_t>(image[at] | image[at + 1] << 8);
}

}  // namespace

// The size alone fixes the number n of code longs, and the header words must then agree with it.
// The smallest image is $24 bytes: n = 1, bytecode at $1C, end at $24. The size check comes first
// because the fixed offsets below index the vector directly.
bool is_launcher(const std::vector<uint8_t>& image) {
  if (image.size() < 0x24 || image.size() % 4 != 0 || image.size() > P1Chip::kHubRam) return false;
  const unsigned n = static_cast<unsigned>((image.size() - 0x20) / 4);
  if (word_at(image, 0x06) != 0x0010 || word_at(image, 0x08) != 0x20 + 4 * n || word_at(image, 0x0A) != 0x28 + 4 * n ||
      word_at(image, 0x0C) != 0x18 + 4 * n || word_at(image, 0x0E) != 0x2C + 4 * n ||
      word_at(image, 0x10) != 0x10 + 4 * n || image[0x12] != 2 || image[0x13] != 0 ||
      word_at(image, 0x14) != 0x08 + 4 * n || word_at(image, 0x16) != 0)
    return false;
  // The bytecode is the last eight bytes of the image, since 0x18 + 4n + 8 equals the size n was
  // derived from. Bytes 4 and 5 hold PAR, high byte first, so only the low one has to be a
  // multiple of 4.
  const size_t code = 0x18 + 4 * n;
  const uint8_t* b = &image[code];
  return b[0] == 0x35 && b[1] == 0xC7 && b[2] == 0x08 && b[3] == 0x39 && b[5] % 4 == 0 && b[6] == 0x2C &&
         b[7] == 0x32;
}

// The chip comes up on RCFAST. One segment starting at clock 0 and second 0 is always present,
// which seconds() and set_frequency() rely on when they take the first or last element.
P1Chip::P1Chip(double crystal_hz, double rcfast_hz)
    : crystal_hz_(crystal_hz), rcfast_hz_(rcfast_hz), hz_(rcfast_hz), hub_(kHubRam, 0) {
  segments_.push_back({0, 0.0, hz_});
}

// ---- ALU ---------------------------------------------------------------------

P1Chip::Alu P1Chip::alu(unsigned op, uint32_t d, uint32_t s, bool c, bool z, unsigned pc) {
  const unsigned n = s & 31;
  auto result = [](uint32_t r, bool carry) { return Alu{r, carry, r == 0, true}; };
  // The extended operations keep Z only if it was already set, so after a chain over several longs
  // Z means the whole multi-long value is zero.
  auto extended = [z](uint32_t r, bool carry) { return Alu{r, carry, r == 0 && z, true}; };
  const bool below = d < s;
  const bool below_signed = sx(d) < sx(s);
  const bool s_negative = (s >> 31) != 0;
  switch (op) {
    // The test for n = 0 is needed because shifting a 32-bit value by 32 is undefined in C++. The
    // carry is bit 0 of the original D, whatever the shift count.
    case 0x08: return result(n ? (d >> n | d << (32 - n)) : d, d & 1);  // ROR
    case 0x09: return result(n ? (d << n | d >> (32 - n)) : d, d >> 31);  // ROL
    case 0x0A: return result(d >> n, d & 1);                              // SHR
    case 0x0B: return result(d << n, d >> 31);                            // SHL
    // The vacated top bits are filled with C: for n = 4 and C set the mask is ~0 << 28, or
    // $F0000000.
    case 0x0C: return result(d >> n | (c && n ? ~0u << (32 - n) : 0), d & 1);        // RCR
    case 0x0D: return result(d << n | (c && n ? (1u << n) - 1 : 0), d >> 31);        // RCL
    case 0x0E: return result(d >> n | ((d >> 31) && n ? ~0u << (32 - n) : 0), d & 1);  // SAR
    // Reversing all 32 bits and then shifting right keeps the low 32 - n bits of D in reversed
    // order: d = 1 with n = 28 gives $80000000 >> 28 = 8.
    case 0x0F: return result(reverse(d) >> n, d & 1);                                // REV
    // The limits write S when they apply; Z tells whether S is zero.
    case 0x10: return Alu{s, below_signed, s == 0, below_signed};   // MINS
    case 0x11: return Alu{s, below_signed, s == 0, !below_signed};  // MAXS
    case 0x12: return Alu{s, below, s == 0, below};                 // MIN
    case 0x13: return Alu{s, below, s == 0, !below};                // MAX
    case 0x14: return result((d & ~0x1FFu) | (s & 0x1FF), below);                        // MOVS
    case 0x15: return result((d & ~(0x1FFu << 9)) | (s & 0x1FF) << 9, below);            // MOVD
    case 0x16: return result((d & 0x007FFFFFu) | (s & 0x1FF) << 23, below);              // MOVI
    // The return address goes into the low nine bits of D and the rest of D survives. It wraps, so
    // a JMPRET at $1FF stores 0.
    case 0x17: return result((d & ~0x1FFu) | ((pc + 1) & 0x1FF), below);                 // JMPRET
    case 0x18: return result(d & s, parity(d & s));                                      // AND
    case 0x19: return result(d & ~s, parity(d & ~s));                                    // ANDN
    case 0x1A: return result(d | s, parity(d | s));                                      // OR
    case 0x1B: return result(d ^ s, parity(d ^ s));                                      // XOR
    case 0x1C: { uint32_t r = (d & ~s) | (c ? s : 0); return result(r, parity(r)); }     // MUXC
    case 0x1D: { uint32_t r = (d & ~s) | (!c ? s : 0); return result(r, parity(r)); }    // MUXNC
    case 0x1E: { uint32_t r = (d & ~s) | (z ? s : 0); return result(r, parity(r)); }     // MUXZ
    case 0x1F: { uint32_t r = (d & ~s) | (!z ? s : 0); return result(r, parity(r)); }    // MUXNZ
    case 0x20: return result(d + s, d + s < d);  // ADD
    case 0x21: return result(d - s, below);      // SUB
    case 0x22: return s_negative ? result(d - s, below) : result(d + s, d + s < d);  // ADDABS
    case 0x23: return s_negative ? result(d + s, d + s < d) : result(d - s, below);  // SUBABS
    case 0x24: return c ? result(d - s, sub_overflow(d, s, d - s)) : result(d + s, add_overflow(d, s, d + s));   // SUMC
    case 0x25: return !c ? result(d - s, sub_overflow(d, s, d - s)) : result(d + s, add_overflow(d, s, d + s));  // SUMNC
    case 0x26: return z ? result(d - s, sub_overflow(d, s, d - s)) : result(d + s, add_overflow(d, s, d + s));   // SUMZ
    case 0x27: return !z ? result(d - s, sub_overflow(d, s, d - s)) : result(d + s, add_overflow(d, s, d + s));  // SUMNZ
    case 0x28: return result(s, s_negative);                     // MOV
    case 0x29: return result(0u - s, s_negative);                // NEG
    case 0x2A: return result(s_negative ? 0u - s : s, s_negative);  // ABS
    case 0x2B: return result(s_negative ? s : 0u - s, s_negative);  // ABSNEG
    case 0x2C: return result(c ? 0u - s : s, s_negative);        // NEGC
    case 0x2D: return result(c ? s : 0u - s, s_negative);        // NEGNC
    case 0x2E: return result(z ? 0u - s : s, s_negative);        // NEGZ
    case 0x2F: return result(z ? s : 0u - s, s_negative);        // NEGNZ
    case 0x30: return result(d - s, below_signed);               // CMPS
    // A compare yields an ordinary result here; it leaves D alone because its instruction has WR
    // clear, not because the write enable is off.
    case 0x31: return extended(d - s - c, sx(d) < sx(s) + c);    // CMPSX
    case 0x32: {                                                 // ADDX
      // The sum is formed in 64 bits so that the carry out of bit 31 is still visible when s is
      // $FFFFFFFF and c is set, where s + c would wrap to 0 in 32 bits.
      const uint64_t sum = uint64_t{d} + s + c;
      return extended(static_cast<uint32_t>(sum), (sum >> 32) != 0);
    }
    case 0x33: return extended(d - s - c, uint64_t{d} < uint64_t{s} + c);  // SUBX
    case 0x34: return result(d + s, add_overflow(d, s, d + s));           // ADDS
    case 0x35: return result(d - s, sub_overflow(d, s, d - s));           // SUBS
    case 0x36: {                                                          // ADDSX
      const int64_t sum = sx(d) + sx(s) + c;
      return extended(static_cast<uint32_t>(sum), sum < INT32_MIN || sum > INT32_MAX);
    }
    case 0x37: {  // SUBSX
      const int64_t diff = sx(d) - sx(s) - c;
      return extended(static_cast<uint32_t>(diff), diff < INT32_MIN || diff > INT32_MAX);
    }
    // Subtracts only when D is at least S, and C tells whether it did: 10 and 3 give 7 with C set,
    // while 2 and 3 leave D at 2 with C clear. Z means the operands were equal.
    case 0x38: return Alu{d - s, !below, d == s, !below};  // CMPSUB
    // C is the borrow of the decrement, set only when D was 0 and wraps to $FFFFFFFF; that result
    // is nonzero, so the loop jumps.
    case 0x39: return Alu{d - 1, d == 0, d - 1 == 0, true};  // DJNZ
    case 0x3A:
    case 0x3B: return Alu{d, false, d == 0, true};  // TJNZ, TJZ
    case 0x3C: return result(d + s, d + s < d);     // WAITPEQ
    case 0x3D: {                                    // WAITPNE
      const uint64_t sum = uint64_t{d} + s + 1;
      return result(static_cast<uint32_t>(sum), (sum >> 32) != 0);
    }
    case 0x3E: return result(d + s, d + s < d);  // WAITCNT
    default: return Alu{d, c, z, false};         // WAITVID and the unimplemented ones
  }
}

// ---- Clock -------------------------------------------------------------------

double P1Chip::frequency(uint8_t clk) const {
  const unsigned select = clk & 7;
  if (select == 0) return rcfast_hz_;
  if (select == 1) return kRcSlowHz;
  if (select == 2) return (clk & 0x20) ? crystal_hz_ : 0.0;
  return (clk & 0x60) == 0x60 ? crystal_hz_ * (1u << (select - 3)) : 0.0;
}

// Takes the last segment that begins at or before the clock and counts on from its start. In a
// stopped segment time stays at the segment's start, which also avoids dividing by zero.
double P1Chip::seconds(uint64_t clock) const {
  const Segment* seg = &segments_.front();
  for (const Segment& s : segments_)
    if (s.clock <= clock) seg = &s;
  if (seg->hz == 0.0) return seg->seconds;
  return seg->seconds + static_cast<double>(clock - seg->clock) / seg->hz;
}

// The inverse of seconds(). A time before the chosen segment, such as a negative one, gives that
// segment's first clock.
uint64_t P1Chip::clock_at(double when) const {
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& seg = segments_[i];
    const bool last = i + 1 == segments_.size();
    if (!last && when >= segments_[i + 1].seconds) continue;
    if (seg.hz == 0.0) return kNoClock;
    if (!(when > seg.seconds)) return seg.clock;
    // Rounds up to the first clock not before the time. The small slack absorbs floating-point
    // noise, so a product of 12.0000000001 gives clock 12, not 13.
    const double clocks = std::ceil((when - seg.seconds) * seg.hz - 1e-6);
    // Beyond this bound the conversion to uint64_t could overflow, so such a time counts as never
    // coming.
    if (!(clocks < 1e19)) return kNoClock;
    return seg.clock + static_cast<uint64_t>(clocks);
  }
  return kNoClock;
}

// Expects clk_ to be set already and opens a new segment at the given clock.
void P1Chip::set_frequency(uint64_t at) {
  hz_ = frequency(clk_);
  // The time is taken while the old segments are still in place; after the removal below it might
  // be computed with the wrong frequency. Two changes at one clock leave just the later one.
  const double when = seconds(at);
  while (!segments_.empty() && segments_.back().clock >= at && segments_.size() > 1) segments_.pop_back();
  if (segments_.back().clock == at) segments_.back() = {at, when, hz_};
  else segments_.push_back({at, when, hz_});
  refresh_devices();  // their next events in clocks move with the frequency
}

void P1Chip::set_clock_mode(uint8_t clk) {
  clk_ = clk;
  // Putting both switch-on times far in the past makes the sources count as settled for a later
  // CLKSET.
  osc_on_at_ = pll_on_at_ = -1e9;
  set_frequency(now_);
}

// The cogs are stopped first, at the current clock, so their pins are released and the devices
// told before the frequency changes. Clearing reset_ lets run_until() go on again.
void P1Chip::reset() {
  for (int i = 0; i < 8; ++i) stop_cog(i, now_);
  std::fill(std::begin(locks_), std::end(locks_), false);
  std::fill(std::begin(lock_taken_), std::end(lock_taken_), false);
  reset_ = false;
  set_clock_mode(0);
}

void P1Chip::clkset(uint8_t value, uint64_t at, int id) {
  if (value & 0x80) {
    // The chip resets: everything stops; the owner of the model reboots it.
    reset_ = true;
    reset_clock_ = at;
    for (int i = 0; i < 8; ++i) stop_cog(i, at);
    return;
  }
  const double when = seconds(at);
  // A switched-off source gets a time in the far future. One that was already on keeps its old
  // time, so rewriting the same enable bit does not restart the settling period.
  if (!(value & 0x20)) osc_on_at_ = 1e300;
  else if (!(clk_ & 0x20)) osc_on_at_ = when;
  if ((value & 0x60) != 0x60) pll_on_at_ = 1e300;
  else if ((clk_ & 0x60) != 0x60) pll_on_at_ = when;
  const unsigned select = value & 7;
  const bool was_same = select == (clk_ & 7u);
  // Only a change of selection to a running crystal or PLL source is checked. Enabling at 1 ms and
  // selecting at 6 ms leaves 5 ms and is reported; enabling and selecting in one CLKSET leaves 0
  // ms and is reported too.
  if (!was_same && select >= 2 && frequency(value) > 0.0) {
    const double settled = select == 2 ? osc_on_at_ : std::max(osc_on_at_, pll_on_at_);
    if (when - settled < kSettleSeconds)
      fault(id, cogs_[id].hub.pc, "CLKSET " + hex(value) + " switched to the oscillator or PLL before it settled (10 ms)");
  }
  clk_ = value;
  set_frequency(at);
}

// ---- Start states ----------------------------------------------------------

void P1Chip::start_launcher(const std::vector<uint8_t>& image) {
  if (!is_launcher(image)) throw std::invalid_argument("not a launcher image");
  std::fill(hub_.begin(), hub_.end(), 0);
  std::copy(image.begin(), image.end(), hub_.begin());
  const uint16_t dbase = word_at(image, 0x0A);
  const uint16_t dcurr = word_at(image, 0x0E);
  const size_t code_end = image.size() - 8;
  const uint32_t par = static_cast<uint32_t>(image[code_end + 4] << 8 | image[code_end + 5]);
  // The ROM loader's return frame, then what the interpreter left on its
  // stack: the cog id, the code address and PAR of the COGINIT.
  hub_write(dbase - 8u, 4, 0xFFF9FFFF);
  hub_write(dbase - 4u, 4, 0xFFF9FFFF);
  hub_write(dcurr, 4, 0);
  hub_write(dcurr + 4u, 4, 0x0018);
  hub_write(dcurr + 8u, 4, par);
  const uint8_t clkmode = image[4];
  if ((clkmode & 0x80) != 0) {
    reset_ = true;  // the ROM's first CLKSET of the launch
    reset_clock_ = now_;
    return;
  }
  set_clock_mode(clkmode);
  std::vector<uint32_t> longs(kLoadedLongs);
  // A load takes 496 longs however short the code is, so the registers after it receive the
  // bytecode and the stack left-overs. The hub writes above must therefore come first.
  for (unsigned k = 0; k < kLoadedLongs; ++k) longs[k] = hub_long(0x18 + 4 * k);
  start_cog(0, longs, par);
}

void P1Chip::start_cog(int id, const std::vector<uint32_t>& longs, uint32_t par) {
  Cog& cog = cogs_[id];
  std::fill(std::begin(cog.ram), std::end(cog.ram), 0);
  std::copy_n(longs.begin(), std::min<size_t>(longs.size(), kLoadedLongs), cog.ram);
  cog.par = par & 0xFFFC;
  // A cog starts 12 clocks after its window, modulo 16. For cog 0 the window is 4, so it starts on
  // a multiple of 16: from clock 5 the offset is 11 and the start is 16.
  const uint64_t want = (window(id) + 12) & 15;
  begin_cog(id, now_ + ((want + 16 - now_ % 16) & 15));
}

// Expects the registers below $1F0 and cog.par to be set by the caller. PAR is kept outside the
// RAM because the shadow at $1F0 is zeroed here.
void P1Chip::begin_cog(int id, uint64_t at) {
  Cog& cog = cogs_[id];
  std::fill(cog.ram + 0x1F0, cog.ram + 0x200, 0);
  cog.state = CogState::Running;
  cog.pc = 0;
  // execute() takes its instruction from ir and not from the RAM, so the first one has to be
  // fetched here.
  cog.ir = cog.ram[0];
  cog.c = cog.z = false;
  cog.next = at;
  cog.outa = cog.dira = 0;
  cog.pending = false;
  pending_cogs_ &= ~(1u << id);
  cog.ctr[0] = cog.ctr[1] = Counter{};
}

// ---- Memory --------------------------------------------------------------------

uint8_t P1Chip::read_byte(uint32_t address) const {
  address &= 0xFFFF;
  if (address < kHubRam) return hub_[address];
  if (address >= 0xFFFC) return kRomTail[address - 0xFFFC];
  return 0;
}

// Aligns down to a long and, unlike hub_read(), records no fault for ROM addresses, so loads and
// outside callers can use it quietly.
uint32_t P1Chip::hub_long(uint32_t address) const {
  address &= 0xFFFC;
  return read_byte(address) | read_byte(address + 1) << 8 | read_byte(address + 2) << 16 |
         static_cast<uint32_t>(read_byte(address + 3)) << 24;
}

uint32_t P1Chip::hub_read(uint32_t address, unsigned size, int id, unsigned pc) {
  // Clears the low address bits as the size asks, so a long at $1003 is read from $1000. The size
  // must be a power of two: 1, 2 or 4.
  address &= 0xFFFF & ~(size - 1);
  if (address >= kHubRam && address < 0xFFFC)
    fault(id, pc, "read of ROM " + hex(address) + ", whose contents the model does not have (read as 0)");
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= static_cast<uint32_t>(read_byte(address + i)) << (8 * i);
  return v;
}

void P1Chip::hub_write(uint32_t address, unsigned size, uint32_t value) {
  address &= 0xFFFF & ~(size - 1);
  if (address >= kHubRam) return;  // the ROM ignores writes
  for (unsigned i = 0; i < size; ++i) hub_[address + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- Cogs, as seen from outside ----------------------------------------------

bool P1Chip::cog_running(int cog) const { return cogs_[cog].state != CogState::Off; }
unsigned P1Chip::cog_pc(int cog) const { return cogs_[cog].pc; }
uint32_t P1Chip::cog_register(int cog, unsigned address) const { return cogs_[cog].ram[address & 0x1FF]; }
bool P1Chip::cog_c(int cog) const { return cogs_[cog].c; }
bool P1Chip::cog_z(int cog) const { return cogs_[cog].z; }

// Every state but Off counts as busy, including loading, stalled and the interpreter that is never
// run.
bool P1Chip::all_running() const {
  for (const Cog& cog : cogs_)
    if (cog.state == CogState::Off) return false;
  return true;
}

uint32_t P1Chip::chip_directions() const {
  uint32_t dir = 0;
  for (const Cog& cog : cogs_) dir |= cog.dira;
  return dir;
}

// Each cog's OUTA is masked with its own DIRA before the OR, so a cog cannot raise a pin through
// another cog's direction bit.
uint32_t P1Chip::chip_outputs() const {
  uint32_t out = 0;
  for (const Cog& cog : cogs_) out |= cog.outa & cog.dira;
  return out;
}

void P1Chip::fault(int cog, unsigned pc, std::string what, uint64_t at) {
  // The total goes on counting past the cap on stored entries, so a program that faults in a loop
  // does not fill memory.
  ++fault_count_;
  if (faults_.size() < 1000) faults_.push_back({at == kNoClock ? now_ : at, cog, pc, std::move(what)});
}

// ---- Pins and devices -------------------------------------------------------------

void P1Chip::attach(PinDevice& device) {
  device.chip = this;
  devices_.push_back(&device);
  device_next_.push_back(kNoClock);
  resolve(world_);
  // resolve() calls the devices only on a change, so the new one is told the present levels
  // explicitly.
  device.on_pins(world_, pins_);
  refresh_devices();
}

void P1Chip::refresh_devices() {
  device_min_ = kNoClock;
  for (size_t i = 0; i < devices_.size(); ++i) {
    uint64_t next = devices_[i]->next_event(world_);
    // An event at or before the present is moved to the next clock. Otherwise advance_world()
    // could meet the same clock again and again without making progress.
    if (next != kNoClock && next <= world_) next = world_ + 1;
    device_next_[i] = next;
    device_min_ = std::min(device_min_, next);
  }
}

// Asked before every step: only the cogs with a pin write on its way, and
// the devices' earliest event, kept by refresh_devices().
uint64_t P1Chip::next_world_event() const {
  uint64_t next = device_min_;
  // Clearing the lowest set bit each round visits just the cogs with a queued write, and the count
  // of trailing zeros gives the cog's number.
  for (unsigned mask = pending_cogs_; mask != 0; mask &= mask - 1) {
    const Cog& cog = cogs_[__builtin_ctz(mask)];
    next = std::min(next, cog.pending_at);
  }
  return next;
}

void P1Chip::resolve(uint64_t clock) {
  // The cogs' side stays as it is while the devices answer a change.
  uint32_t dir = 0, out = 0;
  for (const Cog& cog : cogs_) {
    dir |= cog.dira;
    out |= cog.outa & cog.dira;
  }
  // A device may change its drive when it sees new levels, so the pins are resolved again until
  // they no longer change. The bound ends the loop if devices keep answering each other.
  for (int round = 0; round < 16; ++round) {
    uint32_t driven = 0, high = 0, low = 0, pull = 0;
    for (const PinDevice* d : devices_) {
      const uint32_t mask = d->drive_mask();
      const uint32_t levels = d->levels();
      driven |= mask;
      high |= levels & mask;
      low |= ~levels & mask;
      pull |= d->pull_ups();
    }
    // Contention is a cog and a device at opposite levels, or two devices disagreeing on a pin no
    // cog drives. With a cog driving pin 3 high and a device pulling it low, bit 3 is reported and
    // the pin still reads high.
    const uint32_t contention = (dir & ((low & out) | (high & ~out))) | (~dir & high & low);
    // Comparing with the previous set reports a conflict when it begins, not at each later resolve
    // while it lasts.
    if (contention & ~last_contention_) fault(-1, 0, "pins " + hex(contention) + " driven high and low at once", clock);
    last_contention_ = contention;
    const uint32_t pins = out | (~dir & driven & high & ~low) | (~dir & ~driven & pull);
    if (pins == pins_) return;
    pins_ = pins;
    for (PinDevice* d : devices_) d->on_pins(clock, pins);
  }
}

// Handles the events one clock at a time, in order, since each can create or move later ones.
// World time can run ahead of now_, because an instruction looks at the pins some clocks after its
// start.
void P1Chip::advance_world(uint64_t clock) {
  for (;;) {
    const uint64_t e = next_world_event();
    if (e > clock) break;
    world_ = e;
    // Tells the inner loop of run_until() that pins may have changed and another cog may have been
    // woken.
    ++world_epoch_;
    for (Cog& cog : cogs_)
      if (cog.pending && cog.pending_at == e) {
        cog.outa = cog.pending_outa;
        cog.dira = cog.pending_dira;
        cog.pending = false;
        pending_cogs_ &= ~(1u << (&cog - cogs_));
      }
    for (size_t i = 0; i < devices_.size(); ++i)
      if (device_next_[i] == e) devices_[i]->at_event(e);
    // Done once, after all cog writes and device events of this clock, so simultaneous changes
    // appear as one. The waits are checked last because they need the final levels.
    resolve(e);
    refresh_devices();
    check_waits(e);
  }
  if (clock > world_) world_ = clock;
}

void P1Chip::check_waits(uint64_t clock) {
  for (int id = 0; id < 8; ++id) {
    Cog& cog = cogs_[id];
    // The comparison begins at wait_from, so a match before that clock which has gone again does
    // not end the wait.
    if (cog.state != CogState::PinWait || cog.wait_from > clock) continue;
    if (((pins_ & cog.wait_mask) == cog.wait_value) == cog.wait_equal) finish_pin_wait(id, clock);
  }
}

void P1Chip::set_pins_of(int id, uint32_t outa, uint32_t dira, uint64_t at) {
  Cog& cog = cogs_[id];
  // A change that is not in the future takes effect at once and cancels a queued one. stop_cog()
  // depends on this to release pins immediately.
  if (at <= world_) {
    cog.outa = outa;
    cog.dira = dira;
    cog.pending = false;
    pending_cogs_ &= ~(1u << id);
    resolve(world_);
    refresh_devices();
    check_waits(world_);
    return;
  }
  cog.pending = true;
  pending_cogs_ |= 1u << id;
  cog.pending_at = at;
  cog.pending_outa = outa;
  cog.pending_dira = dira;
}

// ---- Running -------------------------------------------------------------------

void P1Chip::run_until(uint64_t target) {
  // The devices may have been given new work by their owner since the last call, so their event
  // times are asked for again.
  refresh_devices();
  if (!world_started_) {
    world_started_ = true;
    resolve(world_);
    refresh_devices();
  }
  while (!clock_stopped() && !reset_) {
    int best = -1;
    uint64_t tc = kNoClock, second = kNoClock;
    // Finds the earliest cog and the runner-up in one pass. On a tie the lower number wins and the
    // other becomes second, which stops the winner from running ahead.
    for (int i = 0; i < 8; ++i) {
      const uint64_t n = cogs_[i].next;
      if (n < tc) {
        second = tc;
        tc = n;
        best = i;
      } else if (n < second) {
        second = n;
      }
    }
    const uint64_t tw = next_world_event();
    if (std::min(tc, tw) > target) break;
    // World events go first on a tie: a pin write by an instruction begun at t lands at t + 4, and
    // whatever starts at t + 4 must already see it.
    if (tw <= tc) {
      advance_world(tw);
      now_ = std::max(now_, tw);
      continue;
    }
    now_ = std::max(now_, tc);
    Cog& cog = cogs_[best];
    const bool executes = cog.state == CogState::Running;  // not a hub access that may start a cog
    const uint64_t epoch = world_epoch_;
    step(best);
    // The same cog again while nothing else can come first: no other cog,
    // no pin or device event, nothing changed by the pins.
    const uint64_t limit = std::min({second, tw, target + 1});
    // Skips the search over all cogs for as long as its answer cannot change. The epoch check
    // matters because reading INA can move the world on and wake a cog whose new time is not in
    // second.
    while (executes && cog.state == CogState::Running && cog.next < limit && world_epoch_ == epoch &&
           !(cog.pending && cog.pending_at <= cog.next) && !reset_ && !clock_stopped()) {
      now_ = cog.next;
      execute(best, cog.next);
    }
  }
  // A stopped or resetting chip stays at the clock where that happened instead of moving on to the
  // target.
  if (clock_stopped() || reset_) return;
  advance_world(target);
  now_ = std::max(now_, target);
}

void P1Chip::step(int id) {
  Cog& cog = cogs_[id];
  switch (cog.state) {
    case CogState::Running: execute(id, cog.next); break;
    case CogState::HubWait: finish_hub(id); break;
    case CogState::Loading: load_step(id); break;
    default: cog.next = kNoClock; break;
  }
}

uint32_t P1Chip::read_s(Cog& cog, unsigned s, uint64_t t) {
  // Live values are latched in the 3rd clock.
  switch (s) {
    case kPar: return cog.par;
    case kCnt: return cnt_at(t + 2);
    // Brings the pins up to the sampling clock first, so other cogs' queued writes and device
    // events due by then are included.
    case kIna: advance_world(t + 2); return pins_;
    case kPhsa: return cog.ctr[0].at(t + 2);
    case kPhsa + 1: return cog.ctr[1].at(t + 2);
    default: return cog.ram[s];
  }
}

// Writes register d; `fourth` is the clock in which the result is written.
// The RAM shadow is written when `ram`; $1F4-$1FF also change the hardware,
// pins at the end of that clock.
void P1Chip::write_d(int id, unsigned d, uint32_t value, bool ram, uint64_t fourth) {
  Cog& cog = cogs_[id];
  // The shadow is kept apart from the hardware value because a D operand reads the shadow, and
  // because some cancelled writes reach the hardware alone.
  if (ram) cog.ram[d] = value;
  if (d < kOuta) return;
  switch (d) {
    case kOuta:
    case kDira: {
      // Starts from the queued values if there are any, so that changing OUTA does not lose a DIRA
      // write still on its way, or the reverse.
      const uint32_t outa = cog.pending ? cog.pending_outa : cog.outa;
      const uint32_t dira = cog.pending ? cog.pending_dira : cog.dira;
      set_pins_of(id, d == kOuta ? value : outa, d == kDira ? value : dira, fourth + 1);
      break;
    }
    case kCtra:
    case kCtra + 1:
    case kFrqa:
    case kFrqa + 1:
    case kPhsa:
    case kPhsa + 1: {
      Counter& ctr = cog.ctr[(d - kCtra) & 1];
      // Settles the accumulated phase before changing anything, so the old FRQ applies up to this
      // clock and the new one after it. With FRQ = 2 from clock 0 and FRQ = 5 written at clock 10,
      // PHS is 20 at 10 and 30 at 12.
      ctr.phs = ctr.at(fourth);
      ctr.anchor = fourth;
      if (d == kCtra || d == kCtra + 1) {
        ctr.ctr = value;
        const unsigned mode = (value >> 26) & 0x1F;
        if (mode != 0 && mode != 0x1F)
          fault(id, cog.pc, "counter mode " + hex(mode) + " is not modelled (only %11111, PHS += FRQ)");
      } else if (d == kFrqa || d == kFrqa + 1) {
        ctr.frq = value;
      } else {
        ctr.phs = value;
      }
      break;
    }
    case kVcfg:
      if ((value >> 29) & 3) fault(id, cog.pc, "video is not modelled");
      break;
    default: break;
  }
}

// Runs one instruction beginning at clock t and leaves pc, ir and next ready for the following
// one, unless the cog has to wait in another state.
void P1Chip::execute(int id, uint64_t t) {
  Cog& cog = cogs_[id];
  const uint32_t ins = cog.ir;
  const unsigned pc = cog.pc;
  const unsigned op = ins >> 26;
  const bool wz = (ins >> 25) & 1, wc = (ins >> 24) & 1, wr = (ins >> 23) & 1, imm = (ins >> 22) & 1;
  const unsigned cond = (ins >> 18) & 15;
  const unsigned d = (ins >> 9) & 0x1FF, s = ins & 0x1FF;
  // The condition field is a four-entry truth table indexed by C * 2 + Z. With C set and Z clear,
  // bit 2 decides; %1111 therefore always runs and %0000 never does.
  const bool run = (cond >> ((cog.c ? 2 : 0) + (cog.z ? 1 : 0))) & 1;
  ++instructions_;
  if (trace_) trace_({id, pc, ins, t, run});
  const unsigned next_pc = (pc + 1) & 0x1FF;
  if (!run) {
    cog.pc = next_pc;
    cog.ir = cog.ram[next_pc];
    cog.next = t + 4;
    return;
  }
  const uint32_t dv = cog.ram[d];
  const uint32_t sv = imm ? s : read_s(cog, s, t);

  if (op <= 3) {
    // Hub instruction: the next one is fetched now; the access waits for
    // this cog's window.
    cog.pc = next_pc;
    cog.ir = cog.ram[next_pc];
    cog.hub = {ins, dv, sv, t, pc};
    cog.state = CogState::HubWait;
    // The wait is 0 to 15 clocks. Cog 0 has window 4: from t = 0 the access is at 4, from t = 5 at
    // 20. finish_hub() then adds 8 clocks.
    cog.next = t + ((window(id) + 16 - t % 16) & 15);
    return;
  }
  if (op < 8) {
    fault(id, pc, "MUL/MULS/ENC/ONES do not exist on the P8X32A");
    cog.pc = next_pc;
    cog.ir = cog.ram[next_pc];
    cog.next = t + 4;
    return;
  }
  if (op == kWaitvid) {
    fault(id, pc, "WAITVID is not modelled; the cog waits forever");
    cog.state = CogState::Stalled;
    cog.next = kNoClock;
    return;
  }

  const Alu a = alu(op, dv, sv, cog.c, cog.z, pc);
  if (op == kWaitcnt) {
    // The unsigned 32-bit difference wraps for a target already passed. With CNT equal to the
    // clock and t = 100, a target of 200 waits 200 - 103 = 97 clocks and ends at 203; a target of
    // 102 waits 2^32 - 1.
    const uint64_t wait = static_cast<uint32_t>(dv - cnt_at(t + 3));
    if (wait >= hang_bound_) hangs_.push_back({t, id, pc, wait});
    const uint64_t end = t + 6 + wait;
    cog.pc = next_pc;
    cog.ir = cog.ram[next_pc];
    // The cog stays in the Running state with next set to the end, so the result and flags can be
    // stored now; a pin write still waits until that clock.
    if (wr) write_d(id, d, a.r, true, end - 1);
    if (wz) cog.z = a.z;
    if (wc) cog.c = a.c;
    cog.next = end;
    return;
  }
  if (op == kWaitpeq || op == kWaitpne) {
    cog.pc = next_pc;
    cog.ir = cog.ram[next_pc];
    // The state is set before the world moves on, so that an event exactly at t + 3 can end the
    // wait through check_waits().
    cog.state = CogState::PinWait;
    cog.next = kNoClock;
    // The value is compared without masking it, so a value bit outside the mask can never be
    // equal: WAITPEQ then waits on, while WAITPNE matches at once.
    cog.wait_mask = sv;
    cog.wait_value = dv;
    cog.wait_equal = op == kWaitpeq;
    cog.wait_from = t + 3;
    // The hub slot is free during a pin wait, so it keeps the operands from which
    // finish_pin_wait() computes the result.
    cog.hub = {ins, dv, sv, t, pc};
    advance_world(t + 3);
    // Covers levels that already matched before t + 3. The state is tested again because the wait
    // may have been finished during the advance, and must not finish twice.
    if (cog.state == CogState::PinWait && ((pins_ & sv) == dv) == cog.wait_equal) finish_pin_wait(id, t + 3);
    return;
  }

  unsigned target = next_pc;
  uint64_t duration = 4;
  bool refetch = false;  // a DJNZ/TJxx that does not jump fetches again, after its write
  if (op == kJmpret) {
    target = sv & 0x1FF;
  } else if (op == kDjnz || op == kTjnz || op == kTjz) {
    const bool jump = op == kDjnz ? a.r != 0 : op == kTjnz ? dv != 0 : dv == 0;
    if (jump) target = sv & 0x1FF;
    else {
      duration = 8;
      refetch = true;
    }
  }
  cog.ir = cog.ram[target];  // fetched before this instruction writes
  if (wr) {
    if (a.write) {
      write_d(id, d, a.r, true, t + 3);
    } else if (d >= kOuta) {
      fault(id, pc, "a limit or CMPSUB that did not write still writes the hardware of register " + hex(d));
      write_d(id, d, a.r, false, t + 3);
    }
  }
  if (wz) cog.z = a.z;
  if (wc) cog.c = a.c;
  cog.pc = target;
  // The second fetch sees the value just written, so a DJNZ whose D is the very next register
  // continues with the decremented long as its instruction.
  if (refetch) cog.ir = cog.ram[target];
  cog.next = t + duration;
}

void P1Chip::finish_pin_wait(int id, uint64_t match) {
  Cog& cog = cogs_[id];
  const HubOp& h = cog.hub;
  // A match at the earliest clock, t + 3, ends the instruction at t + 6. pc and ir were moved on
  // when the wait began, so just the result and the flags remain.
  const uint64_t end = match + 3;
  const Alu a = alu(h.instr >> 26, h.d, h.s, cog.c, cog.z, h.pc);
  cog.state = CogState::Running;
  cog.next = end;
  if ((h.instr >> 23) & 1) write_d(id, (h.instr >> 9) & 0x1FF, a.r, true, end - 1);
  if ((h.instr >> 25) & 1) cog.z = a.z;
  if ((h.instr >> 24) & 1) cog.c = a.c;
}

void P1Chip::finish_hub(int id) {
  Cog& cog = cogs_[id];
  const HubOp h = cog.hub;
  const uint64_t at = cog.next;  // the window
  const uint64_t end = at + 8;
  const unsigned op = h.instr >> 26;
  const bool wz = (h.instr >> 25) & 1, wc = (h.instr >> 24) & 1, wr = (h.instr >> 23) & 1;
  const unsigned d = (h.instr >> 9) & 0x1FF;
  // Set before the operation runs, because a COGINIT, COGSTOP or CLKSET that hits this cog
  // replaces both fields and must have the last word.
  cog.state = CogState::Running;
  cog.next = end;
  if (op <= 2) {
    const unsigned size = 1u << op;
    const uint32_t address = h.s & 0xFFFF;
    if (wc) {
      fault(id, h.pc, "C after RDxxxx/WRxxxx is undefined (the model gives 0)");
      cog.c = false;
    }
    if (wr) {
      const uint32_t v = hub_read(address, size, id, h.pc);
      write_d(id, d, v, true, end - 1);
      if (wz) cog.z = v == 0;
    } else {
      // A write above $7FFF is lost, as on the chip; only WZ reads the old value.
      const uint32_t old = wz ? hub_read(address, size, id, h.pc) : 0;
      hub_write(address, size, h.d);
      if (wz) {
        fault(id, h.pc, "Z after WRxxxx is not to be relied on");
        cog.z = old == 0;
      }
    }
    return;
  }
  uint32_t r = 0;
  bool c = false;
  switch (h.s & 7) {
    case 0:  // CLKSET
      r = h.d & 7;
      c = all_running();
      clkset(static_cast<uint8_t>(h.d), at, id);
      // Every cog has been stopped by then, so writing a result could change the registers or pins
      // of a cog that is off.
      if (reset_) return;
      break;
    case 1:  // COGID
      r = static_cast<uint32_t>(id);
      c = all_running();
      break;
    case 2: {  // COGINIT
      int started = 7;
      bool busy = false;
      coginit(id, h.d, at, &started, &busy);
      if (started == id) return;  // it restarted itself: nothing more happens
      r = static_cast<uint32_t>(started);
      c = busy;
      break;
    }
    case 3: {  // COGSTOP
      const int target = static_cast<int>(h.d & 7);
      // Taken before the stop; afterwards at least one cog would be off and C would always be
      // clear.
      c = all_running();
      r = h.d & 7;
      stop_cog(target, at);
      if (target == id) return;
      break;
    }
    case 4:  // LOCKNEW
      r = 7;
      c = true;
      for (unsigned i = 0; i < 8; ++i)
        if (!lock_taken_[i]) {
          lock_taken_[i] = true;
          r = i;
          c = false;
          break;
        }
      break;
    case 5: {  // LOCKRET
      r = h.d & 7;
      // C tells whether all locks were taken before this one is returned. Returning frees the
      // number for LOCKNEW but leaves the lock's set or clear state alone.
      c = std::all_of(std::begin(lock_taken_), std::end(lock_taken_), [](bool b) { return b; });
      lock_taken_[r] = false;
      break;
    }
    case 6:  // LOCKSET
      r = h.d & 7;
      // Returning the previous state makes this a test-and-set: the cog that reads C clear has
      // obtained the lock, and later callers see C set.
      c = locks_[r];
      locks_[r] = true;
      break;
    default:  // LOCKCLR
      r = h.d & 7;
      c = locks_[r];
      locks_[r] = false;
      break;
  }
  if (wr) write_d(id, d, r, true, end - 1);
  if (wz) cog.z = r == 0;
  if (wc) cog.c = c;
}

void P1Chip::stop_cog(int id, uint64_t at) {
  // Events up to this clock are handled first, while the cog still drives its pins, so the devices
  // see the old levels for as long as they lasted.
  advance_world(at);
  Cog& cog = cogs_[id];
  cog.state = CogState::Off;
  cog.next = kNoClock;
  cog.ctr[0] = cog.ctr[1] = Counter{};
  set_pins_of(id, 0, 0, world_);
}

void P1Chip::coginit(int id, uint32_t operand, uint64_t at, int* started, bool* all_busy) {
  *all_busy = all_running();
  // The operand packs PAR in bits 31..18, the long address in bits 17..4, "any free cog" in bit 3
  // and the cog number below. $70000061 means PAR $7000, address $0018, cog 1.
  int target = static_cast<int>(operand & 7);
  if (operand & 8) {
    target = -1;
    for (int i = 0; i < 8; ++i)
      if (cogs_[i].state == CogState::Off) {
        target = i;
        break;
      }
    if (target < 0) {
      *started = 7;
      return;
    }
  }
  *started = target;
  const uint32_t par = (operand >> 16) & 0xFFFC;
  const uint32_t address = (operand >> 2) & 0xFFFC;
  // Also sets next to kNoClock, so a cog left in the Spin state below is never scheduled.
  stop_cog(target, at);
  Cog& cog = cogs_[target];
  cog.par = par;
  if (address == kInterpreter) {
    // The ROM's Spin interpreter: the program starts here.
    unsigned others = 0, locks = 0;
    for (int i = 0; i < 8; ++i) {
      if (i != target && cogs_[i].state != CogState::Off) others |= 1u << i;
      if (locks_[i]) locks |= 1u << i;
    }
    // The hub is copied into the record, so what other cogs write afterwards does not alter it.
    program_starts_.push_back({at, target, par, hub_, others, locks, clk_});
    cog.state = CogState::Spin;
    return;
  }
  if (address >= kHubRam)
    fault(id, cogs_[id].hub.pc, "cog " + std::to_string(target) + " loaded from ROM " + hex(address) + ", which the model does not have");
  cog.state = CogState::Loading;
  cog.load_address = address;
  cog.load_index = 0;
  const uint64_t base = at + kLoadStart;
  const uint64_t want = (window(target) + 12) & 15;
  // Rounds up to the target's start phase. A COGINIT for cog 1 at clock 4 has base 8208 and phase
  // 2, so the cog starts at 8210 and its first long is read at 22.
  cog.start_at = base + ((want + 16 - base % 16) & 15);
  cog.next = cog.start_at - kFirstRead;
}

void P1Chip::load_step(int id) {
  Cog& cog = cogs_[id];
  // Reads one long per call, in clock order with the other cogs, so hub writes made during the
  // load show up in longs not yet read. The address wraps at 64 KB.
  cog.ram[cog.load_index] = hub_long((cog.load_address + 4 * cog.load_index) & 0xFFFF);
  if (++cog.load_index < kLoadedLongs) {
    cog.next += 16;
    return;
  }
  // Made Running right after the last read, but its next action stays at start_at, so no
  // instruction runs before that clock.
  begin_cog(id, cog.start_at);
}

}  // namespace sim
