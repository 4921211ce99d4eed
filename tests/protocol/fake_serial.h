// A scripted serial port that stands in for the serial module, so the
// protocol layers can be tested byte by byte without a terminal.
//
// Input is a queue of what the port will deliver: a byte 0..255, kTimeout
// for one read that waits out the read timeout and gets nothing, kBreak
// where a read must end early (a USB adapter's packet boundary), or
// kReadError for a read that fails.
// Input can also be held back until the program has written a number of
// bytes, which is how a chip answers only after it heard something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake {

constexpr int kTimeout = -1;
constexpr int kBreak = -2;
constexpr int kReadError = -3;  // one read that fails with EIO

struct Serial {
  std::deque<int> input;                  // what reads will deliver, in order
  std::vector<int> read_sizes;            // the size asked for by every read
  std::vector<uint8_t> output;            // every byte the program wrote
  std::vector<int> write_sizes;           // the size of every write call
  std::vector<std::string> dtr;           // "set" / "clr", in order
  std::vector<std::string> rts;           // "set" / "clr", in order
  int timeouts = 0;                       // reads that got nothing
  int flushes = 0;                        // ClearInput calls
  bool writes_fail = false;               // every write fails with EIO
  int failing_write = -1;                 // only this write call (from 0) fails
  bool clear_discards_input = true;       // ClearInput drops the input queue

  // The line, on a clock of its own (MonotonicUs) that only the port moves:
  // a write queues its bytes, which then leave one frame time apart; the
  // clock advances by a wait for input, a drain that waits, and a write
  // that has to wait for room in the transmit buffer.
  int64_t now_us = 0;
  int baud = 115200;
  int tx_buffer = 4096;                   // bytes a write may leave queued
  int64_t line_free_us = 0;               // when the queued bytes have left
  int64_t busy_since_us = 0;              // the line has been busy since then,
  int64_t busy_bytes = 0;                 // with this many bytes
  bool drain_waits = false;               // DrainOutput waits for the line (a USB adapter), or
                                          // returns at once (a pseudo-terminal)
  bool reports_queue = false;             // PendingOutput counts the queued bytes, or says 0
  int64_t read_timeout_us = 250000;      // a read with no input waits this long
  struct Sent {
    int64_t written_us;                   // the clock at the write call
    int64_t start_us, end_us;             // its bytes on the line
    int size;
  };
  std::vector<Sent> sent;                 // every write that succeeded, in order
  int drains = 0;                         // DrainOutput calls
  std::vector<int64_t> output_clears_us;  // the clock at every ClearOutput call
  int64_t cleared_bytes = 0;              // queued bytes that ClearOutput dropped
  std::vector<int64_t> queued_at_line_changes;  // bytes still queued at each SetComportLine

  struct Held {
    size_t after_written;                 // released once output reaches this size
    std::vector<int> bytes;
    int64_t at_us = -1;                   // or, if set, once the clock reaches this
    int after_writes = -1;                // or, if set, once this many writes succeeded
    bool at_wait_end = false;             // and only just as a wait for input times out
    bool once_on_line = false;            // after_writes: and once the last of them has left the line,
    int64_t late_us = 0;                  // and this much later
  };
  std::vector<Held> held;
};

// The one port of the fake; every port index reaches it.
Serial &serial();

// A fresh port: no input, no output, nothing held, no device path known.
// Its clock goes on, an hour later, as a monotonic clock does from one run
// to the next.
void reset();

// Queue input: bytes, with kTimeout for a read that gets nothing.
void deliver(const std::vector<int> &bytes);

// Queue input that arrives once the program has written `written` bytes.
void deliver_after(size_t written, const std::vector<int> &bytes);

// Queue input that arrives once `writes` writes have succeeded: the answer
// to one frame, whatever its size.
void deliver_after_writes(int writes, const std::vector<int> &bytes);

// Queue input that arrives, once `writes` writes have succeeded, just as a
// wait for input gives up: after the wait has found nothing, before the
// program looks at the clock again (a reply that is there by the deadline).
void deliver_as_wait_ends(int writes, const std::vector<int> &bytes);

// Queue input that arrives once `writes` writes have succeeded and the
// last of them has left the line (at the port's `baud`), and `late_us`
// more: a chip's answer to a frame it has had whole.
void deliver_after_write_ends(int writes, const std::vector<int> &bytes, int64_t late_us = 0);

// Queue input that arrives when the port's clock reaches `at_us`.
void deliver_at(int64_t at_us, const std::vector<int> &bytes);

// The line time of `bytes` bytes at the port's speed, in microseconds.
int64_t line_us(int64_t bytes);

}  // namespace fake
