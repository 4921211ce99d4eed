// The serial module's operations over fake::Serial.
#include "fake_serial.h"

#include <cerrno>

#include "rs232.h"

namespace fake {

Serial &serial() {
  static Serial port;
  return port;
}

void reset() { serial() = Serial(); }

void deliver(const std::vector<int> &bytes) {
  for (int b : bytes) serial().input.push_back(b);
}

void deliver_after(size_t written, const std::vector<int> &bytes) {
  serial().held.push_back({written, bytes});
}

}  // namespace fake

namespace {

// Moves held input whose moment has come into the input queue.
void release_held() {
  fake::Serial &s = fake::serial();
  for (auto it = s.held.begin(); it != s.held.end();) {
    if (s.output.size() >= it->after_written) {
      for (int b : it->bytes) s.input.push_back(b);
      it = s.held.erase(it);
    } else {
      ++it;
    }
  }
}

int write_bytes(const unsigned char *buf, int size) {
  fake::Serial &s = fake::serial();
  s.write_sizes.push_back(size);
  if (s.writes_fail || static_cast<int>(s.write_sizes.size()) - 1 == s.failing_write) {
    errno = EIO;
    return -1;
  }
  s.output.insert(s.output.end(), buf, buf + size);
  release_held();
  return size;
}

}  // namespace

int OpenComport(int, int, int, int) { return 0; }
void CloseComport(int) {}

int PollComport(int, unsigned char *buf, int size) {
  fake::Serial &s = fake::serial();
  s.read_sizes.push_back(size);
  release_held();
  while (!s.input.empty() && s.input.front() == fake::kBreak) s.input.pop_front();
  if (s.input.empty() || s.input.front() == fake::kTimeout) {
    if (!s.input.empty()) s.input.pop_front();
    ++s.timeouts;
    return 0;
  }
  int got = 0;
  while (got < size && !s.input.empty() && s.input.front() >= 0) {
    buf[got++] = static_cast<unsigned char>(s.input.front());
    s.input.pop_front();
  }
  return got;
}

int SendByte(int, unsigned char byte) { return write_bytes(&byte, 1) == 1 ? 1 : 0; }

int ReceiveByte(int port) {
  unsigned char byte;
  return PollComport(port, &byte, 1) == 1 ? byte : -1;
}

int ByteReady(int) {
  fake::Serial &s = fake::serial();
  release_held();
  while (!s.input.empty() && s.input.front() == fake::kBreak) s.input.pop_front();
  return !s.input.empty() && s.input.front() >= 0;
}

void ClearInput(int) {
  fake::Serial &s = fake::serial();
  ++s.flushes;
  if (s.clear_discards_input) s.input.clear();
}

int SendBuf(int, const unsigned char *buf, int size) { return write_bytes(buf, size); }

int SetDTR(int) {
  fake::serial().dtr.push_back("set");
  return 1;
}

int ClrDTR(int) {
  fake::serial().dtr.push_back("clr");
  return 1;
}

int SetRTS(int) {
  fake::serial().rts.push_back("set");
  return 1;
}

int ClrRTS(int) {
  fake::serial().rts.push_back("clr");
  return 1;
}

int IsCTSEnabled(int) { return 1; }
int ComportCount() { return 22; }

const char *ComportName(int port) { return ShortportName(port); }

const char *ShortportName(int port) {
  static const char *const names[] = {
      "/dev/ttyS0",  "/dev/ttyS1",  "/dev/ttyS2",   "/dev/ttyS3",   "/dev/ttyS4",   "/dev/ttyS5",
      "/dev/ttyS6",  "/dev/ttyS7",  "/dev/ttyS8",   "/dev/ttyS9",   "/dev/ttyS10",  "/dev/ttyS11",
      "/dev/ttyS12", "/dev/ttyS13", "/dev/ttyS14",  "/dev/ttyS15",  "/dev/ttyUSB0", "/dev/ttyUSB1",
      "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5"};
  return port >= 0 && port < 22 ? names[port] : nullptr;
}

void cprintf(int port, const char *text) {
  for (; *text; ++text) SendByte(port, static_cast<unsigned char>(*text));
}
