// A scripted serial port that stands in for the serial module, so the
// protocol layers can be tested byte by byte without a terminal.
//
// Input is a queue of what the port will deliver: a byte 0..255, kTimeout
// for one read that waits out the read timeout and gets nothing, or kBreak
// where a read must end early (a USB adapter's packet boundary).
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

  struct Held {
    size_t after_written;                 // released once output reaches this size
    std::vector<int> bytes;
  };
  std::vector<Held> held;
};

// The one port of the fake; every port index reaches it.
Serial &serial();

// A fresh port: no input, no output, nothing held.
void reset();

// Queue input: bytes, with kTimeout for a read that gets nothing.
void deliver(const std::vector<int> &bytes);

// Queue input that arrives once the program has written `written` bytes.
void deliver_after(size_t written, const std::vector<int> &bytes);

}  // namespace fake
