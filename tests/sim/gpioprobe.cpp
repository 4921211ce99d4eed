// gpioprobe: asks a GPIO chip step by step, for testing the interposer's
// model of the GPIO character device without kestrin.
//
//   gpioprobe PATH STEP...
//     info      GPIO_GET_CHIPINFO_IOCTL: "info 0 NAME LABEL LINES"
//     line:N    GPIO_V2_GET_LINEINFO_IOCTL: "line:N 0 used|free in|out CONSUMER"
//     pad:N     the same with a reserved field set (the kernel refuses it)
//     out:N:V   request line N as an output at value V (consumer "gpioprobe")
//     in:N      request line N as an input
//     set:V     GPIO_V2_LINE_SET_VALUES_IOCTL on the latest request
//     get       GPIO_V2_LINE_GET_VALUES_IOCTL: "get 0 V"
//     close     close the latest request
//     node      PATH looked at as a chip is before it is opened: through an
//               O_PATH descriptor, its type, device number and subsystem,
//               the chip information asked of it, then of the chip reopened
//               through /proc/self/fd: "node chr 254:0 gpio -9 0"
//
// Prints one line per step, "STEP RESULT ...", RESULT being 0 or -errno.
// Exit status 1 when the chip cannot be opened (after "open -errno").
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

int result(int rc) { return rc == 0 ? 0 : -errno; }

int request(int chip, unsigned offset, bool output, int value, int* fd) {
  struct gpio_v2_line_request r;
  memset(&r, 0, sizeof r);
  r.offsets[0] = offset;
  r.num_lines = 1;
  strcpy(r.consumer, "gpioprobe");
  r.config.flags = output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  if (output) {
    r.config.num_attrs = 1;
    r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    r.config.attrs[0].attr.values = static_cast<__u64>(value);
    r.config.attrs[0].mask = 1;
  }
  int rc = result(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r));
  if (rc == 0) *fd = r.fd;
  return rc;
}

void line_step(int chip, const std::string& step, unsigned offset, bool padded) {
  struct gpio_v2_line_info info;
  memset(&info, 0, sizeof info);
  info.offset = offset;
  if (padded) info.padding[0] = 1;
  int rc = result(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info));
  if (rc != 0) {
    printf("%s %d\n", step.c_str(), rc);
    return;
  }
  printf("%s 0 %s %s %s\n", step.c_str(), (info.flags & GPIO_V2_LINE_FLAG_USED) ? "used" : "free",
         (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) ? "out" : "in", info.consumer[0] ? info.consumer : "-");
}

int chip_info(int chip) {
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  return result(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info));
}

void node_step(const char* path) {
  int node = open(path, O_PATH | O_CLOEXEC);
  struct stat st;
  if (node < 0 || fstat(node, &st) != 0) {
    printf("node %d\n", -errno);
    return;
  }
  char link[64], subsystem[256] = "-";
  snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev), minor(st.st_rdev));
  ssize_t n = readlink(link, subsystem, sizeof subsystem - 1);
  if (n > 0) subsystem[n] = '\0';
  const char* slash = strrchr(subsystem, '/');
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", node);
  int chip = open(self, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  printf("node %s %u:%u %s %d %d\n", S_ISCHR(st.st_mode) ? "chr" : "other", major(st.st_rdev), minor(st.st_rdev),
         slash != nullptr ? slash + 1 : subsystem, chip_info(node), chip < 0 ? -errno : chip_info(chip));
  if (chip >= 0) close(chip);
  close(node);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: gpioprobe PATH STEP...\n");
    return 1;
  }
  int chip = open(argv[1], O_RDWR | O_CLOEXEC);
  if (chip < 0) {
    printf("open %d\n", -errno);
    return 1;
  }
  int fd = -1;
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "node") {
      node_step(argv[1]);
    } else if (step == "info") {
      struct gpiochip_info info;
      memset(&info, 0, sizeof info);
      int rc = result(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info));
      printf("info %d %s %s %u\n", rc, info.name, info.label, info.lines);
    } else if (step.compare(0, 5, "line:") == 0 || step.compare(0, 4, "pad:") == 0) {
      line_step(chip, step, static_cast<unsigned>(atoi(step.c_str() + step.find(':') + 1)), step[0] == 'p');
    } else if (step.compare(0, 4, "out:") == 0) {
      size_t colon = step.find(':', 4);
      int value = colon == std::string::npos ? 0 : atoi(step.c_str() + colon + 1);
      printf("%s %d\n", step.c_str(), request(chip, static_cast<unsigned>(atoi(step.c_str() + 4)), true, value, &fd));
    } else if (step.compare(0, 3, "in:") == 0) {
      printf("%s %d\n", step.c_str(), request(chip, static_cast<unsigned>(atoi(step.c_str() + 3)), false, 0, &fd));
    } else if (step.compare(0, 4, "set:") == 0) {
      struct gpio_v2_line_values values = {static_cast<__u64>(atoi(step.c_str() + 4)), 1};
      printf("%s %d\n", step.c_str(), result(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values)));
    } else if (step == "get") {
      struct gpio_v2_line_values values = {0, 1};
      int rc = result(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values));
      printf("get %d %u\n", rc, static_cast<unsigned>(values.bits));
    } else if (step == "close") {
      printf("close %d\n", result(close(fd)));
      fd = -1;
    } else {
      fprintf(stderr, "gpioprobe: unknown step %s\n", step.c_str());
      return 1;
    }
  }
  return 0;
}
