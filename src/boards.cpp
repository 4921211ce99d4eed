// The run over several boards (boards.h).
//
// Each child writes its events to its standard output and its messages to
// its standard error, both pipes to the parent, whatever the command line
// asked: the parent reads the events for its own lines and passes them on
// with --json, and writes the messages to the screen and the board's log.
// A try's result event is held back until the board is done, so that a
// board tried again has one result.
#include "boards.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "devices.h"
#include "events.h"
#include "json.h"
#include "printable.h"
#include "progress.h"
#include "rom.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"

namespace {

const int64_t kRedrawNs = 100000000;          // the lines on a terminal: at most ten times a second
const int64_t kStopGraceNs = INT64_C(5000000000);  // after a signal, a child that has not ended is killed

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::string> board_paths;

// ---- the list

bool whole_number(const char *text, long *value) {
  char *end = nullptr;
  errno = 0;
  *value = strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

// A port in any form -p takes, as a device path.
bool resolve(const std::string &entry, std::string *path) {
  const size_t usb = strlen(kUsbSerialPrefix);
  if (entry.empty()) {
    report_error(ErrorClass::usage, "Error: --boards: the list has an empty entry\n");
    return false;
  }
  if (entry.compare(0, usb, kUsbSerialPrefix) == 0) {
    std::string error;
    *path = usb_serial_port("", entry.substr(usb), &error);
    if (path->empty()) report_error(ErrorClass::port, "Error: %s\n", error.c_str());
    return !path->empty();
  }
  if (entry.find('/') != std::string::npos) {
    *path = entry;
    return true;
  }
  const char first = entry[0];
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    long number = 0;
    if (!whole_number(entry.c_str(), &number)) {
      report_error(ErrorClass::usage, "Error: --boards: '%s' is not a number\n", entry.c_str());
      return false;
    }
    if (number < 1 || number > ComportCount()) {
      report_error(ErrorClass::usage, "Error: --boards: port must be between 1 and %d\n", ComportCount());
      return false;
    }
    *path = ComportName(static_cast<int>(number) - 1);
    return true;
  }
  *path = "/dev/" + entry;
  return true;
}

// The device behind a path, to find one named twice: its real path where
// it exists.
std::string identity(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// ---- the boards under way

struct Board {
  std::string device;    // its path, as the list gave it
  std::string shown;     // and as messages show it (printable.h)
  std::string log_name;  // its log's file name in the log directory
  int log = -1;          // the log, open for the whole run
  pid_t pid = 0;         // the child of the try under way; 0: none
  int events = -1;       // the parent's end of the child's standard output
  int messages = -1;     // and of its standard error
  std::string events_part, messages_part;  // what came of a line not yet ended
  int tries = 0;
  int64_t try_ns = 0;    // when the try under way began
  bool ok = false;
  // The latest try's result, from its event (or made here when it sent none).
  bool result_seen = false;
  std::string result_line;
  std::string error_class, error_text, path_taken;
  double seconds = 0;
  long rate = 0;
  std::string interrupted;  // the child's "Interrupted ..." line
  std::string status;       // what its line on a terminal shows
};

std::vector<Board> boards;

// The signal handler's view of the children: fixed before the first fork,
// changed only with the handled signals blocked.
pid_t *child_pids = nullptr;
volatile sig_atomic_t child_pid_count = 0;
volatile sig_atomic_t stop_signal = 0;

void pass_on(int sig) {
  if (stop_signal == 0) stop_signal = sig;
  for (int i = 0; i < child_pid_count; ++i)
    if (child_pids[i] > 0) kill(child_pids[i], sig);
}

void set_child_pid(size_t index, pid_t pid) {
  signals_block(true);
  boards[index].pid = pid;
  child_pids[index] = pid;
  signals_block(false);
}

// ---- writing

void write_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log or a screen gone: the loads go on
    done += static_cast<size_t>(n);
  }
}

void to_log(const Board &board, const std::string &text) {
  if (board.log >= 0) write_all(board.log, text);
}

// ---- the screen

// On a terminal each board has a line, drawn again in place; elsewhere
// each message goes out as it comes, after the board's device.
bool lines_in_place = false;
bool lines_drawn = false;
int64_t drawn_ns = 0;
bool redraw_due = false;

bool shows_lines_in_place() {
  return isatty(STDERR_FILENO) == 1 && !settings::diagnose && !settings::quiet && !dumb_terminal() &&
         terminal_width() > 0;
}

// A board's line: its device and its state, one row of the terminal, with
// nothing in it that a terminal would act on.
std::string screen_line(const Board &board, size_t width) {
  std::string line = board.shown + ": " + board.status;
  for (char &c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (width > 1 && line.size() > width - 1) line.resize(width - 1);
  return line;
}

void draw_lines() {
  const size_t width = terminal_width();
  std::string text;
  if (lines_drawn) text += "\033[" + std::to_string(boards.size()) + "A";
  for (const Board &board : boards) text += "\r" + screen_line(board, width) + "\033[K\n";
  write_all(STDERR_FILENO, text);
  lines_drawn = true;
  drawn_ns = monotonic_ns();
  redraw_due = false;
}

void set_status(Board &board, const std::string &status) {
  board.status = status;
  redraw_due = true;
}

// A line of the board's own messages, or a line of the parent's about it.
void show_message(Board &board, const std::string &line) {
  if (lines_in_place)
    set_status(board, line);
  else
    write_all(STDERR_FILENO, board.shown + ": " + line + "\n");
}

// ---- what the children send

void take_event(Board &board, const std::string &line) {
  std::map<std::string, std::string> event;
  if (!json_read_object(line, &event)) return;  // the cut-off end of a child killed mid-line
  const std::string &kind = event["event"];
  if (kind == "result") {
    board.result_seen = true;
    board.result_line = line;
    board.error_class = event["error.class"];
    board.error_text = event["error.text"];
    board.path_taken = event["path"];
    board.seconds = atof(event["seconds"].c_str());
    board.rate = atol(event["rate"].c_str());
    return;
  }
  if (kind == "progress") {
    const long long done = atoll(event["done"].c_str()), total = atoll(event["total"].c_str());
    std::string shown = event["phase"] + " " + std::to_string(done) + "/" + std::to_string(total) + " bytes";
    if (total > 0) shown += " " + std::to_string(done >= total ? 100 : done * 100 / total) + "%";
    if (lines_in_place) set_status(board, shown);
  }
  events_forward(line);
}

void take_message(Board &board, const std::string &line) {
  if (line.compare(0, 11, "Interrupted") == 0) board.interrupted = line;
  show_message(board, line);
}

// Splits what came into lines; `whole` at the end of the stream, where a
// last line may lack its line end.
template <typename Take>
void take_lines(Board &board, std::string *part, const char *bytes, size_t length, bool whole, Take take) {
  part->append(bytes, length);
  size_t start = 0;
  for (size_t end; (end = part->find('\n', start)) != std::string::npos; start = end + 1)
    take(board, part->substr(start, end - start));
  part->erase(0, start);
  if (whole && !part->empty()) {
    take(board, *part);
    part->clear();
  }
}

// Reads what the descriptor holds; closes it at the end of the stream.
void read_from(Board &board, int *fd) {
  char bytes[4096];
  ssize_t n = read(*fd, bytes, sizeof bytes);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  const bool ended = n <= 0;
  if (fd == &board.events) {
    take_lines(board, &board.events_part, bytes, length, ended, take_event);
  } else {
    to_log(board, std::string(bytes, length));
    take_lines(board, &board.messages_part, bytes, length, ended, take_message);
  }
  if (ended) {
    close(*fd);
    *fd = -1;
  }
}

// ---- a try

enum class Start { started, child, failed };

// The child's side: its standard streams are the pipes, its signals its
// own again, and its port the board's.
int become_board(const Board &board, int events_end, int messages_end) {
  for (const Board &other : boards)
    for (int fd : {other.events, other.messages, other.log})
      if (fd >= 0) close(fd);
  dup2(events_end, STDOUT_FILENO);
  dup2(messages_end, STDERR_FILENO);
  close(events_end);
  close(messages_end);
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    close(nothing);
  }
  signals_install();
  signals_block(false);
  ComportReportsTo(stderr);
  events_begin(STDOUT_FILENO);
  events_device(board.device.c_str());
  // The log holds -v's detail, whatever the screen shows.
  if (settings::log_dir && !settings::verbose) settings::verbose = 1;
  // A port of the table is the one -p's number names; any other, by its path.
  int index = -1;
  for (int i = 0; i < ComportCount() && index < 0; ++i)
    if (board.device == ComportName(i)) index = i;
  if (index < 0) index = PathPort(board.device.c_str());
  if (index < 0) {
    report_error(ErrorClass::port, "Error: cannot use the device path %s: %s\n", board.shown.c_str(), strerror(errno));
    return 1;
  }
  settings::port = index + 1;
  settings::auto_port = 0;
  return kBoardChild;
}

Start start_try(size_t index, int *child_status) {
  Board &board = boards[index];
  int events_pipe[2], messages_pipe[2];
  if (pipe2(events_pipe, O_CLOEXEC) != 0) return Start::failed;
  if (pipe2(messages_pipe, O_CLOEXEC) != 0) {
    close(events_pipe[0]);
    close(events_pipe[1]);
    return Start::failed;
  }
  fflush(stdout);
  fflush(stderr);
  ++board.tries;
  board.try_ns = monotonic_ns();
  board.result_seen = false;
  board.interrupted.clear();
  signals_block(true);
  pid_t pid = fork();
  if (pid == 0) {
    close(events_pipe[0]);
    close(messages_pipe[0]);
    *child_status = become_board(board, events_pipe[1], messages_pipe[1]);
    return Start::child;
  }
  signals_block(false);
  close(events_pipe[1]);
  close(messages_pipe[1]);
  if (pid < 0) {
    close(events_pipe[0]);
    close(messages_pipe[0]);
    return Start::failed;
  }
  board.events = events_pipe[0];
  board.messages = messages_pipe[0];
  set_child_pid(index, pid);
  return Start::started;
}

// A board whose child sent no result: its result as the child would have
// sent it, with the class and the text of what went wrong.
__attribute__((format(printf, 3, 4))) void board_failed(Board &board, ErrorClass c, const char *format, ...) {
  char text[1200];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  board.seconds = static_cast<double>(monotonic_ns() - board.try_ns) / 1e9;
  board.error_class = error_class_name(c);
  board.error_text = text;
  JsonObject error;
  error.text("class", board.error_class).text("text", board.error_text);
  JsonObject event;
  event.text("event", "result").text("device", board.device).boolean("ok", false).object("error", error);
  board.result_line = event.seconds("seconds", board.seconds).str();
}

void fail_without_result(Board &board, int status) {
  if (WIFSIGNALED(status) && !board.interrupted.empty())
    board_failed(board, ErrorClass::interrupted, "%s", board.interrupted.c_str());
  else if (WIFSIGNALED(status))
    board_failed(board, ErrorClass::interrupted, "ended by signal %d", WTERMSIG(status));
  else
    board_failed(board, ErrorClass::io, "the board's run ended without a result");
}

// A try has ended with this wait status: the board is done, or tried again.
Start end_try(size_t index, int status, int *child_status) {
  Board &board = boards[index];
  set_child_pid(index, 0);
  board.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!board.ok && !board.result_seen) fail_without_result(board, status);
  if (!board.ok && board.tries <= settings::retry && stop_signal == 0) {
    const std::string again = "trying again (try " + std::to_string(board.tries + 1) + " of " +
                              std::to_string(settings::retry + 1) + ")";
    show_message(board, again);
    to_log(board, again + "\n");
    JsonObject warning;
    warning.text("event", "warning").text("device", board.device).text("text", again + ": " + board.error_text);
    events_forward(warning.str());
    Start next = start_try(index, child_status);
    if (next != Start::failed) return next;
  }
  events_forward(board.result_line);
  return Start::started;
}

// ---- the end

std::string final_line(const Board &board) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.2f", board.seconds);
  std::string line = board.shown + ": ";
  if (board.ok) {
    line += std::string("loaded in ") + seconds + " s";
    if (board.path_taken == "fast") line += " through the fast loader at " + std::to_string(board.rate) + " bit/s";
    if (board.path_taken == "rom") line += " through the ROM boot loader";
  } else {
    line += "failed: " + board.error_text;
  }
  if (board.tries > 1) line += " (" + std::to_string(board.tries) + " tries)";
  return line;
}

// "Loaded 7 of 8 boards; failed: /dev/ttyUSB3 (No Propeller found on port /dev/ttyUSB3)"
std::string summary_line(int loaded) {
  std::string line = "Loaded " + std::to_string(loaded) + " of " + std::to_string(boards.size()) + " boards";
  const char *separator = "; failed: ";
  for (const Board &board : boards) {
    if (board.ok) continue;
    line += separator + board.shown + " (" + board.error_text + ")";
    separator = ", ";
  }
  return line;
}

int finish() {
  int loaded = 0;
  for (Board &board : boards) {
    loaded += board.ok ? 1 : 0;
    const std::string line = final_line(board);
    to_log(board, line + "\n");
    if (lines_in_place) board.status = line.substr(board.shown.size() + 2);
    else if (!settings::quiet || !board.ok) write_all(STDERR_FILENO, line + "\n");
  }
  if (lines_in_place) draw_lines();
  const bool all = loaded == static_cast<int>(boards.size());
  if (!settings::quiet || !all) write_all(STDERR_FILENO, summary_line(loaded) + "\n");
  for (Board &board : boards)
    if (board.log >= 0) close(board.log);
  events_summary(static_cast<int>(boards.size()), loaded);
  events_end();
  return all ? 0 : 1;
}

// ---- the logs

// A file name made of the text: letters, digits, '.', '_', '+' and '-'
// kept, anything else '_', and no leading '.'.
std::string file_name_of(const std::string &text) {
  std::string name = text;
  for (char &c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '+' || c == '-';
    if (!kept) c = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

// The serial number of the USB adapter behind a board's device, or "".
std::string serial_of(const std::string &device, const std::vector<SerialDevice> &devices) {
  const std::string real = identity(device);
  for (const SerialDevice &d : devices)
    if (d.path == device || d.path == real || (!d.by_id.empty() && d.by_id == device) ||
        (!d.by_path.empty() && d.by_path == device))
      return d.serial;
  return "";
}

// Each board's log is named after its adapter's serial number, or where
// that is missing or shared, after its device ("ttyUSB3.log").
void name_logs() {
  const std::vector<SerialDevice> devices = serial_devices("");
  std::vector<std::string> serials;
  for (const Board &board : boards) serials.push_back(serial_of(board.device, devices));
  std::map<std::string, int> uses;
  for (size_t i = 0; i < boards.size(); ++i) {
    size_t same = 0;
    for (const std::string &s : serials) same += s == serials[i] ? 1 : 0;
    std::string base = !serials[i].empty() && same == 1 ? serials[i]
                                                         : boards[i].device.compare(0, 5, "/dev/") == 0
                                                               ? boards[i].device.substr(5)
                                                               : boards[i].device;
    base = file_name_of(base);
    if (base.empty()) base = "board";
    int used = uses[base]++;
    boards[i].log_name = base + (used > 0 ? "-" + std::to_string(used + 1) : "") + ".log";
  }
}

bool open_logs() {
  if (!settings::log_dir) return true;
  const char *dir = settings::log_dir;
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
    report_error(ErrorClass::file, "Error: cannot make the log directory %s: %s\n", dir, strerror(errno));
    return false;
  }
  name_logs();
  for (Board &board : boards) {
    const std::string path = std::string(dir) + "/" + board.log_name;
    board.log = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (board.log < 0) {
      report_error(ErrorClass::file, "Error: cannot write the log %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// Waits for the children, shows what they say, and tries again where
// asked; returns kBoardChild in a child (*child_status its run's start).
bool watch(int *child_status) {
  int64_t stop_ns = 0;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int *>> sources;
    for (size_t i = 0; i < boards.size(); ++i) {
      for (int *fd : {&boards[i].events, &boards[i].messages}) {
        if (*fd < 0) continue;
        fds.push_back({*fd, POLLIN, 0});
        sources.push_back({i, fd});
      }
    }
    bool live = false;
    for (const Board &board : boards) live = live || board.pid > 0;
    if (!live) return false;
    if (stop_signal != 0 && stop_ns == 0) stop_ns = monotonic_ns();
    if (stop_ns != 0 && monotonic_ns() - stop_ns > kStopGraceNs)
      for (const Board &board : boards)
        if (board.pid > 0) kill(board.pid, SIGKILL);
    int timeout_ms = lines_in_place || stop_ns != 0 ? static_cast<int>(kRedrawNs / 1000000) : -1;
    int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k)
      if (fds[k].revents != 0) read_from(boards[sources[k].first], sources[k].second);
    for (size_t i = 0; i < boards.size(); ++i) {
      Board &board = boards[i];
      if (board.pid <= 0 || board.events >= 0 || board.messages >= 0) continue;
      int status = 0;
      while (waitpid(board.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (end_try(i, status, child_status) == Start::child) return true;
    }
    if (lines_in_place && redraw_due && monotonic_ns() - drawn_ns >= kRedrawNs) draw_lines();
  }
}

}  // namespace

int boards_parse(const char *list) {
  std::vector<std::string> paths;
  if (strcmp(list, "all") == 0) {
    paths = board_adapter_ports("");
    if (paths.empty()) {
      report_error(ErrorClass::port, "Error: --boards=all: no board adapter is present (kestrin --list shows the serial devices)\n");
      return -1;
    }
  } else {
    const std::string text = list;
    for (size_t start = 0;;) {
      size_t comma = text.find(',', start);
      std::string path;
      if (!resolve(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &path))
        return -1;
      paths.push_back(path);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (size_t i = 0; i < paths.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (identity(paths[i]) == identity(paths[j])) {
        report_error(ErrorClass::usage, "Error: --boards names %s twice\n", printable_device_text(paths[i]).c_str());
        return -1;
      }
  board_paths = paths;
  if (settings::verbose) {
    std::string shown;
    for (const std::string &path : board_paths) shown += (shown.empty() ? "" : ", ") + printable_device_text(path);
    fprintf(stderr, "using boards %s\n", shown.c_str());
  }
  return 0;
}

int board_count() { return static_cast<int>(board_paths.size()); }

void boards_forget() { board_paths.clear(); }

// The first file is checked once, before any board is touched; each board's
// run reads it again and says so, at the detail it runs with.
bool first_file_loads() {
  if (settings::xmm_only) return true;
  const int32_t verbose = settings::verbose, diagnose = settings::diagnose;
  settings::verbose = settings::diagnose = 0;
  const bool loads = LoadPropellerFile(settings::file_name[0]) != 0;
  settings::verbose = verbose;
  settings::diagnose = diagnose;
  return loads;
}

int boards_run() {
  if (!first_file_loads()) return 1;
  boards.assign(board_paths.size(), Board());
  for (size_t i = 0; i < boards.size(); ++i) {
    boards[i].device = board_paths[i];
    boards[i].shown = printable_device_text(board_paths[i]);
    boards[i].status = "starting";
  }
  if (!open_logs()) return 1;
  static std::vector<pid_t> pids;
  pids.assign(boards.size(), 0);
  child_pids = pids.data();
  child_pid_count = static_cast<sig_atomic_t>(pids.size());
  signals_divert(pass_on);
  lines_in_place = shows_lines_in_place();
  if (lines_in_place) draw_lines();
  int child_status = 0;
  for (size_t i = 0; i < boards.size(); ++i) {
    Start started = start_try(i, &child_status);
    if (started == Start::child) return child_status;
    if (started == Start::failed) {
      board_failed(boards[i], ErrorClass::io, "cannot start its load: %s", strerror(errno));
      events_forward(boards[i].result_line);
    }
  }
  if (watch(&child_status)) return child_status;
  int status = finish();
  if (stop_signal != 0) signals_end(stop_signal);
  return status;
}
