// sim::P1Chip: a Propeller 1 run instruction by instruction, clock-exact.
//
// Hub RAM (32 KB) with the ROM area's version byte, eight cogs, the 32 pins
// and the system counter. The model keeps the timing the chip's own logic
// has, because receive loops live or die by it:
//
//  - an instruction takes 4 clocks; DJNZ/TJZ/TJNZ 8 when they fall through;
//    one whose condition is false 4 clocks and nothing else;
//  - a hub instruction begun at clock t takes 8 + ((H - t) mod 16) clocks,
//    H being the cog's own window (cog n+1's comes 2 clocks after cog n's);
//    the access itself happens in the window, in order with the other cogs;
//  - WAITCNT compares CNT for equality from its 4th clock on and ends 2
//    clocks after the match; a target already passed waits 2^32 clocks
//    (fast-forwarded, and reported in hangs());
//  - WAITPEQ/WAITPNE compare the pins on every clock from their 4th on;
//  - CNT, INA, PAR and PHSx as the S operand are sampled in the 3rd clock,
//    as the D operand they read the register's RAM shadow;
//  - OUTA/DIRA writes reach the pins at the end of the 4th clock;
//  - the next instruction is fetched in the 3rd clock, before the current
//    one writes: code changed by the instruction just before runs unchanged;
//  - COGINIT: the target is stopped at once (its pins released), loads 496
//    longs from hub at one per 16 clocks (the registers $1F0-$1FF become 0)
//    and starts at $000 with C = Z = 0, 8,204 to 8,219 clocks after the
//    window of the COGINIT;
//  - CLKSET: the CLK register and the clock frequency it gives with the
//    board's crystal; selecting a source that is off stops the clock.
//
// Time is counted in clocks from the start (clock 0); seconds(clock) turns
// a clock into seconds, following every change of frequency, so that the
// devices on the pins (serial host, EEPROM) can keep time in seconds.
// Waits are fast-forwarded to the next pin event, so an idle chip costs
// nothing.
//
// What the model does not have is recorded in faults() rather than faked:
// ROM contents other than its last long, counter modes other than "always",
// video, MUL/MULS/ENC/ONES, C after RDxxxx/WRxxxx, pin contention.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class P1Chip;

// "No event": a clock that never comes.
constexpr uint64_t kNoClock = ~uint64_t{0};

// Something outside the chip wired to its pins (a serial host, an EEPROM).
// The chip asks each device what it drives whenever anything may have
// changed, and resolves every pin: a pin driven by any cog takes the cogs'
// level; otherwise the devices' level; otherwise a device's pull-up;
// otherwise it reads low.
struct PinDevice {
  virtual ~PinDevice() = default;
  virtual uint32_t drive_mask() const = 0;          // pins it drives now
  virtual uint32_t levels() const = 0;              // their levels (bits outside drive_mask ignored)
  virtual uint32_t pull_ups() const { return 0; }   // pins it pulls high when nobody drives them
  // The next clock after `now` at which the device changes its drive by
  // itself (kNoClock: none). The chip calls at_event() at that clock.
  virtual uint64_t next_event(uint64_t now) = 0;
  virtual void at_event(uint64_t clock) = 0;
  // The resolved levels changed at `clock` (once per change, in order).
  virtual void on_pins(uint64_t clock, uint32_t pins) = 0;

  const P1Chip* chip = nullptr;  // set by P1Chip::attach, for its clock and seconds
};

class P1Chip {
 public:
  static constexpr uint32_t kHubRam = 0x8000;
  static constexpr uint32_t kInterpreter = 0xF004;  // the ROM's Spin interpreter
  static constexpr double kRcSlowHz = 20000.0;

  explicit P1Chip(double crystal_hz = 5e6, double rcfast_hz = 12e6);

  // ---- Start states -------------------------------------------------------
  // The CNT value at clock 0 (the real chip's counter is not reset, so a
  // program must not assume any). Call before starting cogs.
  void set_cnt(uint32_t value) { cnt0_ = value; }
  // The launcher image (is_launcher) after the ROM loaded and started it:
  // hub = image, the two $FFF9FFFF markers, the Spin stack left-overs (0,
  // $0018, PAR), then zeros; the clock set from its clkmode; cog 0 loaded
  // from $0018 with the PAR its bytecode names, starting at clock 0; all
  // other cogs off and all pins inputs. Throws std::invalid_argument for an
  // image that is not a launcher.
  void start_launcher(const std::vector<uint8_t>& image);
  // For tests: cog `id` as a COGINIT would have left it, with these longs
  // from register $000 (the rest zero) and this PAR. It starts at the first
  // clock from now that suits its hub window (clock 0 for cog 0 at start).
  void start_cog(int id, const std::vector<uint32_t>& longs, uint32_t par = 0);
  // For tests: the CLK register as if set safely (no settling wait needed).
  void set_clock_mode(uint8_t clk);
  // The reset line (RESn low, or CLKSET bit 7): every cog stops, every pin
  // becomes an input, CLK becomes 0 (RCFAST). Hub RAM keeps its contents;
  // CNT keeps counting. What runs next (the ROM) is up to the owner.
  void reset();

  // ---- Running ------------------------------------------------------------
  void run_until(uint64_t clock);  // stops early only when the clock stops
  uint64_t clock() const { return now_; }
  uint32_t cnt() const { return cnt_at(now_); }
  double hz() const { return hz_; }  // 0 while the clock is stopped
  bool clock_stopped() const { return hz_ == 0.0; }
  uint8_t clk_register() const { return clk_; }
  double crystal_hz() const { return crystal_hz_; }
  double seconds(uint64_t clock) const;  // since clock 0
  // The first clock at or after `seconds` (kNoClock when the clock stopped before).
  uint64_t clock_at(double seconds) const;
  uint64_t instructions() const { return instructions_; }  // executed, false conditions included

  // ---- Memory, cogs, pins -------------------------------------------------
  std::vector<uint8_t>& hub() { return hub_; }  // RAM $0000-$7FFF
  const std::vector<uint8_t>& hub() const { return hub_; }
  uint8_t read_byte(uint32_t address) const;  // any hub address, ROM included
  uint32_t hub_long(uint32_t address) const;
  bool cog_running(int cog) const;  // started (loading, running, waiting, or the interpreter)
  unsigned cog_pc(int cog) const;
  uint32_t cog_register(int cog, unsigned address) const;  // the RAM (shadow) value
  bool cog_c(int cog) const;
  bool cog_z(int cog) const;
  void attach(PinDevice& device);
  uint32_t pins() const { return pins_; }              // resolved levels
  uint32_t chip_directions() const;                    // OR of the cogs' DIRA
  uint32_t chip_outputs() const;                       // OR of the cogs' OUTA & DIRA
  // The hub locks' states (LOCKSET sets, LOCKCLR clears), for tests that
  // play another cog's part on them between run_until() steps.
  bool lock_state(int lock) const { return locks_[lock & 7]; }
  void set_lock(int lock, bool state) { locks_[lock & 7] = state; }

  // ---- What happened ------------------------------------------------------
  // A COGINIT of the ROM's Spin interpreter: the program "starts as the ROM
  // loader would". The interpreter is not run; the cog stays on.
  struct ProgramStart {
    uint64_t clock;
    int cog;                   // the cog that would run it
    uint32_t par;
    std::vector<uint8_t> hub;  // RAM at that moment
    unsigned other_cogs;       // the other cogs still on (bit n: cog n)
    unsigned locks;            // the hub locks set (bit n: lock n)
    uint8_t clk;               // the CLK register: the clock the program starts on
  };
  const std::vector<ProgramStart>& program_starts() const { return program_starts_; }
  // A WAITCNT whose target had passed (or lies more than hang_bound clocks ahead).
  struct Hang {
    uint64_t clock;
    int cog;
    unsigned pc;
    uint64_t wait;  // clocks it will wait
  };
  const std::vector<Hang>& hangs() const { return hangs_; }
  bool hung() const { return !hangs_.empty(); }
  void set_hang_bound(uint64_t clocks) { hang_bound_ = clocks; }
  // Something the model does not have, or a misuse the real chip punishes
  // (the first 1000 are kept; fault_count() counts them all).
  struct Fault {
    uint64_t clock;
    int cog;  // -1: the chip
    unsigned pc;
    std::string what;
  };
  const std::vector<Fault>& faults() const { return faults_; }
  uint64_t fault_count() const { return fault_count_; }
  bool reset_requested() const { return reset_; }  // CLKSET with bit 7
  uint64_t reset_clock() const { return reset_clock_; }  // when it came

  // One executed instruction, for traces and the timing tests.
  struct Step {
    int cog;
    unsigned pc;
    uint32_t instruction;
    uint64_t start;  // its first clock
    bool executed;   // condition true
  };
  void set_trace(std::function<void(const Step&)> trace) { trace_ = std::move(trace); }

  // ---- The ALU, for tests against the chip's own vectors ------------------
  struct Alu {
    uint32_t r;
    bool c;
    bool z;
    bool write;  // the ALU's write enable (MIN/MAX/MINS/MAXS/CMPSUB can cancel)
  };
  // Opcodes 8..63 (not the hub ops). pc is the instruction's own address.
  static Alu alu(unsigned op, uint32_t d, uint32_t s, bool c, bool z, unsigned pc = 0);

  // The clock frequency a CLK value gives (0: stopped).
  double frequency(uint8_t clk) const;

 private:
  enum class CogState { Off, Loading, Running, HubWait, PinWait, Spin, Stalled };
  struct Counter {
    uint32_t ctr = 0;
    uint32_t frq = 0;
    uint32_t phs = 0;     // value at `anchor`
    uint64_t anchor = 0;  // clock of the last change
    bool always() const { return ((ctr >> 26) & 0x1F) == 0x1F; }
    uint32_t at(uint64_t clock) const {
      return always() ? phs + static_cast<uint32_t>(frq * (clock - anchor)) : phs;
    }
  };
  // A hub instruction between its start and its window.
  struct HubOp {
    uint32_t instr;
    uint32_t d;  // D register value
    uint32_t s;  // S value
    uint64_t start;
    unsigned pc;
  };
  struct Cog {
    CogState state = CogState::Off;
    uint32_t ram[512] = {};
    unsigned pc = 0;
    uint32_t ir = 0;  // the instruction fetched by the one before
    bool c = false, z = false;
    uint64_t next = kNoClock;  // clock of its next action
    uint32_t par = 0;
    uint32_t outa = 0, dira = 0;  // the hardware registers behind the shadows
    Counter ctr[2];
    HubOp hub{};
    // WAITPxx
    uint32_t wait_mask = 0, wait_value = 0;
    bool wait_equal = false;
    uint64_t wait_from = 0;
    // Loading
    uint32_t load_address = 0;
    unsigned load_index = 0;
    uint64_t start_at = 0;
    // An OUTA/DIRA write on its way to the pins
    bool pending = false;
    uint64_t pending_at = 0;
    uint32_t pending_outa = 0, pending_dira = 0;
  };
  struct Segment {  // the clock frequency from `clock` on
    uint64_t clock;
    double seconds;
    double hz;
  };

  uint32_t cnt_at(uint64_t clock) const { return cnt0_ + static_cast<uint32_t>(clock); }
  unsigned window(int cog) const { return (4 + 2 * cog) & 15; }
  void step(int id);
  void execute(int id, uint64_t t);
  void finish_hub(int id);
  void finish_pin_wait(int id, uint64_t match);
  void load_step(int id);
  uint32_t read_s(Cog& cog, unsigned s, uint64_t t);
  void write_d(int id, unsigned d, uint32_t value, bool ram, uint64_t effect);
  void set_pins_of(int id, uint32_t outa, uint32_t dira, uint64_t at);
  void coginit(int id, uint32_t operand, uint64_t at, int* started, bool* all_busy);
  void stop_cog(int id, uint64_t at);
  void clkset(uint8_t value, uint64_t at, int id);
  void set_frequency(uint64_t at);
  void begin_cog(int id, uint64_t at);
  uint32_t hub_read(uint32_t address, unsigned size, int id, unsigned pc);
  void hub_write(uint32_t address, unsigned size, uint32_t value);
  bool all_running() const;
  void fault(int cog, unsigned pc, std::string what, uint64_t at = kNoClock);
  // The pins and the devices up to `clock`.
  void advance_world(uint64_t clock);
  uint64_t next_world_event() const;
  void resolve(uint64_t clock);
  void check_waits(uint64_t clock);
  void refresh_devices();

  double crystal_hz_;
  double rcfast_hz_;
  double hz_;
  uint8_t clk_ = 0;
  uint32_t cnt0_ = 0;
  uint64_t now_ = 0;
  uint64_t world_ = 0;  // pins and devices are resolved up to this clock
  bool world_started_ = false;
  uint64_t world_epoch_ = 0;  // counts the world's events, so a run of one cog knows when to look up
  double osc_on_at_ = -1e9, pll_on_at_ = -1e9;  // seconds when OSCENA/PLLENA came on
  std::vector<Segment> segments_;
  std::vector<uint8_t> hub_;
  Cog cogs_[8];
  bool locks_[8] = {};
  bool lock_taken_[8] = {};
  std::vector<PinDevice*> devices_;
  std::vector<uint64_t> device_next_;
  uint64_t device_min_ = kNoClock;  // the earliest of device_next_
  unsigned pending_cogs_ = 0;       // bit n: cog n has a pin write on its way
  uint32_t pins_ = 0;
  uint32_t last_contention_ = 0;
  std::vector<ProgramStart> program_starts_;
  std::vector<Hang> hangs_;
  uint64_t hang_bound_ = uint64_t{1} << 31;
  std::vector<Fault> faults_;
  uint64_t fault_count_ = 0;
  bool reset_ = false;
  uint64_t reset_clock_ = 0;
  uint64_t instructions_ = 0;
  std::function<void(const Step&)> trace_;
};

// True when the image has the template of a launcher: header, one object of
// one method, N >= 1 longs of cog code at $0018, then the bytecode
// 35 C7 08 39 PH PL 2C 32 (PAR = PH:PL, a multiple of 4).
bool is_launcher(const std::vector<uint8_t>& image);

}  // namespace sim
