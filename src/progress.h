// Progress of one transfer: the first-stage image or a follow-on file.
//
// The counts are kept for every transfer. When standard error is a terminal
// they are also shown as one line that updates in place (at most ten times
// a second) and ends as a final line with the time taken; on a terminal
// without escape sequences (TERM=dumb) or without a known width, only the
// final line. Otherwise nothing is printed, so logs and IDEs see the output
// they always saw.
#ifndef KESTRIN_PROGRESS_H
#define KESTRIN_PROGRESS_H

#include <cstddef>
#include <cstdint>

#include "uploads.h"

// Starts showing `upload` under `name` (the path opened). The line is shown
// only when `allowed` (no trace is being printed) and standard error is a
// terminal. The record must live until progress_finish.
void progress_start(const FileUpload *upload, const char *name, bool allowed);
// Begins `upload` as a transfer of the EEPROM's (`bytes` of it, not in
// pages, under the name "EEPROM"; a success is called `success`) and shows
// it as progress_start does.
void progress_start_eeprom(FileUpload *upload, uint64_t bytes, const char *success, bool allowed);
// The record's counters have moved: draws the line if it is due.
void progress_update();
// The record's stage has changed: draws the line now.
void progress_redraw();
// The final line, with the time taken, when the line is shown.
void progress_finish();

// Takes the line off the screen before another message is printed; the
// next update draws it again.
void progress_clear();
// Whether the line is on show for the current transfer (it replaces the
// dots of -v).
bool progress_showing();
// For a signal handler: ends a line that is on the screen with a line end,
// so the next message starts a line of its own. Async-signal-safe.
void progress_break_line();

// The columns of the terminal on standard error now (it may have been
// resized), 0 when it tells none; and whether TERM says it takes no escape
// sequences.
size_t terminal_width();
bool dumb_terminal();

// The text of the line, without line end or terminal controls: bytes done
// of the size, percent, rate, time left and pages resent (for a transfer in
// pages). Once the bytes are followed by a stage, the stage instead of the
// time left, and no rate (the time is the stage's too). Once the upload has
// ended, the time it took instead, after the name of its success if it
// succeeded: "100% loaded in 2.9 s". `now_ns` is CLOCK_MONOTONIC. The line is never longer than `width`:
// the rate and the resend count are left out first, then the name is
// shortened from the left, then the time left goes, then the line is cut.
size_t format_progress(char *line, size_t capacity, const char *name, const FileUpload &upload, int64_t now_ns,
                       size_t width);

#endif
