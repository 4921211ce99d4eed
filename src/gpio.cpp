// The GPIO reset line, through the character device's uAPI v2 (linux/gpio.h):
// chip and line information to check the line before the run, a line
// request for the pulse. The sysfs GPIO interface is deprecated and unused.
//
// A node is opened as a chip only once it has been seen to be one: opening
// a serial device raises DTR, whatever the flags, which resets the board
// behind it, and without carrier a blocking open never returns.
#include "gpio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "access.h"
#include "events.h"
#include "printable.h"

namespace {

const char kConsumer[] = "kestrin";
const char kDefaultChip[] = "gpiochip0";
const char kListHint[] = "(ls /dev/gpiochip*)";
const size_t kChipCapacity = 256;

char chip_given[kChipCapacity];  // as the command line named it, for the messages
char chip_path[kChipCapacity];   // the device node
uint32_t line_offset = 0;
bool inverted = false;
char line_name[kChipCapacity + 40];

// The request's descriptor while the line is held, for the signal handler.
volatile sig_atomic_t request_fd = -1;

// Physical levels: RESn is active low; through a transistor, active high.
int idle_level() { return inverted ? 0 : 1; }
int active_level() { return inverted ? 1 : 0; }

void usage_error() {
  report_error(ErrorClass::usage, "Error: GPIO reset must be gpio:[CHIP:]LINE[:inverted], such as gpio:17 or gpio:gpiochip4:17\n");
}

// A line offset: decimal digits only, at most nine of them.
bool parse_offset(const std::string &text, uint32_t *offset) {
  if (text.empty() || text.size() > 9) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  *offset = value;
  return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

// Only a node named as a GPIO chip is opened: any other device (a serial
// port, whose open raises DTR) is refused before it is touched.
bool names_gpio_chip(const std::string &chip) {
  size_t slash = chip.rfind('/');
  std::string base = slash == std::string::npos ? chip : chip.substr(slash + 1);
  return base.compare(0, 8, "gpiochip") == 0 && base.size() > 8 &&
         base.find_first_not_of("0123456789", 8) == std::string::npos;
}

// Whether the character device belongs to the kernel's GPIO bus, whose
// chips are the only devices of /sys/dev/char with "subsystem" ../bus/gpio.
bool in_gpio_subsystem(dev_t device) {
  char link[64], target[256];
  snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char *slash = strrchr(target, '/');
  return strcmp(slash != nullptr ? slash + 1 : target, "gpio") == 0;
}

const int kNotAChip = -2;

// Opens the GPIO chip at `path` for `access` (O_RDONLY or O_RDWR); -1 with
// errno, or kNotAChip for anything else, which is left unopened. The node
// is looked at through an O_PATH descriptor, which opens no device, and the
// chip is then opened through that descriptor, so a node swapped meanwhile
// is never what gets opened.
int open_gpio_chip(const char *path, int access) {
  int node = open(path, O_PATH | O_CLOEXEC);
  if (node < 0) return -1;
  struct stat info;
  int fd = kNotAChip;
  if (fstat(node, &info) == 0 && S_ISCHR(info.st_mode) && in_gpio_subsystem(info.st_rdev)) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", node);
    fd = open(self, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  int err = errno;
  close(node);
  errno = err;
  return fd;
}

// Opens the chip; -1 after the error line and, for a refused open, the hint.
int open_chip() {
  int fd = open_gpio_chip(chip_path, O_RDWR);
  if (fd >= 0) return fd;
  int err = errno;
  if (fd == kNotAChip) {
    report_error(ErrorClass::port, "Error: %s is not a GPIO chip %s\n", printable_device_text(chip_given).c_str(), kListHint);
  } else if (err == ENOENT || err == ENOTDIR) {
    report_error(ErrorClass::port, "Error: no such GPIO chip: %s %s\n", chip_given, kListHint);
  } else {
    report_error(err == EACCES || err == EPERM ? ErrorClass::permission : ErrorClass::port, "Error: cannot open GPIO chip %s: %s\n", chip_path, strerror(err));
    if (err == EACCES || err == EPERM) hint_no_access(chip_path);
  }
  return -1;
}

bool read_line_info(int chip, struct gpio_v2_line_info *info) {
  memset(info, 0, sizeof *info);
  info->offset = line_offset;
  if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, info) == 0) return true;
  report_error(ErrorClass::io, "Error: cannot read %s: %s\n", line_name, strerror(errno));
  return false;
}

void report_busy(const struct gpio_v2_line_info &info) {
  char consumer[sizeof info.consumer + 1] = {};
  memcpy(consumer, info.consumer, sizeof info.consumer);
  report_error(ErrorClass::busy, "Error: %s is busy: used by %s\n", line_name,
          consumer[0] ? printable_device_text(consumer).c_str() : "an unnamed consumer");
}

}  // namespace

bool is_gpio_reset(const char *value) { return strncmp(value, "gpio", 4) == 0; }

bool gpio_reset_parse(const char *value) {
  std::vector<std::string> parts = split(value, ':');
  if (parts.size() < 2 || parts.size() > 4 || parts[0] != "gpio") {
    usage_error();
    return false;
  }
  parts.erase(parts.begin());
  bool invert = parts.size() > 1 && parts.back() == "inverted";
  if (invert) parts.pop_back();
  std::string chip = parts.size() == 2 ? parts[0] : kDefaultChip;
  uint32_t offset;
  if (parts.size() > 2 || !parse_offset(parts.back(), &offset) || chip.empty()) {
    usage_error();
    return false;
  }
  std::string path = chip.find('/') == std::string::npos ? "/dev/" + chip : chip;
  if (!names_gpio_chip(chip) || path.size() >= kChipCapacity) {
    report_error(ErrorClass::usage, "Error: %s is not a GPIO chip: name it as gpiochipN or /dev/gpiochipN %s\n",
            printable_device_text(chip).c_str(), kListHint);
    return false;
  }
  snprintf(chip_given, sizeof chip_given, "%s", chip.c_str());
  snprintf(chip_path, sizeof chip_path, "%s", path.c_str());
  line_offset = offset;
  inverted = invert;
  snprintf(line_name, sizeof line_name, "GPIO line %u of %s", static_cast<unsigned>(offset), chip_given);
  return true;
}

const char *gpio_reset_name() { return line_name; }

bool gpio_reset_check() {
  int chip = open_chip();
  if (chip < 0) return false;
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  bool ok = false;
  struct gpio_v2_line_info line;
  if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
    report_error(ErrorClass::port, "Error: %s is not a GPIO chip: %s %s\n", chip_path, strerror(errno), kListHint);
  } else if (line_offset >= info.lines) {
    if (info.lines == 0)
      report_error(ErrorClass::usage, "Error: %s has no line %u: it has no lines\n", chip_given, static_cast<unsigned>(line_offset));
    else
      report_error(ErrorClass::usage, "Error: %s has no line %u: its lines are 0 to %u\n", chip_given,
              static_cast<unsigned>(line_offset), static_cast<unsigned>(info.lines - 1));
  } else if (read_line_info(chip, &line)) {
    ok = (line.flags & GPIO_V2_LINE_FLAG_USED) == 0;
    if (!ok) report_busy(line);
  }
  close(chip);
  return ok;
}

bool gpio_reset_hold() {
  int chip = open_chip();
  if (chip < 0) return false;
  struct gpio_v2_line_request request;
  memset(&request, 0, sizeof request);
  request.offsets[0] = line_offset;
  request.num_lines = 1;
  snprintf(request.consumer, sizeof request.consumer, "%s", kConsumer);
  // Output from the moment it is requested, at the idle level: taking the
  // line makes no edge.
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  request.config.num_attrs = 1;
  request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  request.config.attrs[0].attr.values = static_cast<uint64_t>(idle_level());
  request.config.attrs[0].mask = 1;
  // A signal between the request and the store below ends the process,
  // whose exit releases the line, still at its idle level.
  bool held = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) == 0;
  if (held) {
    request_fd = request.fd;
  } else if (errno == EBUSY) {
    struct gpio_v2_line_info line;
    if (read_line_info(chip, &line)) report_busy(line);
  } else {
    report_error(ErrorClass::port, "Error: cannot request %s: %s\n", line_name, strerror(errno));
  }
  close(chip);
  return held;
}

bool gpio_reset_drive(bool active) {
  struct gpio_v2_line_values values;
  memset(&values, 0, sizeof values);
  values.bits = static_cast<uint64_t>(active ? active_level() : idle_level());
  values.mask = 1;
  if (request_fd >= 0 && ioctl(request_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0) return true;
  report_error(ErrorClass::io, "Error: cannot drive %s: %s\n", line_name, request_fd >= 0 ? strerror(errno) : "not requested");
  return false;
}

void gpio_reset_release() {
  int fd = request_fd;
  if (fd < 0) return;
  request_fd = -1;
  // Idle first: a driver may keep a freed line at its last level, and a
  // pulse cut short would hold the chip in reset.
  struct gpio_v2_line_values idle;
  memset(&idle, 0, sizeof idle);
  idle.bits = static_cast<uint64_t>(idle_level());
  idle.mask = 1;
  int err = errno;
  ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &idle);
  close(fd);
  errno = err;
}

int list_gpio_chips(FILE *out) {
  std::vector<std::string> names;
  if (DIR *dev = opendir("/dev")) {
    while (struct dirent *entry = readdir(dev))
      if (names_gpio_chip(entry->d_name)) names.push_back(entry->d_name);
    closedir(dev);
  }
  // gpiochip2 before gpiochip10.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  int count = 0;
  for (const std::string &name : names) {
    std::string path = "/dev/" + name;
    // Opening a chip changes none of its lines; only a line request would.
    int chip = open_gpio_chip(path.c_str(), O_RDONLY);
    if (chip == -1 && errno == ENOENT) continue;  // gone since the directory was read
    if (chip == kNotAChip) {
      fprintf(out, "%s  not a GPIO chip\n", path.c_str());
      continue;
    }
    ++count;
    if (chip < 0) {
      char why[80];
      if (errno == EACCES || errno == EPERM)
        describe_no_access(path.c_str(), why, sizeof why);
      else
        snprintf(why, sizeof why, "%s", strerror(errno));
      fprintf(out, "%s  gpio chip  %s\n", path.c_str(), why);
      continue;
    }
    struct gpiochip_info info;
    memset(&info, 0, sizeof info);
    if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
      std::string label(info.label, strnlen(info.label, sizeof info.label));
      fprintf(out, "%s  gpio chip  label %s  lines %u\n", path.c_str(), quoted_device_text(label).c_str(),
              static_cast<unsigned>(info.lines));
    } else {
      fprintf(out, "%s  gpio chip  %s\n", path.c_str(), strerror(errno));
    }
    close(chip);
  }
  return count;
}
