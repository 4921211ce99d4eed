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

#include "rs232.h"

namespace {

const int kUsbLevels = 5;  // from a USB tty up to its USB device

struct Device {
  std::string name;  // e.g. ttyUSB0
  std::string by_id, by_path;
  std::string driver;
  std::string vendor, product_id, manufacturer, product, serial;
};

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
void read_usb(std::string dir, Device *device) {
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
void match_links(const std::string &dir, std::vector<Device> *devices, std::string Device::*field) {
  std::vector<std::string> links = entries(dir);
  std::sort(links.begin(), links.end());
  for (const std::string &link : links) {
    std::string target = base_name(link_target(dir + "/" + link));
    for (Device &device : *devices)
      if (device.name == target && (device.*field).empty()) device.*field = link;
  }
}

// ttyS2 before ttyS10: the name's text, then its number.
bool name_order(const Device &a, const Device &b) {
  size_t da = a.name.find_last_not_of("0123456789") + 1, db = b.name.find_last_not_of("0123456789") + 1;
  int text = a.name.compare(0, da, b.name, 0, db);
  if (text != 0) return text < 0;
  if (a.name.size() - da != b.name.size() - db) return a.name.size() - da < b.name.size() - db;
  return a.name < b.name;
}

// Texts from sysfs, and above all from a USB device's descriptors, can
// hold any byte: only printable ASCII is shown as it is, and a blank only
// inside quotes, so that every field is one word or one quoted text.
std::string escaped(const std::string &text, bool in_quotes) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain || (c == ' ' && in_quotes)) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return out;
}

std::string word(const std::string &text) { return escaped(text, false); }

std::string quoted(const std::string &text) { return quoted_device_text(text); }

int table_number(const std::string &path) {
  for (int i = 0; i < ComportCount(); ++i)
    if (path == ComportName(i)) return i + 1;
  return 0;
}

void print_device(const Device &device, FILE *out) {
  std::string path = "/dev/" + device.name;
  std::string line = word(path);
  if (int number = table_number(path)) line += "  port " + std::to_string(number);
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

}  // namespace

std::string printable_device_text(const std::string &text) { return escaped(text, true); }

std::string quoted_device_text(const std::string &text) { return "\"" + escaped(text, true) + "\""; }

int list_serial_devices(const char *root, FILE *out) {
  const std::string base = root ? root : "";
  const std::string ttys = base + "/sys/class/tty";
  std::vector<Device> devices;
  for (const std::string &name : entries(ttys)) {
    std::string tty = ttys + "/" + name;
    if (!exists(tty + "/device")) continue;
    if (read_attribute(tty + "/type") == "0") continue;
    char real[PATH_MAX];
    if (!realpath((tty + "/device").c_str(), real)) continue;
    Device device;
    device.name = name;
    device.driver = driver_of(real);
    read_usb(real, &device);
    devices.push_back(device);
  }
  match_links(base + "/dev/serial/by-id", &devices, &Device::by_id);
  match_links(base + "/dev/serial/by-path", &devices, &Device::by_path);
  std::sort(devices.begin(), devices.end(), name_order);
  for (const Device &device : devices) print_device(device, out);
  return static_cast<int>(devices.size());
}
