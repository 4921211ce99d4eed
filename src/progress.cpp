// Progress line on a terminal: "\r", the text, and "erase to end of line";
// the final line ends with a line end.
#include "progress.h"

#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

const int64_t kRedrawNs = 100000000;  // at most ten updates a second
const size_t kLineCapacity = 512;
const size_t kDefaultWidth = 80;
const size_t kNameCapacity = 1000;

const FileUpload *shown_upload;
char name[kNameCapacity + 1];
bool shown;                          // the line belongs to this transfer's output
volatile sig_atomic_t on_screen;     // the line is on the screen now
int64_t drawn_ns;                    // when it was last drawn
size_t width;

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

size_t terminal_width() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

void draw(bool final) {
  char line[kLineCapacity];
  int64_t now = monotonic_ns();
  // One column is kept free: a full row would wrap on some terminals.
  format_progress(line, sizeof line, name, *shown_upload, now, width > 1 ? width - 1 : 1);
  fprintf(stderr, "\r%s\033[K%s", line, final ? "\n" : "");
  on_screen = !final;
  drawn_ns = now;
}

// Appends to a line that may already be full, truncating as snprintf does.
__attribute__((format(printf, 4, 5))) void append(char *line, size_t capacity, size_t *used,
                                                  const char *format, ...) {
  if (*used + 1 >= capacity) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + *used, capacity - *used, format, args);
  va_end(args);
  if (n > 0) *used += static_cast<size_t>(n);
  if (*used >= capacity) *used = capacity - 1;
}

}  // namespace

size_t format_progress(char *line, size_t capacity, const char *file, const FileUpload &upload, int64_t now_ns,
                       size_t max_width) {
  if (capacity == 0) return 0;
  bool finished = upload.ended_ns != 0;
  int64_t elapsed = (finished ? upload.ended_ns : now_ns) - upload.started_ns;
  if (elapsed < 0) elapsed = 0;
  const uint64_t done = upload.bytes;
  const uint64_t total = upload.size > 0 ? static_cast<uint64_t>(upload.size) : 0;
  uint64_t rate = elapsed > 0 ? done * UINT64_C(1000000000) / static_cast<uint64_t>(elapsed) : 0;

  char tail[256];
  size_t used = 0;
  if (total > 0)
    append(tail, sizeof tail, &used, ": %" PRIu64 "/%" PRIu64 " bytes %" PRIu64 "%%", done, total,
           done >= total ? 100 : done * 100 / total);
  else
    append(tail, sizeof tail, &used, ": %" PRIu64 " bytes", done);
  if (finished) {
    uint64_t tenths = static_cast<uint64_t>(elapsed) / 100000000;
    append(tail, sizeof tail, &used, " in %" PRIu64 ".%" PRIu64 " s", tenths / 10, tenths % 10);
  }
  append(tail, sizeof tail, &used, ", %" PRIu64 " B/s", rate);
  if (!finished) {
    if (rate > 0 && total >= done) {
      uint64_t left = (total - done + rate - 1) / rate;
      append(tail, sizeof tail, &used, ", %" PRIu64 ":%02" PRIu64 " left", left / 60, left % 60);
    } else {
      append(tail, sizeof tail, &used, ", --:-- left");
    }
  }
  append(tail, sizeof tail, &used, ", %" PRIu32 " resent", upload.resent);

  // The name gives way first, from the left, where the path is least telling.
  size_t name_length = strlen(file);
  size_t room = max_width > used ? max_width - used : 0;
  const char *shown_name = file;
  const char *lead = "";
  if (name_length > room) {
    lead = room >= 3 ? "..." : "";
    size_t keep = room >= 3 ? room - 3 : room;
    shown_name = file + name_length - keep;
  }
  int n = snprintf(line, capacity, "%s%s%s", lead, shown_name, tail);
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

void progress_start(const FileUpload *upload, const char *file, bool allowed) {
  shown_upload = upload;
  snprintf(name, sizeof name, "%s", file ? file : "");
  shown = allowed && isatty(STDERR_FILENO) == 1;
  on_screen = false;
  if (shown) {
    width = terminal_width();
    draw(false);
  }
}

void progress_update() {
  if (shown && (!on_screen || monotonic_ns() - drawn_ns >= kRedrawNs)) draw(false);
}

void progress_finish() {
  if (shown) draw(true);
  shown = false;
}

void progress_clear() {
  if (!on_screen) return;
  fprintf(stderr, "\r\033[K");
  on_screen = false;
}

bool progress_showing() { return shown; }

void progress_break_line() {
  if (on_screen) (void)!write(STDERR_FILENO, "\n", 1);
  on_screen = 0;
}
