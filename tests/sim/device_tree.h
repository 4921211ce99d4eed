// sim::DeviceTree: the serial devices of a machine as Linux publishes them,
// built under a directory of its own: sysfs's class links to device
// directories, attribute files, driver and subsystem links, and udev's
// relative /dev/serial/by-id and by-path links. kestrin's device list reads
// it in place of the machine's own /sys and /dev/serial (the interposer maps
// those paths onto it; see ttymap.cpp).
//
//   sim::TempDir dir;
//   sim::DeviceTree tree(dir.path());
//   tree.usb_serial("ttyUSB0", "1-2", "ftdi_sio", {"0403", "6015", "FTDI", "FT231X USB UART", "DN01ABCD"});
//   tree.by_id("usb-FTDI_FT231X_USB_UART_DN01ABCD-if00-port0", "ttyUSB0");
//
// Throws std::runtime_error when the tree cannot be written.
#pragma once

#include <string>
#include <vector>

namespace sim {

class DeviceTree {
 public:
  explicit DeviceTree(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // A USB serial converter (ttyUSB*): the tty belongs to a usb-serial port
  // below the interface of the USB device `usb` ("1-2"). `ids` are the USB
  // device's idVendor, idProduct, manufacturer, product and serial, as many
  // as given.
  void usb_serial(const std::string& name, const std::string& usb, const std::string& driver,
                  const std::vector<std::string>& ids);

  // A CDC ACM device (ttyACM*): the tty belongs to the USB interface itself.
  void acm(const std::string& name, const std::string& usb, const std::vector<std::string>& ids);

  // A built-in UART behind the serial core's port and controller devices;
  // type 0 is a port the driver registered without hardware.
  void uart(const std::string& name, const std::string& controller, const std::string& driver,
            const std::string& type);

  // A tty without hardware: a virtual console.
  void console(const std::string& name);

  void by_id(const std::string& link_name, const std::string& tty_name);
  void by_path(const std::string& link_name, const std::string& tty_name);

  // Something in the tree that is no attribute: a FIFO, whose open would
  // wait for a writer.
  void fifo(const std::string& path);

  // A file of the tree (a path from the tree's root, "/sys/...").
  void write(const std::string& path, const std::string& text);

 private:
  void make_dirs(const std::string& path);
  void link(const std::string& target, const std::string& path);
  void relative_link(const std::string& to, const std::string& from);
  void driver_link(const std::string& device, const std::string& driver, const std::string& bus);
  std::string usb_device(const std::string& usb, const std::vector<std::string>& ids);
  std::string tty(const std::string& device, const std::string& name);

  std::string root_;
};

}  // namespace sim
