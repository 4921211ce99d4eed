// The page loop and its reply readers, fed whatever a line can bring.
//
// Each send of a page frame gets a reply of its own from the fuzz bytes,
// which the scripted port delivers only once that frame is written. The
// property: a page counts as confirmed only on the reply to its own last
// send. So each send's verdict in the whole upload must be what a fresh
// one-page upload makes of that same reply alone, and a reply that confirms
// must hold the sync pair for the cpu followed by the page's LRC.
//
// Input: pages (1 to 3), cpu, the LRC of each page, then one reply per send:
// a header byte (bits 0-4 the reply's length, bit 5 a read that times out
// before it, bit 6 a read that fails after it) and the reply's bytes.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "pages.h"
#include "sim/image.h"
#include "support.h"

namespace {

const int kPageSize = 512;
const int kSends = 5;  // the sends a page gets before the file fails

// What confirms() found for the current input, by one-page file and reply.
std::map<std::pair<std::string, std::vector<int>>, bool> known;

using Page = std::vector<uint8_t>;

// A page whose bytes XOR to `lrc`; its bytes differ from page to page, and
// 0xFF among them makes the frame stuffed.
Page page_with_lrc(int index, uint8_t lrc) {
  Page page(kPageSize);
  uint8_t sum = 0;
  for (int i = 0; i < kPageSize - 1; ++i) {
    page[i] = static_cast<uint8_t>(i * 7 + index * 13 + i / 100);
    sum ^= page[i];
  }
  page[kPageSize - 1] = static_cast<uint8_t>(sum ^ lrc);
  return page;
}

struct Reply {
  std::vector<int> events;
};

Reply reply_from(fuzz::Bytes *in) {
  uint8_t header = in->next();
  size_t length = header & 0x1F;
  Reply reply;
  if (header & 0x20) reply.events.push_back(fake::kTimeout);
  for (size_t i = 0; i < length && in->left() > 0; ++i) reply.events.push_back(in->next());
  if (header & 0x40) reply.events.push_back(fake::kReadError);
  return reply;
}

// A write after the sync frame, as the loader tells them apart: a page by
// its offset (the offset's second byte is 2 per page), or the end-of-file
// frame, whose address starts with 0xFE.
const int kEndFrame = -1;

std::vector<int> frames_written() {
  const fake::Serial &port = fake::serial();
  std::vector<int> frames;
  size_t at = 0;
  for (size_t i = 0; i < port.sent.size(); ++i) {
    const uint8_t *frame = port.output.data() + at;
    at += static_cast<size_t>(port.sent[i].size);
    if (i == 0) continue;  // the sync frame
    frames.push_back(frame[0] == 0xFE ? kEndFrame : frame[1] / 2);
  }
  return frames;
}

// Uploads the file with reply `r` arriving after the r-th page frame; the
// frames it wrote after the sync frame.
std::vector<int> upload(const std::string &path, int cpu, const std::vector<Reply> &replies, int *result) {
  fake::reset();
  fuzz::restore_start_settings();
  for (size_t r = 0; r < replies.size(); ++r)
    fake::deliver_after_writes(static_cast<int>(r) + 2, replies[r].events);
  FileUpload record;
  upload_prepare(&record, path.c_str(), cpu);
  *result = orv_upload_file(0, &record);
  return frames_written();
}

// Whether a reply confirms a page on its own: sent once, in a one-page file.
// The same page and reply come often within one input; they are tried once.
bool confirms(const std::string &one_page, int cpu, const Reply &reply) {
  auto key = std::make_pair(one_page, reply.events);
  auto it = known.find(key);
  if (it != known.end()) return it->second;
  int result = 0;
  std::vector<int> frames = upload(one_page, cpu, {reply}, &result);
  bool confirmed = frames.size() >= 2 && frames[0] == 0 && frames[1] == kEndFrame;
  // The sends after the first got no reply: none of them may confirm the page.
  FUZZ_CHECK(confirmed == (result == 1));
  FUZZ_CHECK(frames.size() <= static_cast<size_t>(kSends) + (confirmed ? 1 : 0));
  known[key] = confirmed;
  return confirmed;
}

// A confirmation needs the sync pair for the cpu and then the LRC (0xFF
// comes stuffed, as FF 00, so its first byte is there too).
bool holds_confirmation(const Reply &reply, int cpu, uint8_t lrc) {
  const std::vector<int> &e = reply.events;
  for (size_t i = 0; i + 2 < e.size(); ++i)
    if (e[i] == 0xFF && e[i + 1] == cpu && e[i + 2] == lrc) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  known.clear();
  fuzz::Bytes in{data, size};
  const int pages = 1 + in.next() % 3;
  uint8_t cpu_byte = in.next();
  const int cpu = cpu_byte == 0 ? 1 : cpu_byte;
  std::vector<uint8_t> lrcs;
  std::vector<uint8_t> file;
  std::vector<std::string> one_page;
  for (int p = 0; p < pages; ++p) {
    lrcs.push_back(in.next());
    Page page = page_with_lrc(p, lrcs.back());
    file.insert(file.end(), page.begin(), page.end());
    one_page.push_back(fuzz::scratch_path(("page" + std::to_string(p) + ".binary").c_str()));
    fuzz::write_scratch(one_page.back(), page);
  }
  const std::string path = fuzz::scratch_path("pages.binary");
  fuzz::write_scratch(path, file);
  std::vector<Reply> replies;
  while (in.left() > 0 && replies.size() < static_cast<size_t>(pages * kSends)) replies.push_back(reply_from(&in));

  int result = 0;
  std::vector<int> frames = upload(path, cpu, replies, &result);

  // Pages go in order, each sent until a send is confirmed, at most five
  // times; the end-of-file frame follows the last page's confirmation.
  int page = 0, sends = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    if (frames[k] == kEndFrame) {
      FUZZ_CHECK(k + 1 == frames.size() && page == pages && result == 1);
      break;
    }
    FUZZ_CHECK(frames[k] == page);
    ++sends;
    FUZZ_CHECK(sends <= kSends);
    bool confirmed = k + 1 < frames.size() && frames[k + 1] != frames[k];
    Reply none;
    const Reply &reply = k < replies.size() ? replies[k] : none;
    FUZZ_CHECK(confirmed == confirms(one_page[page], cpu, reply));
    if (confirmed) {
      FUZZ_CHECK(holds_confirmation(reply, cpu, lrcs[page]));
      ++page;
      sends = 0;
    }
  }
  FUZZ_CHECK((result == 1) == (!frames.empty() && frames.back() == kEndFrame));
  return 0;
}
