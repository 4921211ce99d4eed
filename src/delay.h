// Waits of whole milliseconds. A file of its own, so that a harness that
// keeps time on a clock of its own can stand in for the real sleep.
#ifndef KESTRIN_DELAY_H
#define KESTRIN_DELAY_H

void mdelay(int ms);  // nothing for 0 or less

#endif
