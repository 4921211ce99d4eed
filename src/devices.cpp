// The device list: sysfs attributes and symbolic links only.
//
// A tty is a serial device when /sys/class/tty/NAME has a "device" link (a
// virtual console or a pseudo-terminal has none) and, for a UART of the
// serial core, its "type" is not 0: the 8250 driver registers ports that
// have no hardware behind them.
#include "devices.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable.h"
#include "rs232.h"

namespace {

const int kUsbLevels = 5;  // from a USB tty up to its USB device

// An attribute is a regular file. Anything else found in its place (a FIFO
// would block the open and the read) is taken as absent.
std::string read_attribute(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return "";
  }
  char text[256];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got < 0) return "";
  std::string value(text, static_cast<size_t>(got));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::string link_target(const std::string &path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *entry = readdir(d))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(d);
  return names;
}

// The driver of the hardware: the serial core's own port and controller
// devices (subsystem serial-base) stand between a UART's tty and its driver.
std::string driver_of(std::string dir) {
  for (int level = 0; level < kUsbLevels && !dir.empty(); ++level, dir = parent_of(dir)) {
    if (base_name(link_target(dir + "/subsystem")) == "serial-base") continue;
    return base_name(link_target(dir + "/driver"));
  }
  return "";
}

// The USB device a tty belongs to: the nearest directory above it that has
// a vendor id.
void read_usb(std::string dir, SerialDevice *device) {
  for (int level = 0; level < kUsbLevels && !dir.empty(); ++level, dir = parent_of(dir)) {
    if (!exists(dir + "/idVendor")) continue;
    device->vendor = read_attribute(dir + "/idVendor");
    device->product_id = read_attribute(dir + "/idProduct");
    device->manufacturer = read_attribute(dir + "/manufacturer");
    device->product = read_attribute(dir + "/product");
    device->serial = read_attribute(dir + "/serial");
    return;
  }
}

// The udev links in `dir` whose target is the device `name`.
void match_links(const std::string &dir, std::vector<SerialDevice> *devices, std::string SerialDevice::*field) {
  std::vector<std::string> links = entries(dir);
  std::sort(links.begin(), links.end());
  for (const std::string &link : links) {
    std::string target = base_name(link_target(dir + "/" + link));
    for (SerialDevice &device : *devices)
      if (device.name == target && (device.*field).empty()) device.*field = link;
  }
}

// ttyS2 before ttyS10: the name's text, then its number.
bool name_order(const SerialDevice &a, const SerialDevice &b) {
  size_t da = a.name.find_last_not_of("0123456789") + 1, db = b.name.find_last_not_of("0123456789") + 1;
  int text = a.name.compare(0, da, b.name, 0, db);
  if (text != 0) return text < 0;
  if (a.name.size() - da != b.name.size() - db) return a.name.size() - da < b.name.size() - db;
  return a.name < b.name;
}

// Texts from sysfs, and above all from a USB device's descriptors, can
// hold any byte: each field of a line is one word or one quoted text.
std::string word(const std::string &text) { return printable_device_word(text); }

std::string quoted(const std::string &text) { return quoted_device_text(text); }

int table_number(const std::string &path) {
  for (int i = 0; i < ComportCount(); ++i)
    if (path == ComportName(i)) return i + 1;
  return 0;
}

void print_device(const SerialDevice &device, FILE *out) {
  std::string line = word(device.path);
  if (int number = table_number(device.path)) line += "  port " + std::to_string(number);
  if (!device.by_id.empty()) line += "  by-id /dev/serial/by-id/" + word(device.by_id);
  if (!device.by_path.empty()) line += "  by-path /dev/serial/by-path/" + word(device.by_path);
  if (!device.driver.empty()) line += "  driver " + word(device.driver);
  if (!device.vendor.empty()) {
    line += "  usb " + word(device.vendor) + ":" + word(device.product_id);
    if (!device.manufacturer.empty()) line += "  manufacturer " + quoted(device.manufacturer);
    if (!device.product.empty()) line += "  product " + quoted(device.product);
    if (!device.serial.empty()) line += "  serial " + quoted(device.serial);
  }
  fprintf(out, "%s\n", line.c_str());
}

bool is_board_adapter(const SerialDevice &device) {
  for (size_t i = 0; i < board_adapter_count; ++i)
    if (device.vendor == board_adapters[i].vendor && device.product_id == board_adapters[i].product_id) return true;
  return false;
}

// The number as sysfs holds it, or as --list shows it, so that a serial
// number with bytes outside printable ASCII can be given as listed.
bool has_serial_number(const SerialDevice &device, const std::string &serial) {
  return !device.serial.empty() && (device.serial == serial || printable_device_text(device.serial) == serial);
}

// "a", "a and b", "a, b and c", each shown safely.
std::string spoken_list(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += printable_device_text(items[i]);
  }
  return text;
}

}  // namespace

std::vector<SerialDevice> serial_devices(const char *root) {
  const std::string base = root ? root : "";
  const std::string ttys = base + "/sys/class/tty";
  std::vector<SerialDevice> devices;
  for (const std::string &name : entries(ttys)) {
    std::string tty = ttys + "/" + name;
    if (!exists(tty + "/device")) continue;
    if (read_attribute(tty + "/type") == "0") continue;
    char real[PATH_MAX];
    if (!realpath((tty + "/device").c_str(), real)) continue;
    SerialDevice device;
    device.name = name;
    device.path = "/dev/" + name;
    device.driver = driver_of(real);
    read_usb(real, &device);
    devices.push_back(device);
  }
  match_links(base + "/dev/serial/by-id", &devices, &SerialDevice::by_id);
  match_links(base + "/dev/serial/by-path", &devices, &SerialDevice::by_path);
  std::sort(devices.begin(), devices.end(), name_order);
  return devices;
}

int list_serial_devices(const char *root, FILE *out) {
  std::vector<SerialDevice> devices = serial_devices(root);
  for (const SerialDevice &device : devices) print_device(device, out);
  return static_cast<int>(devices.size());
}

// The udev rule holds the same list; a test keeps the two alike.
const BoardAdapter board_adapters[] = {
    {"0403", "6001"},  // FTDI FT232R
    {"0403", "6015"},  // FTDI FT231X
};
const size_t board_adapter_count = sizeof board_adapters / sizeof board_adapters[0];

std::vector<std::string> board_adapter_ports(const char *root) {
  std::vector<std::string> ports;
  for (const SerialDevice &device : serial_devices(root))
    if (is_board_adapter(device)) ports.push_back(device.path);
  return ports;
}

std::string usb_serial_port(const char *root, const std::string &serial, std::string *error) {
  if (serial.empty()) {
    *error = std::string(kUsbSerialPrefix) + " needs the USB serial number of an adapter (kestrin --list shows them)";
    return "";
  }
  std::vector<std::string> found;
  for (const SerialDevice &device : serial_devices(root))
    if (has_serial_number(device, serial)) found.push_back(device.path);
  const std::string shown = printable_device_text(serial);
  if (found.empty()) {
    *error = "no serial device with USB serial number " + shown + " (kestrin --list shows them)";
    return "";
  }
  if (found.size() > 1) {
    *error = "more than one serial device has USB serial number " + shown + ": " + spoken_list(found) +
             " (name the port by its path)";
    return "";
  }
  return found[0];
}
