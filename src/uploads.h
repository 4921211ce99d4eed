// The follow-on files of a run, one record each: where the file goes and how
// its upload went. The page upload fills in the counters as the pages are
// confirmed, so anything that shows progress can read them while the file
// is still under way.
#ifndef KESTRIN_UPLOADS_H
#define KESTRIN_UPLOADS_H

#include <cstdint>

struct FileUpload {
  const char *name;    // as given on the command line
  int cpu;             // the cpu its pages are addressed to
  bool started;        // the upload began (false: the file was never tried)
  bool ok;             // every page confirmed and the end-of-file frame sent
  char why[160];       // the first reason it failed, empty while none
  int64_t size;        // bytes in the file, -1 until known
  uint64_t bytes;      // file bytes in confirmed pages
  uint32_t pages;      // pages confirmed
  uint32_t resent;     // page frames sent again after a failed send
  bool paged;          // sent in pages, which can be resent (not so the first-stage image)
  int64_t started_ns;  // CLOCK_MONOTONIC at the start of the upload
  int64_t ended_ns;    // and at its end; 0 while under way
  // For the progress line: what the chip does once it has the bytes, until
  // the upload ends ("programming the EEPROM"), nullptr for nothing; and
  // what a success is called ("loaded", the default).
  const char *stage;
  const char *success;
};

// A record for a file that has not been tried yet, whose success is "loaded".
void upload_prepare(FileUpload *upload, const char *name, int cpu);
// Starts the clock and clears the counters.
void upload_begin(FileUpload *upload);
// Records why the upload failed; the first reason given is kept.
void upload_fail(FileUpload *upload, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stops the clock; the upload succeeded unless a reason was recorded.
void upload_end(FileUpload *upload);
// Seconds from the start of the upload to its end (or to now).
double upload_seconds(const FileUpload *upload);
// One line per file on the standard error stream:
//   "cpu N: FILE: ok, B bytes in P pages, R resent, T s"
//   "cpu N: FILE: failed, <why>"
void print_upload_summary(const FileUpload *uploads, int count);

#endif
