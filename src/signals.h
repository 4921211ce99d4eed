// Ending the run on a signal without leaving anything behind (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, the timer, user, limit and real-time
// signals: every one whose default would end the process): the cleanup steps put the devices back, one line on the
// standard error stream says what was under way, and the program then dies
// by the same signal, so that a calling shell or make sees the interruption.
//
// The handler runs the cleanup steps, last registered first, then writes
//   Interrupted during <activity>[, page at <offset>]
// (or just "Interrupted" when no activity is set), and the note when one is
// set, each on a line of its own, restores the signal's
// default action and raises it again. Every step must be async-signal-safe:
// system calls on state that the main program changes only with signals
// blocked, no stdio, no allocation.
#ifndef KESTRIN_SIGNALS_H
#define KESTRIN_SIGNALS_H

#include <cstddef>
#include <cstdint>

// Installs the handler for those signals, except the ones that the program
// was started with ignored.
void signals_install();

// For a process that runs others and must outlive them (the boards of
// --boards): from now on a signal that would end the run calls `handler`
// (async-signal-safe) and the process goes on; signals_end then ends it.
// signals_install puts the usual handling back.
void signals_divert(void (*handler)(int));
// Holds the handled signals back (true) or lets them through again.
void signals_block(bool blocked);
// Ends the process as a signal does: the cleanup steps, the "Interrupted"
// line, then death by `sig`. Async-signal-safe.
[[noreturn]] void signals_end(int sig);

// The "Interrupted" line's text, as the handler writes it, into `line`
// (`size` bytes), terminated, without its line end; its length. For a
// cleanup step that reports the interruption elsewhere. Async-signal-safe.
size_t signals_interrupted_text(char *line, size_t size);

// Adds a cleanup step; false when the table (8 steps) is full.
bool signals_add_cleanup(void (*step)());

// What the run is doing, for the "Interrupted" line: "the load of x.binary".
// The text is copied (at most 1100 bytes); nullptr clears it. Clears the page.
void signals_set_activity(const char *what);
// The activity `what` followed by `name` (none when nullptr): "the load of "
// and the file's name.
void announce(const char *what, const char *name);

// A line said after the "Interrupted" line, such as what an interrupted
// load has left behind; `line` must live as long as the program (a string
// literal), nullptr for none.
void signals_set_note(const char *line);

// The page under way within the activity, shown as ", page at 00001200".
void signals_set_page(uint32_t offset);

#endif
