// The serial devices that Linux publishes, read from sysfs and from udev's
// /dev/serial links. No device is opened: an open raises DTR, which resets
// the board behind it.
//
// `root` is the root of the tree to read: the machine's own is "", a test's
// is a directory laid out the same way.
#ifndef KESTRIN_DEVICES_H
#define KESTRIN_DEVICES_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// One serial device. The USB fields are empty for a device that is not on
// USB, and each of them for an attribute the device does not have.
struct SerialDevice {
  std::string name;              // "ttyUSB0"
  std::string path;              // "/dev/ttyUSB0"
  std::string by_id, by_path;    // udev's link names in /dev/serial/by-id and by-path
  std::string driver;            // "ftdi_sio"
  std::string vendor, product_id;  // the USB ids as sysfs gives them: "0403", "6015"
  std::string manufacturer, product, serial;  // the USB device's descriptor texts
};

// The serial devices under `root` (/sys/class/tty, /dev/serial/by-id,
// /dev/serial/by-path), in name order: ttyS2 before ttyS10.
std::vector<SerialDevice> serial_devices(const char *root);

// Writes one line per serial device found under `root` to `out`, in name
// order. Returns the number of devices.
int list_serial_devices(const char *root, FILE *out);

// The USB serial adapters of Propeller boards: the ones the udev rule
// (doc/60-kestrin.rules) lists, and the only ones a run over all boards
// touches.
struct BoardAdapter {
  const char *vendor, *product_id;  // as sysfs gives them: "0403", "6001"
};
extern const BoardAdapter board_adapters[];
extern const size_t board_adapter_count;

// The device paths ("/dev/ttyUSB0") of the serial devices under `root`
// whose USB adapter is one of board_adapters, in name order. Any other
// device, such as another microcontroller's board or a modem, is left out.
std::vector<std::string> board_adapter_ports(const char *root);

// A port named by its adapter's USB serial number: "usb:DN01ABCD".
inline constexpr char kUsbSerialPrefix[] = "usb:";

// The device path ("/dev/ttyUSB0") of the one serial device under `root`
// whose USB adapter has serial number `serial`, as sysfs holds it (udev's
// ID_SERIAL_SHORT) or as --list shows it. Where there is no such device, or
// more than one (adapters that share a number, or an adapter with several
// ports), returns "" and sets *error to the message, without "Error: ".
std::string usb_serial_port(const char *root, const std::string &serial, std::string *error);

#endif
