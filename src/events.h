// What a run tells the programs that read it: the class of its failure,
// and with --json its events, one JSON object per line (json.h):
//
//   {"event": "start", "device": D, "image": F, "size": N, "mode": "ram" | "eeprom" | "pages"}
//   {"event": "progress", "device": D, "phase": "image" | "eeprom" | "pages", "done": N, "total": N}
//   {"event": "warning", "device": D, "text": T}
//   {"event": "result", "device": D, "ok": B, "error": {"class": C, "text": T}, "seconds": S,
//    "path": "rom" | "fast", "rate": R}
//   {"event": "summary", ...} after a run over several boards (below)
//
// "device" is left out while the run has none, "error" when it succeeded,
// "path" where no first image was loaded, "rate" but for the fast path.
// Every failure is reported with one of the classes below, which the
// manual page lists with their messages; the first failure of a run is the
// one its result names. Uses the JSON writer and the signals module.
#ifndef KESTRIN_EVENTS_H
#define KESTRIN_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class ErrorClass {
  usage,           // the command line
  file,            // a file to load, or a log, cannot be read or written, or is no image
  port,            // a serial device (or a GPIO chip) is missing or cannot be used
  permission,      // a device that the user may not open
  busy,            // a device or line that another program holds
  not_found,       // no Propeller answered
  version,         // a chip other than a Propeller 1 answered
  checksum,        // the chip did not confirm the image
  eeprom_program,  // the EEPROM could not be programmed
  eeprom_verify,   // the EEPROM did not read back right
  pages,           // a follow-on file's pages were not all confirmed
  interrupted,     // a signal ended the run
  io,              // a port or a stream failed while in use
};
extern const ErrorClass every_error_class[];
extern const size_t error_class_count;
// Its name in the events and the manual page: "not-found".
const char *error_class_name(ErrorClass c);

// Prints the message on the standard error stream, as fprintf would, and
// keeps its class and its text (without the line end and a leading
// "Error: ") as the run's failure, unless one is kept already.
void report_error(ErrorClass c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same for a message printed by other means (the serial module,
// perror): keeps the class and the text only.
void note_error(ErrorClass c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Prints a warning line ("Warning: ...") on the standard error stream and,
// with --json, sends it as a warning event (its text without "Warning: ").
void report_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The run's failure, if one was kept.
bool run_failure(ErrorClass *c, std::string *text);

// From now on the events go to `fd` (--json: standard output). Also makes
// a signal that ends the run send its result first.
void events_begin(int fd);
// No events from now on, not even the result (after --help or --version).
void events_end();
bool events_enabled();

// The device the run uses from now on.
void events_device(const char *path);
void events_start(const char *image, int64_t size, const char *mode);
// At most ten in any second: one each 100 ms within a phase, and its
// first and last counts as soon as that allows (the last held back until
// then); the same count twice goes out once.
void events_progress(const char *phase, uint64_t done, uint64_t total);
// Which path loaded the first image: "rom", or "fast" at `rate` bit/s.
void events_path(const char *path, int rate);
// The result, once: ok, or the failure kept (an "io" failure when none
// was). Seconds from events_begin. Written at the end of the run, or by
// exit() through atexit when the run ends that way.
void events_result(bool ok);

// For the run over several boards (boards.h): a line of a board's events,
// passed on as it is, and the final summary,
//   {"event": "summary", "boards": N, "loaded": N, "failed": N, "ok": B, "seconds": S}
// which stands for the run's result.
void events_forward(const std::string &line);
void events_summary(int boards, int loaded);

// The errno of the first event that could not be written (standard output
// closed or full), 0 while none.
int events_write_error();

#endif
