// The tree is laid out the way the kernel and udev lay it out, so that the
// device list walks it exactly as it walks a machine's.
#include "device_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Cuts at the last slash: "/sys/bus" gives "/sys", and "/sys" gives an empty string, for which
// make_dirs() does nothing.
std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

}  // namespace

void DeviceTree::usb_serial(const std::string& name, const std::string& usb, const std::string& driver,
                            const std::vector<std::string>& ids) {
  std::string device = usb_device(usb, ids);
  // For "1-2" and "ttyUSB0" the port ends in 1-2/1-2:1.0/ttyUSB0, one level deeper than acm() puts
  // its tty.
  std::string port = device + "/" + usb + ":1.0/" + name;
  driver_link(port, driver, "usb-serial");
  tty(port, name);
}

void DeviceTree::acm(const std::string& name, const std::string& usb, const std::vector<std::string>& ids) {
  std::string interface = usb_device(usb, ids) + "/" + usb + ":1.0";
  driver_link(interface, "cdc_acm", "usb");
  tty(interface, name);
}

void DeviceTree::uart(const std::string& name, const std::string& controller, const std::string& driver,
                      const std::string& type) {
  std::string hardware = "/sys/devices/pnp0/" + controller;
  driver_link(hardware, driver, "pnp");
  // Controller "00:01" gives .../00:01/00:01:0/00:01:0.0; each of the three levels gets its own
  // driver and subsystem links.
  std::string port = hardware + "/" + controller + ":0/" + controller + ":0.0";
  driver_link(parent(port), "ctrl", "serial-base");
  driver_link(port, "port", "serial-base");
  std::string tty_dir = tty(port, name);
  write(tty_dir + "/type", type + "\n");
}

void DeviceTree::console(const std::string& name) {
  std::string dir = "/sys/devices/virtual/tty/" + name;
  make_dirs(dir);
  link("../../devices/virtual/tty/" + name, "/sys/class/tty/" + name);
}

void DeviceTree::by_id(const std::string& link_name, const std::string& tty_name) {
  // Two levels up from /dev/serial/by-id is /dev. The link is made whether or not a node of that
  // name exists in the tree.
  link("../../" + tty_name, "/dev/serial/by-id/" + link_name);
}

void DeviceTree::by_path(const std::string& link_name, const std::string& tty_name) {
  link("../../" + tty_name, "/dev/serial/by-path/" + link_name);
}

void DeviceTree::fifo(const std::string& path) {
  make_dirs(parent(path));
  if (mkfifo((root_ + path).c_str(), 0644) != 0) fail("mkfifo " + path);
}

void DeviceTree::write(const std::string& path, const std::string& text) {
  make_dirs(parent(path));
  FILE* file = fopen((root_ + path).c_str(), "w");
  if (file == nullptr) fail("fopen " + path);
  fputs(text.c_str(), file);
  fclose(file);
}

void DeviceTree::make_dirs(const std::string& path) {
  // Starts past the leading slash, so "/sys/bus" makes "/sys", then "/sys/bus". The result of
  // mkdir is ignored because shared parents often exist already. root_ itself is not created here.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') mkdir((root_ + path.substr(0, at)).c_str(), 0755);
  }
}

void DeviceTree::link(const std::string& target, const std::string& path) {
  make_dirs(parent(path));
  // The target is stored as given, without root_, so it has to be relative to resolve inside the
  // tree. An existing link is an error: adding the same device or tty name twice throws.
  if (symlink(target.c_str(), (root_ + path).c_str()) != 0) fail("symlink " + path);
}

// A link from `from` to the absolute tree path `to`, written relative as
// sysfs writes it.
void DeviceTree::relative_link(const std::string& to, const std::string& from) {
  std::string up;
  // One "../" per slash, plus one below: from "/sys/class/tty/ttyS0" the directory "sys/class/tty"
  // has two slashes, so three steps reach the tree's root. `from` must lie below at least one
  // directory.
  for (char c : parent(from).substr(1)) up += c == '/' ? "../" : "";
  link("../" + up + to.substr(1), from);
}

void DeviceTree::driver_link(const std::string& device, const std::string& driver, const std::string& bus) {
  make_dirs(device);
  make_dirs("/sys/bus/" + bus + "/drivers/" + driver);
  relative_link("/sys/bus/" + bus + "/drivers/" + driver, device + "/driver");
  relative_link("/sys/bus/" + bus, device + "/subsystem");
}

std::string DeviceTree::usb_device(const std::string& usb, const std::vector<std::string>& ids) {
  std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb;
  const char* files[] = {"idVendor", "idProduct", "manufacturer", "product", "serial"};
  // Files pair with ids by position; missing ids leave their files out, and any past the fifth are
  // dropped.
  for (size_t i = 0; i < ids.size() && i < 5; ++i) write(device + "/" + files[i], ids[i] + "\n");
  // With no ids, no write() has made the directory yet.
  make_dirs(device);
  return device;
}

// The tty's class directory below `device`, with its device link.
std::string DeviceTree::tty(const std::string& device, const std::string& name) {
  std::string dir = device + "/tty/" + name;
  make_dirs(dir);
  // The link sits in device/tty/name, so three steps up is the parent of `device`, and its last
  // component leads back down: "../../../1-2:1.0".
  link("../../../" + device.substr(device.rfind('/') + 1), dir + "/device");
  relative_link(dir, "/sys/class/tty/" + name);
  return dir;
}

}  // namespace sim
