// What the fuzz targets share: the program's settings put back before each
// input, its messages kept off the terminal, scratch files, a reply script
// for the scripted port, and the check that stops the run with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// The program writes its messages to stdout and stderr; a fuzzer runs it
// millions of times. They go to /dev/null unless KESTRIN_FUZZ_VERBOSE is
// set (for reproducing one input). The sanitizers and libFuzzer write to
// the real descriptor 2 and are not affected.
void quiet_program_output();

// The standard error stream as it was before quiet_program_output().
FILE *report_stream();

// Every setting, and the state that the load keeps between files, as a
// fresh run starts with them.
void restore_start_settings();

// A path in a scratch directory of this process, removed at exit.
std::string scratch_path(const char *name);

// Writes a scratch file, unless it already holds these bytes.
void write_scratch(const std::string &path, const std::vector<uint8_t> &bytes);

// Input for the scripted port from fuzz bytes: each byte arrives as it is,
// except 0xFD, which takes the next byte as an event: 0 a data byte 0xFD,
// 1 a read that waits out its timeout, 2 the end of an adapter packet, 3 a
// read that fails.
std::vector<int> reply_script(const uint8_t *data, size_t size);

// The events of a script as single-byte reads meet them: packet ends are
// invisible to them.
std::vector<int> single_reads(const std::vector<int> &script);

// Reads fuzz bytes one by one; 0 once they are used up.
struct Bytes {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  size_t left() const { return size - at; }
};

[[noreturn]] void fail(const char *what, const char *file, int line);

// The load stream of an image, encoded as the run encodes it before any port
// is opened (which also makes the poll sequence); the image stays in the
// program's buffer.
std::vector<uint8_t> encode_load_stream(const std::vector<uint8_t> &image);

}  // namespace fuzz

// A property of the program that the input broke: libFuzzer keeps the input.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::fail(#condition, __FILE__, __LINE__))
