/*
 * Tracks each upload in a caller-owned record, from preparation through begin and end to a summary
 * line. The text in why doubles as the failure flag: upload_fail fills it, and upload_end sets ok
 * only if it is empty. Begin must precede any failure report, since it clears why.
 */
#include "uploads.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so the product is 64-bit even where time_t is 32-bit.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void upload_prepare(FileUpload *upload, const char *name, int cpu) {
  memset(upload, 0, sizeof *upload);
  // Only the pointer is kept, so the string must outlive the record.
  upload->name = name;
  upload->cpu = cpu;
  upload->size = -1;
  upload->paged = true;
  upload->success = "loaded";
}

void upload_begin(FileUpload *upload) {
  upload->started = true;
  upload->ok = false;
  upload->why[0] = '\0';
  upload->size = -1;
  upload->bytes = 0;
  upload->pages = 0;
  upload->resent = 0;
  upload->started_ns = monotonic_ns();
  upload->ended_ns = 0;
}

void upload_fail(FileUpload *upload, const char *format, ...) {
  if (upload->why[0]) return;
  va_list args;
  va_start(args, format);
  vsnprintf(upload->why, sizeof upload->why, format, args);
  va_end(args);
  // An empty message would leave why empty, and upload_end would then count the failure as a
  // success.
  if (!upload->why[0]) snprintf(upload->why, sizeof upload->why, "unknown error");
  upload->ok = false;
}

void upload_end(FileUpload *upload) {
  upload->ended_ns = monotonic_ns();
  upload->ok = upload->why[0] == '\0';
}

double upload_seconds(const FileUpload *upload) {
  if (!upload->started) return 0.0;
  int64_t end = upload->ended_ns ? upload->ended_ns : monotonic_ns();
  return static_cast<double>(end - upload->started_ns) / 1e9;
}

void print_upload_summary(const FileUpload *uploads, int count) {
  for (int i = 0; i < count; ++i) {
    const FileUpload &u = uploads[i];
    // A record prepared but never begun has ok false and why empty, so it prints "failed, not
    // sent".
    if (u.ok)
      fprintf(stderr, "cpu %d: %s: ok, %llu bytes in %lu pages, %lu resent, %.2f s\n", u.cpu, u.name,
              static_cast<unsigned long long>(u.bytes), static_cast<unsigned long>(u.pages),
              static_cast<unsigned long>(u.resent), upload_seconds(&u));
    else
      fprintf(stderr, "cpu %d: %s: failed, %s\n", u.cpu, u.name, u.why[0] ? u.why : "not sent");
  }
}
