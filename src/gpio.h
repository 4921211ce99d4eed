// The board's reset through a GPIO line of the Linux GPIO character device
// (--reset=gpio:[CHIP:]LINE[:inverted]), for boards wired to a single-board
// computer's header rather than to a serial adapter's DTR.
//
// The line is requested (consumer "kestrin") only for the reset pulse and
// released after it, and on every way out: the signal handler and the exit
// run gpio_reset_release, which puts the line at its idle level first, so a
// pulse cut short never leaves the chip held in reset.
#ifndef KESTRIN_GPIO_H
#define KESTRIN_GPIO_H

#include <cstdio>

// Whether a --reset value is meant as a GPIO line (it starts with "gpio").
bool is_gpio_reset(const char *value);

// Takes "gpio:[CHIP:]LINE[:inverted]" as the reset line; false after the
// error line when it is malformed. CHIP is a name (gpiochip0, the default)
// or a path (/dev/gpiochip4).
bool gpio_reset_parse(const char *value);

// The line as the messages name it: "GPIO line 17 of gpiochip0".
const char *gpio_reset_name();

// Whether the chip is there, is a GPIO chip, may be opened, has the line and
// nobody holds it; false after the error line (and a hint). Requests
// nothing, and opens nothing that is not a GPIO chip.
bool gpio_reset_check();

// Requests the line as an output at its idle level; false after the error line.
bool gpio_reset_hold();

// Drives the held line to its reset level (active) or its idle level;
// false after the error line.
bool gpio_reset_drive(bool active);

// Puts the held line at its idle level and releases it; nothing when none
// is held. Async-signal-safe.
void gpio_reset_release();

// Writes one line per GPIO chip in /dev (label and line count, read without
// requesting any line) to `out`, in number order; a node named as one that
// is none is shown as such, unopened. Returns the number of chips.
int list_gpio_chips(FILE *out);

#endif
