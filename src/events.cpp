// The run's failure and its events (events.h).
//
// A signal that ends the run writes the result line from its cleanup step,
// so the device's JSON text is made ahead, when the device is set, and the
// step itself only copies, escapes into a buffer and writes.
#include "events.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <time.h>
#include <unistd.h>

#include "json.h"
#include "signals.h"

namespace {

// By ErrorClass.
const char *const kClassNames[] = {"usage",    "file",           "port",          "permission", "busy",
                                   "not-found", "version",       "checksum",      "eeprom-program",
                                   "eeprom-verify", "pages",     "interrupted",   "io"};
static_assert(sizeof kClassNames / sizeof kClassNames[0] == static_cast<size_t>(ErrorClass::io) + 1,
              "a name for every class");

const int64_t kProgressGapNs = 100000000;  // at most ten progress events a second

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the failure

bool failed = false;
ErrorClass failure_class = ErrorClass::io;
std::string failure_text;

// The message as a reader wants it: one line, without the line breaks
// around it and the "Error: " (or "Warning: ") in front.
std::string bare_text(const char *message, const char *prefix) {
  std::string text = message;
  size_t start = text.find_first_not_of('\n');
  text.erase(0, start == std::string::npos ? text.size() : start);
  if (text.compare(0, strlen(prefix), prefix) == 0) text.erase(0, strlen(prefix));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string formatted(const char *format, va_list args) {
  char line[2048];
  vsnprintf(line, sizeof line, format, args);
  return line;
}

// Prints the message on the standard error stream, as vfprintf would, and
// gives its text.
std::string printed(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  vfprintf(stderr, format, args);
  std::string message = formatted(format, copy);
  va_end(copy);
  return message;
}

void keep_failure(ErrorClass c, const std::string &text) {
  if (failed) return;
  failed = true;
  failure_class = c;
  failure_text = text;
}

// ---- the events

int events_fd = -1;
volatile sig_atomic_t result_written = 0;
bool write_failed = false;
int write_errno = 0;
int64_t begun_ns = 0;
std::string device;
char device_json[4200] = "";  // json_string of the device, for the signal's result
std::string path_taken;
int path_rate = 0;

void write_event(const JsonObject &event) {
  if (events_fd < 0 || write_failed) return;
  if (write_json_line(events_fd, event) == 0) return;
  write_failed = true;
  write_errno = errno;
}

JsonObject event_of(const char *kind) {
  JsonObject event;
  event.text("event", kind);
  if (!device.empty()) event.text("device", device);
  return event;
}

// Progress events: at most ten in any second. Between a phase's first and
// last, one each 100 ms at most; the first and the last go out whenever
// that allows, the last held back until it does.
const int kProgressPerSecond = 10;
int64_t progress_sent[kProgressPerSecond];  // when the latest ten went out, oldest first; 0: none
int64_t progress_ns = 0;                    // the latest
std::string progress_phase;                 // of the latest
std::string progress_text;                  // the latest, as sent
bool progress_held = false;
JsonObject held_progress;

bool progress_allowed(int64_t now) { return progress_sent[0] == 0 || now - progress_sent[0] >= 1000000000; }

void send_progress(const JsonObject &event, int64_t now) {
  progress_text = event.str();
  write_event(event);
  for (int i = 0; i + 1 < kProgressPerSecond; ++i) progress_sent[i] = progress_sent[i + 1];
  progress_sent[kProgressPerSecond - 1] = now;
  progress_ns = now;
}

// The held progress event once its time has come.
void send_held_progress(int64_t now) {
  if (!progress_held || !progress_allowed(now)) return;
  send_progress(held_progress, now);
  progress_held = false;
}

double seconds_since_begin() { return static_cast<double>(monotonic_ns() - begun_ns) / 1e9; }

// Appends text to line[*used], bounded by size: for the signal's result.
void append(char *line, size_t size, size_t *used, const char *text) {
  while (*text && *used + 1 < size) line[(*used)++] = *text++;
}

void append_number(char *line, size_t size, size_t *used, uint64_t value, int min_digits) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < min_digits);
  while (count > 0 && *used + 1 < size) line[(*used)++] = digits[--count];
}

// The cleanup step of a signal that ends the run: its result, as
// events_result would write it, from fixed buffers.
void result_on_signal() {
  if (events_fd < 0 || result_written) return;
  result_written = 1;
  char text[1400];
  size_t length = signals_interrupted_text(text, sizeof text);
  char text_json[sizeof text * 6 + 3];
  json_string_into(text, length, text_json, sizeof text_json);
  char line[sizeof device_json + sizeof text_json + 200];
  size_t used = 0;
  append(line, sizeof line, &used, "{\"event\": \"result\", ");
  if (device_json[0]) {
    append(line, sizeof line, &used, "\"device\": ");
    append(line, sizeof line, &used, device_json);
    append(line, sizeof line, &used, ", ");
  }
  append(line, sizeof line, &used, "\"ok\": false, \"error\": {\"class\": \"interrupted\", \"text\": ");
  append(line, sizeof line, &used, text_json);
  append(line, sizeof line, &used, "}, \"seconds\": ");
  int64_t hundredths = (monotonic_ns() - begun_ns) / 10000000;
  if (hundredths < 0) hundredths = 0;
  append_number(line, sizeof line, &used, static_cast<uint64_t>(hundredths / 100), 1);
  append(line, sizeof line, &used, ".");
  append_number(line, sizeof line, &used, static_cast<uint64_t>(hundredths % 100), 2);
  append(line, sizeof line, &used, "}\n");
  for (size_t done = 0; done < used;) {
    ssize_t n = write(events_fd, line + done, used - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;
  }
}

// A run that ends by exit() (a failed send of the handshake) says so too.
void result_at_exit() {
  if (events_fd >= 0 && !result_written) events_result(false);
}

}  // namespace

const ErrorClass every_error_class[] = {
    ErrorClass::usage,          ErrorClass::file,          ErrorClass::port,    ErrorClass::permission,
    ErrorClass::busy,           ErrorClass::not_found,     ErrorClass::version, ErrorClass::checksum,
    ErrorClass::eeprom_program, ErrorClass::eeprom_verify, ErrorClass::pages,   ErrorClass::interrupted,
    ErrorClass::io};
const size_t error_class_count = sizeof every_error_class / sizeof every_error_class[0];

const char *error_class_name(ErrorClass c) { return kClassNames[static_cast<size_t>(c)]; }

void report_error(ErrorClass c, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = printed(format, args);
  va_end(args);
  keep_failure(c, bare_text(message.c_str(), "Error: "));
}

void note_error(ErrorClass c, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatted(format, args);
  va_end(args);
  keep_failure(c, bare_text(message.c_str(), "Error: "));
}

void report_warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = printed(format, args);
  va_end(args);
  if (events_fd < 0) return;
  send_held_progress(monotonic_ns());
  write_event(event_of("warning").text("text", bare_text(message.c_str(), "Warning: ")));
}

bool run_failure(ErrorClass *c, std::string *text) {
  if (!failed) return false;
  *c = failure_class;
  *text = failure_text;
  return true;
}

void events_begin(int fd) {
  if (events_fd < 0) {
    signals_add_cleanup(result_on_signal);
    atexit(result_at_exit);
  }
  events_fd = fd;
  begun_ns = monotonic_ns();
}

void events_end() { events_fd = -1; }

bool events_enabled() { return events_fd >= 0; }

void events_device(const char *path) {
  device = path ? path : "";
  // The signal's result reads the buffer at any moment: it is emptied first.
  device_json[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  char text[sizeof device_json];
  json_string_into(device.data(), device.size(), text, sizeof text);
  memcpy(device_json + 1, text + 1, strlen(text + 1) + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  device_json[0] = text[0];
}

void events_start(const char *image, int64_t size, const char *mode) {
  if (events_fd < 0) return;
  send_held_progress(monotonic_ns());
  JsonObject event = event_of("start");
  event.text("image", image ? image : "");
  if (size >= 0) event.integer("size", size);
  write_event(event.text("mode", mode));
}

void events_progress(const char *phase, uint64_t done, uint64_t total) {
  if (events_fd < 0) return;
  int64_t now = monotonic_ns();
  send_held_progress(now);
  JsonObject event = event_of("progress");
  event.text("phase", phase).integer("done", static_cast<int64_t>(done)).integer("total", static_cast<int64_t>(total));
  if (event.str() == progress_text) return;  // the same count again
  const bool first = progress_phase != phase || done == 0, last = done >= total;
  progress_phase = phase;
  const bool due = first || last || now - progress_ns >= kProgressGapNs;
  if (due && progress_allowed(now)) {
    send_progress(event, now);
    progress_held = false;
  } else if (last) {
    held_progress = event;
    progress_held = true;
  }
}

void events_path(const char *path, int rate) {
  path_taken = path ? path : "";
  path_rate = rate;
}

void events_result(bool ok) {
  if (events_fd < 0 || result_written) return;
  send_held_progress(monotonic_ns());
  JsonObject event = event_of("result");
  event.boolean("ok", ok);
  if (!ok) {
    JsonObject error;
    if (failed)
      error.text("class", error_class_name(failure_class)).text("text", failure_text);
    else
      error.text("class", error_class_name(ErrorClass::io)).text("text", "the run ended without saying why");
    event.object("error", error);
  }
  event.seconds("seconds", seconds_since_begin());
  if (!path_taken.empty()) {
    event.text("path", path_taken);
    if (path_rate > 0) event.integer("rate", path_rate);
  }
  result_written = 1;
  write_event(event);
}

void events_forward(const std::string &line) {
  if (events_fd < 0 || write_failed) return;
  std::string whole = line + "\n";
  for (size_t done = 0; done < whole.size();) {
    ssize_t n = write(events_fd, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed = true;
      write_errno = n == 0 ? EIO : errno;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void events_summary(int boards, int loaded) {
  if (events_fd < 0) return;
  JsonObject event;
  event.text("event", "summary").integer("boards", boards).integer("loaded", loaded).integer("failed", boards - loaded);
  event.boolean("ok", loaded == boards).seconds("seconds", seconds_since_begin());
  write_event(event);
  result_written = 1;  // the summary stands for the run's result
}

int events_write_error() { return write_failed ? write_errno : 0; }
