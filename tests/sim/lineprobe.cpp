// lineprobe: drives one serial port step by step, for testing the
// interposer's model of a USB adapter's driver without kestrin.
//
//   lineprobe PATH BAUD STEP...
//     w:N   write N bytes (0, 1, 2, ... modulo 256) in one call
//     q     ask TIOCOUTQ how many bytes are still queued
//     d     tcdrain
//     f     tcflush(TCOFLUSH)
//     s:MS  sleep MS milliseconds
//
// Prints one line per step, "STEP RESULT T_NS", where T_NS is
// CLOCK_MONOTONIC when the step returned. Exit status 1 on a bad argument or
// a port that cannot be set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

speed_t speed_code(int baud) {
  switch (baud) {
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

int open_raw(const char* path, int baud) {
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  cfsetispeed(&t, speed_code(baud));
  cfsetospeed(&t, speed_code(baud));
  return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

long step(int fd, const std::string& op) {
  if (op.rfind("w:", 0) == 0) {
    std::vector<unsigned char> bytes(std::strtoul(op.c_str() + 2, nullptr, 10));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return static_cast<long>(write(fd, bytes.data(), bytes.size()));
  }
  if (op == "q") {
    int queued = -1;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
  }
  if (op == "d") return tcdrain(fd);
  if (op == "f") return tcflush(fd, TCOFLUSH);
  if (op.rfind("s:", 0) == 0) return usleep(static_cast<useconds_t>(std::atoi(op.c_str() + 2)) * 1000u);
  return -2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || speed_code(std::atoi(argv[2])) == B0) {
    fprintf(stderr, "usage: lineprobe PATH 19200|57600|115200|230400 STEP...\n");
    return 1;
  }
  int fd = open_raw(argv[1], std::atoi(argv[2]));
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    long result = step(fd, argv[i]);
    if (result == -2) {
      fprintf(stderr, "lineprobe: unknown step %s\n", argv[i]);
      return 1;
    }
    printf("%s %ld %lld\n", argv[i], result, now_ns());
  }
  close(fd);
  return 0;
}
