// The handler of the signals that end a run, and the state it reads.
//
// The main program changes the activity text while the handler may run at
// any moment, so the text lives in two buffers: the program fills the one
// the handler is not reading and then switches an index, which the handler
// reads in one access.
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Every signal that another process (or the kernel, for a file size or CPU
// limit) sends and whose default action ends the process. The ones a fault
// of the program itself raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS) keep their default. The real-time signals, which glibc
// numbers only at run time, are handled too.
const int kHandled[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1,   SIGUSR2,
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
const int kMaxCleanups = 8;
const size_t kActivitySize = 1101;

void (*cleanups[kMaxCleanups])();
volatile sig_atomic_t cleanup_count = 0;

char activity[2][kActivitySize];
volatile sig_atomic_t shown = -1;        // the buffer in use, -1 for none
volatile sig_atomic_t page_offset = -1;  // -1 for none
std::atomic<const char *> note{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free, "the handler reads the note");

// Appends text to line[*used], bounded by size.
void append(char *line, size_t size, size_t *used, const char *text) {
  while (*text && *used + 1 < size) line[(*used)++] = *text++;
}

void append_hex(char *line, size_t size, size_t *used, uint32_t value) {
  char digits[9];
  for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = "0123456789ABCDEF"[value & 0xF];
  digits[8] = '\0';
  append(line, size, used, digits);
}

// The first line, "Interrupted during ...", without its line end.
size_t interrupted_text(char *line, size_t size) {
  size_t used = 0;
  append(line, size, &used, "Interrupted");
  int which = shown;
  if (which == 0 || which == 1) {
    append(line, size, &used, " during ");
    append(line, size, &used, activity[which]);
    int offset = page_offset;
    if (offset >= 0) {
      append(line, size, &used, ", page at ");
      append_hex(line, size, &used, static_cast<uint32_t>(offset));
    }
  }
  if (size > 0) line[used] = '\0';
  return used;
}

void write_interrupted_line() {
  char line[kActivitySize + 256];  // the activity, the page and a note
  size_t used = interrupted_text(line, sizeof line - 1);
  line[used++] = '\n';
  const char *more = note.load();
  if (more != nullptr) {
    append(line, sizeof line, &used, more);
    if (used < sizeof line) line[used++] = '\n';
  }
  for (size_t done = 0; done < used;) {
    ssize_t n = write(STDERR_FILENO, line + done, used - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // nowhere to say it; the end by the signal still tells
  }
}

// The signals handled, as signals_install found them.
sigset_t installed;
void (*volatile diverted_to)(int) = nullptr;

void on_signal(int sig) {
  if (diverted_to != nullptr) {
    diverted_to(sig);
    return;
  }
  signals_end(sig);
}

}  // namespace

void signals_install() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  // While one of them is handled the others wait: the cleanup runs once.
  sigemptyset(&action.sa_mask);
  for (int sig : kHandled) sigaddset(&action.sa_mask, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&action.sa_mask, sig);
  diverted_to = nullptr;
  sigemptyset(&installed);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!sigismember(&action.sa_mask, sig)) continue;
    // A signal ignored from the start (nohup, a background job) stays so.
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    if (sigaction(sig, &action, nullptr) == 0) sigaddset(&installed, sig);
  }
}

void signals_divert(void (*handler)(int)) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  diverted_to = handler;
}

void signals_block(bool blocked) {
  sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &installed, nullptr);
}

void signals_end(int sig) {
  for (int i = cleanup_count - 1; i >= 0; --i) cleanups[i]();
  write_interrupted_line();

  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  raise(sig);  // pending until the mask below lets it through
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  _exit(128 + sig);  // not reached: the signal's default ends the process
}

size_t signals_interrupted_text(char *line, size_t size) { return interrupted_text(line, size); }

bool signals_add_cleanup(void (*step)()) {
  if (cleanup_count >= kMaxCleanups) return false;
  cleanups[cleanup_count] = step;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanup_count = cleanup_count + 1;
  return true;
}

void signals_set_note(const char *line) { note.store(line); }

void signals_set_activity(const char *what) {
  if (what == nullptr) {
    shown = -1;
    page_offset = -1;
    return;
  }
  int next = shown == 0 ? 1 : 0;
  strncpy(activity[next], what, kActivitySize - 1);
  activity[next][kActivitySize - 1] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  page_offset = -1;
  shown = next;
}

void announce(const char *what, const char *name) {
  char text[kActivitySize - 1];
  snprintf(text, sizeof text, "%s%s", what, name ? name : "");
  signals_set_activity(text);
}

void signals_set_page(uint32_t offset) {
  page_offset = static_cast<sig_atomic_t>(offset & 0x7FFFFFFF);
}
