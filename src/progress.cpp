// Progress line on a terminal: "\r", the text, and "erase to end of line";
// the final line ends with a line end. A terminal that takes no escape
// sequences (TERM=dumb) or tells no width gets only the final line.
#include "progress.h"

#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "events.h"

namespace {

const int64_t kRedrawNs = 100000000;  // at most ten updates a second
const size_t kLineCapacity = 512;
const size_t kDefaultWidth = 80;
const size_t kNameCapacity = 1000;

const FileUpload *shown_upload;
char name[kNameCapacity + 1];
bool shown;                          // the line belongs to this transfer's output
bool plain;                          // shown only as the final line, without controls
volatile sig_atomic_t on_screen;     // the line is on the screen now
int64_t drawn_ns;                    // when it was last drawn
const char *phase = "image";         // the transfer's phase in the progress events

// What the transfer is, for the events: a follow-on file goes to its cpu
// (1 to 255), the first stage's transfers have cpu 0; fast.cpp shows its
// EEPROM programming under the name "EEPROM".
const char *phase_of(const FileUpload *upload, const char *file) {
  if (upload->cpu != 0) return "pages";
  return file && strcmp(file, "EEPROM") == 0 ? "eeprom" : "image";
}

void send_event() {
  const int64_t size = shown_upload->size;
  events_progress(phase, shown_upload->bytes, size > 0 ? static_cast<uint64_t>(size) : 0);
}

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void draw(bool final) {
  char line[kLineCapacity];
  int64_t now = monotonic_ns();
  size_t width = terminal_width();
  if (width == 0) width = kDefaultWidth;
  // One column is kept free: a full row would wrap on some terminals.
  format_progress(line, sizeof line, name, *shown_upload, now, width > 1 ? width - 1 : 1);
  if (plain)
    fprintf(stderr, "%s\n", line);
  else
    fprintf(stderr, "\r%s\033[K%s", line, final ? "\n" : "");
  on_screen = !final && !plain;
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

size_t terminal_width() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

bool dumb_terminal() {
  const char *term = getenv("TERM");
  return term && strcmp(term, "dumb") == 0;
}

size_t format_progress(char *line, size_t capacity, const char *file, const FileUpload &upload, int64_t now_ns,
                       size_t max_width) {
  if (capacity == 0) return 0;
  bool finished = upload.ended_ns != 0;
  int64_t elapsed = (finished ? upload.ended_ns : now_ns) - upload.started_ns;
  if (elapsed < 0) elapsed = 0;
  const uint64_t done = upload.bytes;
  const uint64_t total = upload.size > 0 ? static_cast<uint64_t>(upload.size) : 0;
  uint64_t rate = elapsed > 0 ? done * UINT64_C(1000000000) / static_cast<uint64_t>(elapsed) : 0;

  // The pieces after the name, in their order on the line.
  char counts[128], speed[64], left[64], resent[64];
  size_t used = 0;
  counts[0] = speed[0] = left[0] = resent[0] = '\0';
  if (total > 0)
    append(counts, sizeof counts, &used, ": %" PRIu64 "/%" PRIu64 " bytes %" PRIu64 "%%", done, total,
           done >= total ? 100 : done * 100 / total);
  else
    append(counts, sizeof counts, &used, ": %" PRIu64 " bytes", done);
  if (finished) {
    uint64_t tenths = static_cast<uint64_t>(elapsed) / 100000000;
    if (upload.ok && upload.success) append(counts, sizeof counts, &used, " %s", upload.success);
    append(counts, sizeof counts, &used, " in %" PRIu64 ".%" PRIu64 " s", tenths / 10, tenths % 10);
  }
  used = 0;
  if (!upload.stage) append(speed, sizeof speed, &used, ", %" PRIu64 " B/s", rate);
  used = 0;
  if (!finished && upload.stage) {
    append(left, sizeof left, &used, ", %s", upload.stage);
  } else if (!finished && rate > 0 && total >= done) {
    uint64_t seconds = (total - done + rate - 1) / rate;
    append(left, sizeof left, &used, ", %" PRIu64 ":%02" PRIu64 " left", seconds / 60, seconds % 60);
  } else if (!finished) {
    append(left, sizeof left, &used, ", --:-- left");
  }
  used = 0;
  if (upload.paged) append(resent, sizeof resent, &used, ", %" PRIu32 " resent", upload.resent);

  // Too wide for the terminal: the rate goes first, then the resend count,
  // then the name gives way from the left, where the path is least telling,
  // then the time left; what is still too wide is cut.
  size_t name_length = strlen(file);
  char *optional[] = {speed, resent, left};
  auto tail_length = [&] { return strlen(counts) + strlen(speed) + strlen(left) + strlen(resent); };
  for (int drop = 0; drop < 2 && name_length + tail_length() > max_width; ++drop) optional[drop][0] = '\0';
  if (tail_length() > max_width) optional[2][0] = '\0';
  size_t tail = tail_length();
  size_t room = max_width > tail ? max_width - tail : 0;
  const char *shown_name = file;
  const char *lead = "";
  if (name_length > room) {
    lead = room >= 3 ? "..." : "";
    size_t keep = room >= 3 ? room - 3 : room;
    shown_name = file + name_length - keep;
  }
  size_t limit = max_width < capacity ? max_width + 1 : capacity;
  int n = snprintf(line, limit, "%s%s%s%s%s%s", lead, shown_name, counts, speed, left, resent);
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1;
}

void progress_start(const FileUpload *upload, const char *file, bool allowed) {
  shown_upload = upload;
  phase = phase_of(upload, file);
  send_event();
  snprintf(name, sizeof name, "%s", file ? file : "");
  shown = allowed && isatty(STDERR_FILENO) == 1;
  plain = dumb_terminal() || terminal_width() == 0;
  on_screen = false;
  if (shown && !plain) draw(false);
}

void progress_start_eeprom(FileUpload *upload, uint64_t bytes, const char *success, bool allowed) {
  upload_prepare(upload, "EEPROM", 0);
  upload_begin(upload);
  upload->size = static_cast<int64_t>(bytes);
  upload->paged = false;
  upload->success = success;
  progress_start(upload, "EEPROM", allowed);
}

void progress_update() {
  send_event();
  if (shown && !plain && (!on_screen || monotonic_ns() - drawn_ns >= kRedrawNs)) draw(false);
}

void progress_redraw() {
  if (shown && !plain) draw(false);
}

void progress_finish() {
  if (shown_upload) send_event();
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
