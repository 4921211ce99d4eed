/*
 * Shared support for the fuzz targets: it silences the program's output while keeping a stream for
 * failed checks, hands out paths in one scratch directory, and turns fuzz bytes into events for
 * the scripted port. The directory is made on the first request and removed at exit, but a failed
 * check ends in abort(), which skips that cleanup.
 */
#include "support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "fake_serial.h"
#include "image.h"
#include "rom.h"
#include "sim/image.h"
#include "start_settings.h"

namespace fuzz {

namespace {

FILE *original_stderr = stderr;

std::string &scratch_dir() {
  static std::string dir;
  return dir;
}

void remove_scratch() {
  const std::string &dir = scratch_dir();
  if (dir.empty()) return;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d))
      if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

void quiet_program_output() {
  // Call this once: after the streams are replaced, a second call would save the null stream as
  // the original.
  original_stderr = stderr;
  if (getenv("KESTRIN_FUZZ_VERBOSE")) return;
  FILE *null = fopen("/dev/null", "w");
  if (!null) return;
  // glibc's standard streams are plain variables, there to be set.
  stdout = null;
  stderr = null;
}

FILE *report_stream() { return original_stderr; }

// Without the leading :: this would call itself.
void restore_start_settings() { ::restore_start_settings(); }


std::string scratch_path(const char *name) {
  std::string &dir = scratch_dir();
  if (dir.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrin-fuzz-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!mkdtemp(text.data())) fail("a scratch directory", __FILE__, __LINE__);
    dir = text.data();
    atexit(remove_scratch);
  }
  return dir + "/" + name;
}

void write_scratch(const std::string &path, const std::vector<uint8_t> &bytes) {
  static std::map<std::string, std::vector<uint8_t>> written;
  auto it = written.find(path);
  // Unchanged content costs no file write. This holds only while nothing else alters or removes
  // the scratch files.
  if (it != written.end() && it->second == bytes) return;
  sim::write_file(path, bytes);
  written[path] = bytes;
}

std::vector<int> reply_script(const uint8_t *data, size_t size) {
  std::vector<int> script;
  for (size_t i = 0; i < size; ++i) {
    // FD 01 gives kTimeout, and FD 00 or FD 04 the plain byte 0xFD. A final 0xFD stands for
    // itself, so the ++i below stays inside the data.
    if (data[i] != 0xFD || i + 1 == size) {
      script.push_back(data[i]);
      continue;
    }
    static const int events[] = {0xFD, fake::kTimeout, fake::kBreak, fake::kReadError};
    script.push_back(events[data[++i] % 4]);
  }
  return script;
}

std::vector<int> single_reads(const std::vector<int> &script) {
  std::vector<int> reads;
  for (int event : script)
    if (event != fake::kBreak) reads.push_back(event);
  return reads;
}

void fail(const char *what, const char *file, int line) {
  fprintf(original_stderr, "%s:%d: check failed: %s\n", file, line, what);
  fflush(original_stderr);
  abort();
}

std::vector<uint8_t> encode_load_stream(const std::vector<uint8_t> &image) {
  // The image must fit in the global buffer; the copy checks no size.
  std::copy(image.begin(), image.end(), buffer);
  int length = EncodeBinary(static_cast<uint32_t>(image.size()));
  if (length <= 0) fail("the image encodes", __FILE__, __LINE__);
  return std::vector<uint8_t>(encodedBuffer, encodedBuffer + length);
}

}  // namespace fuzz
