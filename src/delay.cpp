/*
 * Sleeps through usleep; without the guard a negative count would become a huge unsigned wait.
 */
#include "delay.h"

#include <unistd.h>

void mdelay(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}
