// The serial devices that Linux publishes, read from sysfs and from udev's
// /dev/serial links. No device is opened: an open raises DTR, which resets
// the board behind it.
#ifndef KESTRIN_DEVICES_H
#define KESTRIN_DEVICES_H

#include <cstdio>

// Writes one line per serial device found under `root` (the machine's own
// tree is root "": /sys/class/tty, /dev/serial/by-id, /dev/serial/by-path)
// to `out`, in name order. Returns the number of devices.
int list_serial_devices(const char *root, FILE *out);

#endif
