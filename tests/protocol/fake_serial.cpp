// The serial module's operations over fake::Serial.
#include "fake_serial.h"

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "rs232.h"

namespace fake {

// The one port that the operations below share, built at the first call. reset() assigns over this
// object rather than replacing it, so a reference taken earlier still reaches the current state.
Serial &serial() {
  static Serial port;
  return port;
}

namespace {
// The device paths PathPort has numbered, from index 22 on.
std::vector<std::string> &path_ports() {
  static std::vector<std::string> paths;
  return paths;
}
}  // namespace

void reset() {
  // The clock is read before the state is overwritten, then carried on an hour past its old value,
  // so MonotonicUs() does not step back across a reset.
  int64_t later_us = serial().now_us + INT64_C(3600000000);
  serial() = Serial();
  serial().now_us = later_us;
  path_ports().clear();
}

void deliver(const std::vector<int> &bytes) {
  for (int b : bytes) serial().input.push_back(b);
}

void deliver_after(size_t written, const std::vector<int> &bytes) {
  // The entry's fields in order: bytes written, input, clock moment, write count, release at a
  // wait's end, release at a write's end on the line, and lateness. A clock moment or write count
  // of -1 is unused, which leaves the byte count to decide.
  serial().held.push_back({written, bytes});
}

void deliver_after_writes(int writes, const std::vector<int> &bytes) {
  serial().held.push_back({0, bytes, -1, writes});
}

void deliver_as_wait_ends(int writes, const std::vector<int> &bytes) {
  serial().held.push_back({0, bytes, -1, writes, true});
}

void deliver_after_write_ends(int writes, const std::vector<int> &bytes, int64_t late_us) {
  serial().held.push_back({0, bytes, -1, writes, false, true, late_us});
}

void deliver_at(int64_t at_us, const std::vector<int> &bytes) {
  serial().held.push_back({0, bytes, at_us});
}

// Ten bit-times a byte (start, eight data, stop), rounded down to whole microseconds: 10 bytes at
// 115200 take 868.
int64_t line_us(int64_t bytes) { return bytes * 10 * 1000000 / serial().baud; }

}  // namespace fake

namespace {

// When held input is due by the clock: its moment, or the end on the line
// of the write it waits for once that write is made; -1 when neither.
int64_t due_at(const fake::Serial::Held &h) {
  const fake::Serial &s = fake::serial();
  if (h.at_us >= 0) return h.at_us;
  // The write count starts at 1, so 2 looks at sent[1]. Failed writes never enter sent and do not
  // count.
  if (h.once_on_line && h.after_writes > 0 && static_cast<int>(s.sent.size()) >= h.after_writes)
    return s.sent[static_cast<size_t>(h.after_writes) - 1].end_us + h.late_us;
  return -1;
}

// Moves held input whose moment has come into the input queue; input held
// for the end of a wait only when `wait_ended`.
void release_held(bool wait_ended = false) {
  fake::Serial &s = fake::serial();
  for (auto it = s.held.begin(); it != s.held.end();) {
    // A clock condition goes first, then the write count, then the byte count. Entries due
    // together are queued in the order they were held, not by their due times.
    bool due = it->at_us >= 0 || it->once_on_line
                   ? due_at(*it) >= 0 && s.now_us >= due_at(*it)
               : it->after_writes >= 0 ? static_cast<int>(s.sent.size()) >= it->after_writes
                                       : s.output.size() >= it->after_written;
    if (it->at_wait_end && !wait_ended) due = false;
    if (due) {
      for (int b : it->bytes) s.input.push_back(b);
      it = s.held.erase(it);
    } else {
      ++it;
    }
  }
}

int write_bytes(const unsigned char *buf, int size) {
  fake::Serial &s = fake::serial();
  // Recorded before the failure check, so failing_write is an index from 0 over attempted writes,
  // failed ones included.
  s.write_sizes.push_back(size);
  if (s.writes_fail || static_cast<int>(s.write_sizes.size()) - 1 == s.failing_write) {
    errno = EIO;
    return -1;
  }
  int64_t start_us = std::max(s.line_free_us, s.now_us);
  if (s.line_free_us <= s.now_us) {  // an idle line starts afresh
    s.busy_since_us = s.now_us;
    s.busy_bytes = 0;
  }
  s.busy_bytes += size;
  // Worked out from the start of the busy stretch rather than added up write by write, so rounding
  // does not build up: ten single bytes at 115200 end at 868 us, not at ten times 86.
  s.line_free_us = s.busy_since_us + fake::line_us(s.busy_bytes);
  s.sent.push_back({s.now_us, start_us, s.line_free_us, size});
  // The write blocks until what is left fits the buffer. With a tx_buffer of 4, ten bytes on an
  // idle line at 115200 move the clock by 868 - 347 = 521 us.
  s.now_us = std::max(s.now_us, s.line_free_us - fake::line_us(s.tx_buffer));  // room in the buffer
  s.output.insert(s.output.end(), buf, buf + size);
  // Last, because held input may wait for this very write: sent, output and the clock must already
  // include it.
  release_held();
  return size;
}

int64_t queued_bytes() {
  fake::Serial &s = fake::serial();
  if (s.line_free_us <= s.now_us) return 0;
  // The reverse of line_us, rounded down, so a byte partly sent is not counted: 500 us left at
  // 115200 is 5 bytes.
  return (s.line_free_us - s.now_us) * s.baud / 10000000;
}

// When the next input held for a moment of the clock is due (-1: none).
int64_t next_timed_input() {
  int64_t next = -1;
  for (const fake::Serial::Held &h : fake::serial().held) {
    const int64_t at = due_at(h);
    if (at >= 0 && (next < 0 || at < next)) next = at;
  }
  return next;
}

// A read with nothing to take waits for input due within its timeout.
void wait_for_timed_input() {
  fake::Serial &s = fake::serial();
  release_held();
  if (!s.input.empty()) return;
  int64_t next = next_timed_input();
  // Input due exactly at the timeout still counts as arriving. If none comes, the clock moves by
  // the whole timeout.
  bool comes = next >= 0 && next <= s.now_us + s.read_timeout_us;
  s.now_us = comes ? std::max(next, s.now_us) : s.now_us + s.read_timeout_us;
  release_held();
}

}  // namespace

int OpenComport(int, int, int, int) { return 0; }
void CloseComport(int) {}
void CloseAllComports() {}
void RestoreComportsNow() {}

int PollComport(int, unsigned char *buf, int size) {
  fake::Serial &s = fake::serial();
  s.read_sizes.push_back(size);
  wait_for_timed_input();
  while (!s.input.empty() && s.input.front() == fake::kBreak) s.input.pop_front();
  if (!s.input.empty() && s.input.front() == fake::kReadError) {
    s.input.pop_front();
    errno = EIO;
    return -1;
  }
  // An empty queue and a scripted timeout both read as 0. The scripted one costs no time, since a
  // queue that is not empty ends wait_for_timed_input early.
  if (s.input.empty() || s.input.front() == fake::kTimeout) {
    if (!s.input.empty()) s.input.pop_front();
    ++s.timeouts;
    return 0;
  }
  int got = 0;
  // A negative entry ends the read and stays for the next call: with 1, 2, a timeout mark and 3
  // queued, a read of 8 returns 2 bytes.
  while (got < size && !s.input.empty() && s.input.front() >= 0) {
    buf[got++] = static_cast<unsigned char>(s.input.front());
    s.input.pop_front();
  }
  return got;
}

int SendByte(int, unsigned char byte) { return write_bytes(&byte, 1) == 1 ? 1 : 0; }

int ReceiveByte(int port) {
  unsigned char byte;
  int got = PollComport(port, &byte, 1);
  if (got < 0) return -2;
  return got == 1 ? byte : -1;
}

int ByteReady(int) {
  fake::Serial &s = fake::serial();
  release_held();
  while (!s.input.empty() && s.input.front() == fake::kBreak) s.input.pop_front();
  // A timeout or read error at the front means not ready, and is left for PollComport to take.
  return !s.input.empty() && s.input.front() >= 0;
}

void ClearInput(int) {
  fake::Serial &s = fake::serial();
  ++s.flushes;
  if (s.clear_discards_input) s.input.clear();
}

int SendBuf(int, const unsigned char *buf, int size) { return write_bytes(buf, size); }

int SendAll(int, const unsigned char *buf, int size, int) { return write_bytes(buf, size); }

int SetDTR(int) {
  fake::serial().dtr.push_back("set");
  return 1;
}

int ClrDTR(int) {
  fake::serial().dtr.push_back("clr");
  return 1;
}

int SetRTS(int) {
  fake::serial().rts.push_back("set");
  return 1;
}

int ClrRTS(int) {
  fake::serial().rts.push_back("clr");
  return 1;
}

int IsCTSEnabled(int) { return 1; }
int LowLatency(int) { return 1; }
int ComportCount() { return 22; }

using fake::path_ports;

int PathPort(const char *path) {
  std::vector<std::string> &paths = path_ports();
  // The same path gets the same index until reset(). The base of 22 must match ComportCount() and
  // the size of the names table in ShortportName.
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] == path) return 22 + static_cast<int>(i);
  paths.push_back(path);
  return 22 + static_cast<int>(paths.size()) - 1;
}

int PathPortCount() { return 4; }
void ComportReportsTo(FILE *) {}

const char *ComportName(int port) { return ShortportName(port); }

const char *ShortportName(int port) {
  // The pointer belongs to the stored string and holds only until PathPort adds a path or reset()
  // clears the list.
  if (port >= 22 && port - 22 < static_cast<int>(path_ports().size())) return path_ports()[port - 22].c_str();
  static const char *const names[] = {
      "/dev/ttyS0",  "/dev/ttyS1",  "/dev/ttyS2",   "/dev/ttyS3",   "/dev/ttyS4",   "/dev/ttyS5",
      "/dev/ttyS6",  "/dev/ttyS7",  "/dev/ttyS8",   "/dev/ttyS9",   "/dev/ttyS10",  "/dev/ttyS11",
      "/dev/ttyS12", "/dev/ttyS13", "/dev/ttyS14",  "/dev/ttyS15",  "/dev/ttyUSB0", "/dev/ttyUSB1",
      "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5"};
  return port >= 0 && port < 22 ? names[port] : nullptr;
}

void cprintf(int port, const char *text) {
  // Each character is a write of its own, and so counts separately towards after_writes and
  // failing_write.
  for (; *text; ++text) SendByte(port, static_cast<unsigned char>(*text));
}

int64_t MonotonicUs() { return fake::serial().now_us; }

int DrainOutput(int) {
  fake::Serial &s = fake::serial();
  ++s.drains;
  if (s.drain_waits) s.now_us = std::max(s.now_us, s.line_free_us);
  release_held();
  return 0;
}

int PendingOutput(int) { return fake::serial().reports_queue ? static_cast<int>(queued_bytes()) : 0; }

void ClearOutput(int) {
  fake::Serial &s = fake::serial();
  s.output_clears_us.push_back(s.now_us);
  int64_t dropped = queued_bytes();
  s.cleared_bytes += dropped;
  // Only the timing is cut back: output and sent keep the dropped bytes. If 100 bytes at 115200
  // are cleared after 4340 us, 49 are dropped and the line is free at 4427 us, once the byte under
  // way has ended.
  s.busy_bytes -= dropped;
  s.line_free_us = s.busy_since_us + fake::line_us(s.busy_bytes);
}

int WaitByteReady(int port, int timeout_us) {
  if (ByteReady(port)) return 1;
  fake::Serial &s = fake::serial();
  int64_t until = s.now_us + std::max(timeout_us, 0);
  int64_t next = next_timed_input();
  // The clock stops at the first timed input rather than running to the timeout; max keeps overdue
  // input from turning it back.
  if (next >= 0 && next < until) until = std::max(next, s.now_us);
  s.now_us = until;
  if (ByteReady(port)) return 1;
  // Input held for a wait's end enters only after the last check, so this call still returns 0 and
  // the next one finds the bytes.
  release_held(true);
  return 0;
}

// The speeds of the real port table.
// The fast loader's line change; the scripted port has no line rate, but
// keeps what was still queued, which would go out at the new one.
int SetComportLine(int, int, int) {
  fake::serial().queued_at_line_changes.push_back(queued_bytes());
  return 0;
}

int IsComportSpeed(int baudrate) {
  static const int speeds[] = {50,    75,    110,   134,    150,    200,    300,    600,
                               1200,  1800,  2400,  4800,   9600,   19200,  38400,  57600,
                               115200, 230400, 460800, 500000, 576000, 921600, 1000000};
  for (int speed : speeds)
    if (speed == baudrate) return 1;
  return 0;
}
