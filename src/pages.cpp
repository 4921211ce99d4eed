// The page protocol's client (pages.h): frames and their stuffing, sync,
// LRC, pages, the follow-on file's upload and the reply reader's state. Uses
// the name rule, the settings, the serial module and the progress line.
#include "pages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "delay.h"
#include "events.h"
#include "image.h"
#include "progress.h"
#include "rs232.h"
#include "settings.h"
#include "signals.h"

using namespace settings;

int save_data = 0;

namespace {

const int kPageSize = 512;
const uint32_t kMaxPagedFile = 1u << 24;  // the page offset has 24 bits
const int kSends = 5;
const uint32_t kEndOfFile = 0xFFFFFE;
const int kEscape = 0x1FF;
const int kPending = 0x100;

bool holds_pending_byte() { return save_data > kPending && save_data < kEscape; }

// One byte of the reply stream, with five tries of the read timeout;
// kReadFailed when the port itself failed.
int read_reply_byte(int port) {
  for (int tries = 0; tries < 5; ++tries) {
    int byte = ReceiveByte(port);
    if (diagnose >= 2) fprintf(stderr, "Read result %d\n", byte);
    if (byte >= 0) return byte;
    if (byte == -2) return kReadFailed;
  }
  if (diagnose >= 2) fprintf(stderr, "Read result %d\n", -1);
  return -1;
}

int data_byte(int byte) {
  if (diagnose >= 2) fprintf(stderr, "Read byte 0x%02x\n", byte);
  return byte;
}

// A frame as it goes on the line, built whole so that it takes one write:
// at most a page and its two header longs, every byte stuffed.
struct Frame {
  unsigned char bytes[2 * (8 + kPageSize)];
  int length = 0;
};

void add_data(Frame *frame, unsigned char byte) {
  if (diagnose >= 2) fprintf(stderr, "Sending byte 0x%02x\n", byte);
  frame->bytes[frame->length++] = byte;
  if (byte == 0xFF) frame->bytes[frame->length++] = 0x00;  // 0xFF followed by non-zero is a sync
}

void add_long(Frame *frame, uint32_t value) {
  for (int i = 0; i < 4; ++i) add_data(frame, static_cast<unsigned char>(value >> (8 * i)));
}

// A port that takes nothing is given one read timeout before it counts as dead.
int send_frame(int port, const Frame &frame) { return SendAll(port, frame.bytes, frame.length, timeout) < 0 ? -1 : 0; }

}  // namespace

int orv_WriteByte(int port, unsigned char byte) {
  Frame frame;
  add_data(&frame, byte);
  return send_frame(port, frame);
}

int orv_WriteLong(int port, uint32_t value) {
  Frame frame;
  add_long(&frame, value);
  return send_frame(port, frame);
}

int orv_WriteSync(int port, int cpu) {
  Frame frame;
  frame.bytes[frame.length++] = 0xFF;
  frame.bytes[frame.length++] = static_cast<unsigned char>(cpu);
  return send_frame(port, frame);
}

int orv_WritePage(int port, const unsigned char *page, uint32_t offset, int cpu) {
  if (diagnose >= 1) fprintf(stderr, "Sending page %08lX\n", static_cast<unsigned long>(offset));
  Frame frame;
  add_long(&frame, offset | static_cast<uint32_t>(cpu) << 24);
  add_long(&frame, kPageSize);
  for (int i = 0; i < kPageSize; ++i) add_data(&frame, page[i]);
  return send_frame(port, frame);
}

int orv_WriteEnd(int port, int cpu) {
  Frame frame;
  add_long(&frame, static_cast<uint32_t>(cpu) << 24 | kEndOfFile);
  add_long(&frame, 0);
  return send_frame(port, frame);
}

int orv_ReadByte(int port, int cpu) {
  if (holds_pending_byte()) {
    int held = save_data - kPending;
    save_data = 0;
    return data_byte(held);
  }
  for (;;) {
    int byte = read_reply_byte(port);
    if (byte == kReadFailed) return kReadFailed;
    if (byte < 0) return -1;
    if (save_data != kEscape) {
      if (byte != 0xFF) return data_byte(byte);
      save_data = kEscape;
      continue;
    }
    if (byte == cpu) {
      save_data = 0;
      if (diagnose >= 2) fprintf(stderr, "Read sync for cpu %d\n", cpu);
      return -2;
    }
    if (byte == 0x00) {
      save_data = 0;
    } else if (byte != 0xFF) {
      save_data = kPending + byte;  // not data: taken again by the next call
    }
    return data_byte(0xFF);
  }
}

int orv_ReadSync(int port, int cpu) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    int first = ReceiveByte(port);
    int second = first == 0xFF ? ReceiveByte(port) : 0;
    if (first == -2 || second == -2) return kReadFailed;
    if (first == 0xFF && second == cpu) return 1;
    if (attempt < 6 && synctime > 0) mdelay(synctime);
  }
  return 0;
}

unsigned char orv_LRC(const unsigned char *data, int count) {
  unsigned char lrc = 0;
  for (int i = 0; i < count; ++i) lrc ^= data[i];
  return lrc;
}

int line_failed = 0;

namespace {

// A port that failed (an adapter pulled out, a line hung up) ends the
// transfer at once: nothing sent after it could arrive.
bool port_failed(int port, const char *what, FileUpload *upload) {
  int err = errno;
  const char *reason = err == ETIMEDOUT ? "the port took no bytes within the read timeout" : strerror(err);
  progress_clear();
  report_error(ErrorClass::io, "Error: %s %s failed: %s\n", what, ShortportName(port), reason);
  upload_fail(upload, "%s %s failed: %s", what, ShortportName(port), reason);
  line_failed = 1;
  return false;
}

// Sends one page until the loader confirms it; false after five sends.
// Each send is judged by its own reply only: whatever is still pending from
// an earlier one (a late answer, a byte the reader held back) is dropped
// before the frame goes out.
bool send_page(int port, const unsigned char *page, uint32_t offset, FileUpload *upload) {
  const int cpu = upload->cpu;
  unsigned char lrc = orv_LRC(page, kPageSize);
  bool loader_answered = false;  // a sync pair came back for any send
  for (int send = 0; send < kSends; ++send) {
    if (send > 0) {
      ++upload->resent;
      progress_update();
    }
    if (send > 0 && verbose) {
      progress_clear();
      fprintf(stderr, "Retry %d\n", send);
    }
    ClearInput(port);
    save_data = 0;
    if (orv_WritePage(port, page, offset, cpu) != 0) return port_failed(port, "write to", upload);
    mdelay(25);
    // On a terminal the progress line takes the place of the dots.
    if (verbose && !progress_showing()) fprintf(stderr, ".");
    int synced = orv_ReadSync(port, cpu);
    if (synced == kReadFailed) return port_failed(port, "read from", upload);
    if (!synced) {
      progress_clear();
      report_warning("Warning: no sync received for addr %08x\n", static_cast<unsigned>(offset));
      continue;
    }
    loader_answered = true;
    int reply = orv_ReadByte(port, cpu);
    if (reply == kReadFailed) return port_failed(port, "read from", upload);
    if (reply == lrc) return true;
    progress_clear();
    if (reply < 0)
      report_warning("Warning: no LRC received for addr %08x\n", static_cast<unsigned>(offset));
    else
      report_warning("Warning: incorrect LRC for addr %08x - expected 0x%02x, received 0x%02x\n",
              static_cast<unsigned>(offset), lrc, reply);
  }
  progress_clear();
  report_error(ErrorClass::pages, "Error: too many retries for addr %08x\n", static_cast<unsigned>(offset));
  if (!loader_answered)
    fprintf(stderr,
            "hint: no page loader answers on %s: does the first file start one, and is the cpu (-c, --cpu) "
            "right?\n",
            ShortportName(port));
  upload_fail(upload, "too many retries for addr %08x", static_cast<unsigned>(offset));
  return false;
}

void report_too_large(const char *path, FileUpload *upload) {
  progress_clear();
  report_error(ErrorClass::file, "Error: %s is larger than %lu bytes - too large for the page loader\n", path,
          static_cast<unsigned long>(kMaxPagedFile));
  upload_fail(upload, "larger than %lu bytes", static_cast<unsigned long>(kMaxPagedFile));
}

// Sends the pages of an open file; true when every page was confirmed and
// the end-of-file frame went out.
bool send_pages(int port, FILE *file, const char *path, FileUpload *upload) {
  const int cpu = upload->cpu;
  ClearInput(port);
  if (orv_WriteSync(port, cpu) != 0) return port_failed(port, "write to", upload);
  for (uint32_t offset = 0;; offset += kPageSize) {
    unsigned char page[kPageSize] = {};
    size_t got = fread(page, 1, sizeof page, file);
    if (ferror(file)) {
      const char *reason = strerror(errno);
      progress_clear();
      report_error(ErrorClass::file, "Error: cannot read %s: %s\n", path, reason);
      upload_fail(upload, "cannot read: %s", reason);
      return false;
    }
    if (got == 0) break;
    if (offset >= kMaxPagedFile) {
      report_too_large(path, upload);
      return false;
    }
    signals_set_page(offset);
    if (!send_page(port, page, offset, upload)) return false;
    ++upload->pages;
    upload->bytes += got;
    progress_update();
  }
  if (orv_WriteEnd(port, cpu) != 0) return port_failed(port, "write to", upload);
  if (verbose && !progress_showing()) fprintf(stderr, "\n");
  return true;
}

}  // namespace

void orv_upload(int port, const char *name, int cpu) {
  FileUpload upload;
  upload_prepare(&upload, name, cpu);
  orv_upload_file(port, &upload);
}

int orv_upload_file(int port, FileUpload *upload) {
  upload_begin(upload);
  char path[kNameCapacity + 1];
  announce("the opening of ", upload->name);  // a FIFO waits here for its writer
  FILE *file = open_image(upload->name, path, false);
  if (!file) {
    upload_fail(upload, "unable to open file %s", path);
  } else if (line_failed) {
    upload_fail(upload, "not sent, the port failed");
  } else {
    struct stat info;
    bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    if (regular) upload->size = static_cast<int64_t>(info.st_size);
    if (regular && static_cast<uint64_t>(info.st_size) > kMaxPagedFile) {
      report_too_large(path, upload);
    } else {
      announce("the upload of ", upload->name);
      progress_start(upload, path, diagnose == 0 && !quiet);
      if (!send_pages(port, file, path, upload)) upload_fail(upload, "not confirmed");
    }
    fclose(file);
  }
  upload_end(upload);
  progress_finish();
  if (!upload->ok) transfer_failed = 1;
  return upload->ok ? 1 : 0;
}
