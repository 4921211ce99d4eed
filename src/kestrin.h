// kestrin: loads programs into a Propeller 1 through its ROM boot loader and
// sends further files to a second-stage page loader. The main module: the
// port search and the run, over the rooms (settings.h, image.h, rom.h,
// pages.h, fast.h) and the serial module.
#ifndef KESTRIN_H
#define KESTRIN_H

// Ports, as the run opens and closes them.
int prop_open(int port, int baudrate, int timeout_ms, int report);
void prop_close(int port);

#endif
