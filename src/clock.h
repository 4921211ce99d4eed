// The clock of the reply waits: monotonic, so a change of the wall clock
// can neither cut a wait short nor stretch it.
#ifndef KESTRIN_CLOCK_H
#define KESTRIN_CLOCK_H

#include <cstdint>

int64_t MonotonicUs();  // microseconds from an arbitrary start

#endif
