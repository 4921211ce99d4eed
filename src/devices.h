// The serial devices that Linux publishes, read from sysfs and from udev's
// /dev/serial links. No device is opened: an open raises DTR, which resets
// the board behind it.
#ifndef KESTRIN_DEVICES_H
#define KESTRIN_DEVICES_H

#include <cstdio>
#include <string>

// Writes one line per serial device found under `root` (the machine's own
// tree is root "": /sys/class/tty, /dev/serial/by-id, /dev/serial/by-path)
// to `out`, in name order. Returns the number of devices.
int list_serial_devices(const char *root, FILE *out);

// A text a device chose (a USB descriptor, a GPIO label or consumer), safe
// to show: printable ASCII and blanks as they are, any other byte (and '"'
// and '\') as \xNN. quoted_device_text puts it in double quotes.
std::string printable_device_text(const std::string &text);
std::string quoted_device_text(const std::string &text);

#endif
