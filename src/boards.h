// --boards: one command on several boards at once. Each board's load runs
// in a child process of its own, which is the ordinary run of one board on
// one port (its own lock, reset and settings put back), so a board that
// fails, hangs or is unplugged stalls and fails no other. The parent only
// watches: it reads each child's events (JSON lines, events.h) and
// messages, shows them (a line per board kept in place on a terminal, each
// message prefixed with the board's device elsewhere), writes each board's
// log (--log-dir), tries a failed board again (--retry), and ends with a
// line per board and the summary. A signal that would end the run is
// passed on to the children, which put their ports back; the parent then
// ends by it too.
//
// Uses the settings, the events, the device list, the signals module and
// the serial module's names.
#ifndef KESTRIN_BOARDS_H
#define KESTRIN_BOARDS_H

// The value of --boards: ports in any form -p takes, comma-separated, or
// "all" (every board adapter present, devices.h), resolved to device
// paths now. 0, or -1 after the error line.
int boards_parse(const char *list);
// How many boards --boards named; 0 without it.
int board_count();
// Forgets the list, as a run starts without one.
void boards_forget();

// boards_run's result in a child: the run goes on, as the single-board run
// of that child's board (settings::port names it).
const int kBoardChild = -1000;

// Runs the boards and waits for them: the run's exit status, 0 only when
// every board loaded. Returns kBoardChild in each child.
int boards_run();

#endif
