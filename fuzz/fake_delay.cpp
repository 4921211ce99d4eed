// The waits of the program under fuzzing pass on the scripted port's clock,
// so that they cost no time and a run is the same whatever the machine.
#include "delay.h"

#include "fake_serial.h"

void mdelay(int ms) {
  if (ms > 0) fake::serial().now_us += static_cast<int64_t>(ms) * 1000;
}
