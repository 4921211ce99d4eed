// The terminal after a load: relays between the chip's serial line and the
// standard streams over the descriptor the load used, so the program that
// was just loaded keeps running (no reopen, no DTR edge).
#ifndef KESTRIN_TERMINAL_H
#define KESTRIN_TERMINAL_H

// How terminal_run ended.
const int kTerminalEnded = -1;  // Ctrl-] on a keyboard: the run keeps the load's status

// Relays until Ctrl-] (stdin a terminal), the chip's exit sequence FF 00 S
// (with exit_code; its bytes may come any time apart), or a hang-up of the
// port. Standard input that is no
// terminal is sent until it ends; the chip's output is shown after that
// until a signal ends the run. With terminal_baud > 0 the line is switched
// to that speed first; load_baud is the speed it has. Returns
// kTerminalEnded, the chip's exit code S, or 1 after a lost port or a
// failed switch (the reason is printed).
int terminal_run(int port, const char *port_name, int load_baud, int terminal_baud, bool exit_code);

// With ms > 0, terminal_run also ends (kTerminalEnded) once ms milliseconds
// have passed in which no byte went either way.
void terminal_set_idle_limit(int ms);

// With on, the terminal does not say how to end it (-q).
void terminal_set_quiet(bool on);

// Puts standard input's settings back if the terminal made it raw. Safe in
// a signal handler; does nothing otherwise.
void terminal_restore_stdin();

// Shows the chip's bytes that the terminal holds back as a possible start
// of the exit sequence, in one write. Safe in a signal handler.
void terminal_show_held();

// Ends the chip's last line when it is open and the standard error goes to
// the same place as the standard output, so that the next message starts a
// line of its own. Safe in a signal handler; for after terminal_show_held.
void terminal_end_line();

#endif
