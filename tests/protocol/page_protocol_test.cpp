// The page upload protocol over the scripted port: the reply reader's
// states, the sync reader, the bytes of every frame, and orv_upload's sends,
// warnings and end-of-file frame.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "harness.h"
#include "messages.h"
#include "propeller.h"
#include "sim/image.h"

#include "pages.h"
#include "settings.h"
#include "start_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::kTimeout;

// The port functions take this number as their descriptor. The tests look at the scripted port
// through fake::serial(), so the value only has to be the same in each call.
constexpr int kPort = 16;
constexpr int kIdle = 0;
// The reader's state after an FF whose second byte has not come yet. It differs from kIdle in that
// the next byte is judged as the second half of a pair: 00 makes a data FF, the cpu number makes a
// sync.
constexpr int kEscape = 0x1FF;

// The settings, save_data and transfer_failed are globals that tests write directly, so each test
// begins by putting settings and port back. The reader's state is set by hand in those loops where
// an earlier row could leave something in it.
class PageProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_start_settings();
    // This has to come after restore_start_settings(), which would otherwise be free to put a real
    // delay back. The one test that measures the sleeps sets its own value.
    synctime = 0;  // the fake's reads return at once; the sleeps only cost time
    fake::reset();
  }
};

// Returns a copy. Tests that need begin() and end() keep it in a local first, because iterators
// from two calls would belong to different vectors.
Bytes output() { return fake::serial().output; }

// A page as the program fills it: the bytes, then zeros up to 512.
Bytes page_of(Bytes bytes) {
  // resize would also cut a longer input, so callers pass at most 512 bytes.
  bytes.resize(512, 0);
  return bytes;
}

uint8_t xor_of(const Bytes& bytes) {
  uint8_t lrc = 0;
  // Zeros leave the XOR unchanged, so a short block and the same block padded to 512 bytes have
  // the same LRC. Equal bytes cancel in pairs: three FF give FF, 512 of them give 0.
  for (uint8_t b : bytes) lrc ^= b;
  return lrc;
}

// Bytes in steps of 7 that drift every 100 bytes: every byte value turns up,
// 0xFF too, and no page's LRC is 0.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  // The cast keeps the value modulo 256. Index 73 gives 511, which becomes 0xFF, and index 100
  // gives 700 + 1 = 701, which becomes 189.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 100);
  return bytes;
}

std::string repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches would count
  // separately. The pieces searched for here cannot overlap themselves.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// What a page loader makes of the bytes the program wrote: the simulated
// chip's loader parses them on its own, so frames are checked by a second,
// independent reader of the protocol.
sim::ChipRecord parsed(const Bytes& line, int loader_cpu = 1) {
  sim::ChipOptions options;
  // The loader is set up as already running, so the very first bytes are taken as the sync pair
  // and page frames.
  options.loader_running = true;
  options.loader_silent = true;
  // This must be the cpu number the upload was given, which is why the cpu 255 test passes it
  // explicitly.
  options.cpu = loader_cpu;
  sim::Propeller loader(options);
  loader.receive(line.data(), line.size(), 0);
  return loader.record();
}

// Answers for a scripted loader: each reply is released once the program
// has written the sync pair and the page frames before it, so a reply can
// only be read after its frame went out.
class LoaderScript {
 public:
  explicit LoaderScript(int cpu = 1) : cpu_(cpu) {}

  // `page` is the 512-byte page the frame carries.
  void answer(const Bytes& page, const std::vector<int>& reply) {
    // Each FF in the page takes two bytes on the line, so it moves the release point of the reply
    // by one more byte.
    const size_t stuffed = static_cast<size_t>(std::count(page.begin(), page.end(), 0xFF));
    // The 8 is four address bytes and four length bytes. Cpu 255 sits in the address as FF and is
    // stuffed too. For cpu 1 and a page holding only 0x5A, the first reply is due after 2 + 8 +
    // 512 = 522 bytes and the reply to the next such frame after 1042.
    written_ += 8 + page.size() + stuffed + (cpu_ == 255 ? 1 : 0);
    // The count runs on from call to call, so answers must be given in the order the frames go
    // out, with one call for each repeated send. An empty reply still counts its frame and stands
    // for a loader that stays silent.
    fake::deliver_after(written_, reply);
  }
  // The right answer: the sync pair and the stuffed LRC.
  void confirm(const Bytes& page) {
    const uint8_t lrc = xor_of(page);
    // An LRC of FF is a data byte like any other on the line and needs its 00 behind it. Alone it
    // would leave the reader waiting for the second half of a pair.
    if (lrc == 0xFF)
      answer(page, {0xFF, cpu_, 0xFF, 0x00});
    else
      answer(page, {0xFF, cpu_, lrc});
  }

 private:
  int cpu_;
  // Counted once here and not in answer(), because the pair goes out once per file and is not sent
  // again before a repeated page.
  size_t written_ = 2;  // the sync pair
};

// ---------------------------------------------------------------- reader

struct ReaderCase {
  const char* name;
  int cpu;
  std::vector<int> input;    // bytes, kTimeout for a read that gets nothing
  std::vector<int> results;  // one orv_ReadByte call each
  int state_after;           // save_data after the last call
  int timeouts;              // reads that got nothing
};

// Checks the three kinds of result: a byte value, -1 when five reads in a row got nothing, and -2
// for a sync. One call is made per expected result, so a row also fixes how the input is divided
// between calls.
TEST_F(PageProtocol, ReaderFollowsItsStateTable) {
  const int T = kTimeout;
  // For FF 05 the first call reads both bytes, returns FF and holds 05, which the second call
  // returns without a read. A held FF acts as the start of a new pair, so FF FF 00 gives FF, then
  // FF again once the 00 is read. An FF also restarts the count of empty reads, which is how one
  // call can meet 4 + 4 = 8 of them and still succeed.
  const ReaderCase cases[] = {
      {"plain byte", 1, {0x5A}, {0x5A}, kIdle, 0},
      {"stuffed FF", 1, {0xFF, 0x00}, {0xFF}, kIdle, 0},
      {"sync for the cpu", 1, {0xFF, 0x01}, {-2}, kIdle, 0},
      {"FF x: x comes next without reading", 1, {0xFF, 0x05}, {0xFF, 0x05}, kIdle, 0},
      {"FF FF 00", 1, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF}, kIdle, 0},
      {"FF FF FF 00", 1, {0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF}, kIdle, 0},
      {"a sync for another cpu is data", 3, {0xFF, 0x01}, {0xFF, 0x01}, kIdle, 0},
      {"after a held byte the reading goes on", 1, {0xFF, 0x05, 0xFF, 0x01}, {0xFF, 0x05, -2}, kIdle, 0},
      {"cpu 255: FF FF is a sync", 255, {0xFF, 0xFF}, {-2}, kIdle, 0},
      {"cpu 255: FF 00 is FF", 255, {0xFF, 0x00}, {0xFF}, kIdle, 0},
      {"cpu 255: FF FF FF 00", 255, {0xFF, 0xFF, 0xFF, 0x00}, {-2, 0xFF}, kIdle, 0},
      {"nothing at all", 1, {}, {-1}, kIdle, 5},
      {"the fifth read still counts", 1, {T, T, T, T, 0x21}, {0x21}, kIdle, 4},
      {"five timeouts end the call", 1, {T, T, T, T, T, 0x21}, {-1, 0x21}, kIdle, 5},
      {"a FF brings five fresh reads", 1, {T, T, T, T, 0xFF, T, T, T, T, 0x00}, {0xFF}, kIdle, 8},
      {"a lone FF at the end stays Escape", 1, {0xFF}, {-1}, kEscape, 5},
      {"the next call goes on from Escape: sync", 1, {0xFF, T, T, T, T, T, 0x01}, {-1, -2}, kIdle, 5},
      {"the next call goes on from Escape: data", 1, {0xFF, T, T, T, T, T, 0x00}, {-1, 0xFF}, kIdle, 5},
      {"a pending byte is not lost to a timeout", 1, {0xFF, 0x05}, {0xFF, 0x05, -1}, kIdle, 5},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    // The reader's state lives outside the scripted port, and the row ending in kEscape would
    // otherwise spoil the row after it.
    save_data = kIdle;
    fake::deliver(c.input);
    std::vector<int> results;
    for (size_t i = 0; i < c.results.size(); ++i) results.push_back(orv_ReadByte(kPort, c.cpu));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(save_data, c.state_after);
    EXPECT_EQ(fake::serial().timeouts, c.timeouts);
    EXPECT_TRUE(fake::serial().input.empty()) << "every scripted byte is read";
  }
}

TEST_F(PageProtocol, ReaderTracesUnderDoubleDiagnose) {
  struct TraceCase {
    const char* name;
    int diagnose;
    std::vector<int> input;
    int calls;
    std::string trace;
  };
  // The silent row expects six result lines, although the state table above counts only five empty
  // reads for the same input. The held byte shows the opposite: its second call prints a "Read
  // byte" line with no "Read result" line before it.
  const TraceCase cases[] = {
      {"a byte", 2, {0x5A}, 1, "Read result 90\nRead byte 0x5a\n"},
      {"a sync", 2, {0xFF, 0x01}, 1, "Read result 255\nRead result 1\nRead sync for cpu 1\n"},
      {"a held byte is not read again", 2, {0xFF, 0x05}, 2,
       "Read result 255\nRead result 5\nRead byte 0xff\nRead byte 0x05\n"},
      {"five timeouts", 2, {}, 1, repeat("Read result -1\n", 6)},
      {"a timeout, then a byte", 2, {kTimeout, 0x00}, 1, "Read result -1\nRead result 0\nRead byte 0x00\n"},
      {"a single -d prints nothing", 1, {0xFF, 0x05}, 2, ""},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    save_data = kIdle;
    diagnose = c.diagnose;
    fake::deliver(c.input);
    testing::internal::CaptureStderr();
    for (int i = 0; i < c.calls; ++i) orv_ReadByte(kPort, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
  }
}

// ------------------------------------------------------------ sync reader

TEST_F(PageProtocol, SyncReaderAttemptsConsumeWhatTheyRead) {
  const int T = kTimeout;
  struct SyncCase {
    const char* name;
    int cpu;
    std::vector<int> input;
    int result;
    std::vector<int> left;  // input still unread afterwards
    int timeouts;
  };
  // An attempt reads one byte and, only if that is FF, a second one; whatever it read is gone when
  // it fails. With FF FF 01 FF 01 the first attempt eats FF FF, the second eats 01 and the third
  // finds the pair. A lone FF costs one empty read for its missing partner and five more for the
  // remaining attempts, six in all.
  const SyncCase cases[] = {
      {"at once", 1, {0xFF, 0x01, 0x5A}, 1, {0x5A}, 0},
      {"a stray byte, then the pair", 1, {0x55, 0xFF, 0x01, 0x5A}, 1, {0x5A}, 0},
      {"the pair for another cpu fails one attempt", 1, {0xFF, 0x02, 0xFF, 0x01}, 1, {}, 0},
      {"FF FF 01 is two failed attempts, not a pair", 1, {0xFF, 0xFF, 0x01, 0xFF, 0x01}, 1, {}, 0},
      {"cpu 255", 255, {0xFF, 0xFF}, 1, {}, 0},
      {"five failures, then the sixth attempt succeeds", 1, {T, T, T, T, T, 0xFF, 0x01}, 1, {}, 5},
      {"nothing: six attempts", 1, {}, 0, {}, 6},
      {"six failed attempts leave the rest unread", 1, {T, T, T, T, T, T, 0xFF, 0x01}, 0, {0xFF, 0x01}, 6},
      {"FF then nothing", 1, {0xFF}, 0, {}, 6},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the port is reset between rows. save_data needs no reset because this reader neither
    // uses nor changes it, as SyncReaderLeavesTheReplyReaderAlone checks.
    fake::reset();
    fake::deliver(c.input);
    EXPECT_EQ(orv_ReadSync(kPort, c.cpu), c.result);
    EXPECT_EQ(std::vector<int>(fake::serial().input.begin(), fake::serial().input.end()), c.left);
    EXPECT_EQ(fake::serial().timeouts, c.timeouts);
  }
}

TEST_F(PageProtocol, SyncReaderSleepsSynctimeBetweenAttempts) {
  synctime = 40;
  fake::deliver({0x55, 0xFF, 0x01});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orv_ReadSync(kPort, 1), 1);
  auto took = std::chrono::steady_clock::now() - start;
  // Only a lower bound is tested, since a busy machine can stretch a sleep but not shorten it.
  EXPECT_GE(took, std::chrono::milliseconds(40)) << "one sleep after the stray byte";

  fake::reset();
  synctime = 20;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(orv_ReadSync(kPort, 1), 0);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "five sleeps between six attempts";
  EXPECT_EQ(fake::serial().timeouts, 6);
}

TEST_F(PageProtocol, SyncReaderLeavesTheReplyReaderAlone) {
  save_data = kEscape;
  fake::deliver({0xFF, 0x01});
  EXPECT_EQ(orv_ReadSync(kPort, 1), 1);
  EXPECT_EQ(save_data, kEscape);
  // The pair was consumed by the call before, so this call runs through its attempts and fails. A
  // failed search must leave the state alone just as a successful one does.
  save_data = 0x105;
  EXPECT_EQ(orv_ReadSync(kPort, 1), 0);
  EXPECT_EQ(save_data, 0x105);
}

// ---------------------------------------------------------------- writers

TEST_F(PageProtocol, WritersStuffEveryDataByteButNotTheSyncPair) {
  struct WriteCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kPort is a constant
    // and can be used without a capture.
    void (*write)();
    Bytes line;
  };
  // Only FF is escaped, so a data 00 goes out as a single byte. The long 0xFF00FF7E shows both:
  // 7E, then FF 00, then the plain 00, then FF 00. The sync pair must stay raw, because a stuffed
  // FF would be read as data.
  const WriteCase cases[] = {
      {"a plain byte", [] { orv_WriteByte(kPort, 0x12); }, {0x12}},
      {"a data FF", [] { orv_WriteByte(kPort, 0xFF); }, {0xFF, 0x00}},
      {"a data 00", [] { orv_WriteByte(kPort, 0x00); }, {0x00}},
      {"a long, lowest byte first", [] { orv_WriteLong(kPort, 0x01000200); }, {0x00, 0x02, 0x00, 0x01}},
      {"a long with FF bytes", [] { orv_WriteLong(kPort, 0xFF00FF7E); }, {0x7E, 0xFF, 0x00, 0x00, 0xFF, 0x00}},
      {"sync for cpu 1", [] { orv_WriteSync(kPort, 1); }, {0xFF, 0x01}},
      {"sync for cpu 255 is raw", [] { orv_WriteSync(kPort, 255); }, {0xFF, 0xFF}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    c.write();
    EXPECT_EQ(output(), c.line);
    EXPECT_EQ(fake::serial().write_sizes, std::vector<int>{static_cast<int>(c.line.size())})
        << "each piece built whole and written at once";
  }
}

TEST_F(PageProtocol, PageFrameHasAddressLengthAndStuffedData) {
  Bytes page = page_of({0xFF, 0x01, 0xFF});
  orv_WritePage(kPort, page.data(), 0x200, 1);
  const Bytes line = output();
  // 8 header bytes and 512 data bytes make 520, and the two FF in the page add one byte each.
  ASSERT_EQ(line.size(), 520u + 2);
  // Both words go out lowest byte first. The first is address 0x200 with the cpu number in its top
  // byte, 0x01000200, and the second is the length, 0x200.
  EXPECT_EQ(Bytes(line.begin(), line.begin() + 8), (Bytes{0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(Bytes(line.begin() + 8, line.begin() + 13), (Bytes{0xFF, 0x00, 0x01, 0xFF, 0x00}));
  // The three page bytes FF 01 FF took five bytes on the line after the header, so the zero
  // padding starts at 8 + 5 = 13.
  EXPECT_TRUE(std::all_of(line.begin() + 13, line.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(fake::serial().write_sizes, std::vector<int>{static_cast<int>(line.size())}) << "one write per frame";

  fake::reset();
  orv_WritePage(kPort, page.data(), 0, 255);
  const Bytes line255 = output();
  EXPECT_EQ(Bytes(line255.begin(), line255.begin() + 9),
            (Bytes{0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x00}))
      << "cpu 255 in the top byte goes out stuffed";
}

TEST_F(PageProtocol, WriterTraces) {
  diagnose = 1;
  Bytes page = page_of({});
  testing::internal::CaptureStderr();
  orv_WritePage(kPort, page.data(), 0x1FE00, 1);
  // The trace shows the bare address; the cpu number in the top byte of the header word is not
  // part of it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sending page 0001FE00\n");

  diagnose = 2;
  testing::internal::CaptureStderr();
  orv_WriteByte(kPort, 0xFF);
  orv_WriteSync(kPort, 1);
  orv_WriteByte(kPort, 0x0A);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sending byte 0xff\nSending byte 0x0a\n")
      << "one line per data byte; the sync pair prints nothing";
}

TEST_F(PageProtocol, LrcIsTheXorOfTheBytes) {
  const Bytes bytes = {0x01, 0x02, 0x04, 0xF0};
  EXPECT_EQ(orv_LRC(bytes.data(), 4), 0xF7);
  EXPECT_EQ(orv_LRC(bytes.data(), 0), 0x00);
  const Bytes ff(512, 0xFF);
  // 512 equal bytes cancel in pairs and leave 0, while 511 leave one FF over. A loop that stopped
  // a byte early or late would show here.
  EXPECT_EQ(orv_LRC(ff.data(), 512), 0x00);
  EXPECT_EQ(orv_LRC(ff.data(), 511), 0xFF);
}

// ---------------------------------------------------------------- uploads

class PageUpload : public PageProtocol {
 protected:
  // Writes a follow-on file and returns the name to give orv_upload.
  std::string file(const std::string& name, const Bytes& bytes) {
    sim::write_file(dir.file(name), bytes);
    return dir.file(name);
  }

  // Runs orv_upload and returns what it printed.
  std::string upload(const std::string& name, int cpu_number = 1) {
    testing::internal::CaptureStderr();
    orv_upload(kPort, name.c_str(), cpu_number);
    return testing::internal::GetCapturedStderr();
  }

  // A fixture object is built anew for each test, so the names used again and again, such as
  // prog.bin, do not meet between tests. Within one test a second file() call with the same name
  // replaces the contents.
  sim::TempDir dir;
};

// Without stuffing this is FE FF FF 01 and four zeros: address 0xFFFFFE with cpu 1 in the top
// byte, and length 0. The two FF bytes each bring a 00, which makes ten bytes on the line.
const Bytes kEofCpu1 = {0xFE, 0xFF, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

bool ends_with(const Bytes& line, const Bytes& tail) {
  // The size check has to come first, since otherwise line.end() - tail.size() could point before
  // the start of the line.
  return line.size() >= tail.size() && std::equal(tail.begin(), tail.end(), line.end() - tail.size());
}

TEST_F(PageUpload, EmptyFileIsTheSyncPairAndTheEndOfFileFrame) {
  verbose = 1;
  const std::string name = file("empty.binary", {});
  fake::deliver({0x55});  // stale input, dropped before the sync pair
  const std::string err = upload(name);
  Bytes expected = {0xFF, 0x01};
  expected.insert(expected.end(), kEofCpu1.begin(), kEofCpu1.end());
  EXPECT_EQ(output(), expected);
  EXPECT_EQ(fake::serial().flushes, 1);
  EXPECT_EQ(fake::serial().timeouts, 0) << "no reply is awaited";
  // The first line end closes the name line and the second closes the row of dots, which is empty
  // because there was no page.
  EXPECT_EQ(err, "Loading Propeller binary " + name + "\n\n");
  EXPECT_EQ(transfer_failed, 0);
}

TEST_F(PageUpload, FilesArriveWholeInPaddedPages) {
  struct FileCase {
    const char* name;
    Bytes bytes;
  };
  const FileCase cases[] = {
      {"one page", pattern(512)},
      {"one byte more", pattern(513)},
      {"a page full of FF", Bytes(512, 0xFF)},
      {"three FF: LRC FF arrives as FF 00", Bytes(3, 0xFF)},
      {"three pages", pattern(1500)},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    const std::string name = file("prog.bin", c.bytes);
    LoaderScript loader;
    Bytes padded = c.bytes;
    // Rounds up to whole pages: 513 bytes give (513 + 511) / 512 = 2 pages, while 512 bytes give
    // 1023 / 512 = 1, so an exact fit gets no extra page.
    padded.resize((c.bytes.size() + 511) / 512 * 512, 0);
    for (size_t at = 0; at < padded.size(); at += 512)
      loader.confirm(Bytes(padded.begin() + at, padded.begin() + at + 512));

    EXPECT_EQ(upload(name), "") << "no warning: every LRC matched";
    const sim::ChipRecord got = parsed(output());
    EXPECT_EQ(got.file(), padded);
    ASSERT_EQ(got.pages.size(), padded.size() / 512) << "one send per page";
    for (size_t i = 0; i < got.pages.size(); ++i) {
      EXPECT_EQ(got.pages[i].offset, i * 512);
      EXPECT_EQ(got.pages[i].cpu, 1);
      EXPECT_EQ(got.pages[i].length, 512u);
    }
    EXPECT_EQ(got.syncs.size(), 1u) << "one sync pair for the whole file";
    EXPECT_EQ(got.eof_frames.size(), 1u);
    EXPECT_TRUE(got.garbage.empty());
    EXPECT_TRUE(ends_with(output(), kEofCpu1));
    EXPECT_EQ(transfer_failed, 0);
  }
}

TEST_F(PageUpload, ShortLastPageIsPaddedAndItsLrcIsTheLastByte) {
  Bytes bytes = pattern(513);
  bytes[512] = 0x5A;
  const std::string name = file("prog.bin", bytes);
  LoaderScript loader;
  loader.confirm(page_of(Bytes(bytes.begin(), bytes.begin() + 512)));
  // The LRC is written out by hand here, not computed by confirm(). The 511 zeros of padding do
  // not change the XOR, so the page's LRC is its one data byte, 0x5A.
  loader.answer(page_of({0x5A}), {0xFF, 0x01, 0x5A});
  EXPECT_EQ(upload(name), "");
  const sim::ChipRecord got = parsed(output());
  ASSERT_EQ(got.pages.size(), 2u);
  EXPECT_EQ(got.pages[1].data, page_of({0x5A}));
  EXPECT_EQ(got.pages[1].length, 512u);
}

TEST_F(PageUpload, Cpu255FramesAndReplies) {
  const Bytes bytes = pattern(40);
  const std::string name = file("prog.bin", bytes);
  LoaderScript loader(255);
  // The sync pair is two raw FF, and the LRC follows directly. It is taken over the 40 file bytes
  // alone, which equals the LRC of the padded page.
  loader.answer(page_of(bytes), {0xFF, 0xFF, xor_of(bytes)});
  EXPECT_EQ(upload(name, 255), "");
  const Bytes line = output();
  // Two raw sync bytes, then a header that is nine bytes long because the cpu number FF in the
  // address is stuffed.
  EXPECT_EQ(Bytes(line.begin(), line.begin() + 11),
            (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x00}));
  // The cpu byte is a third FF to stuff in this frame, so it is one byte longer than the frame for
  // cpu 1.
  EXPECT_TRUE(ends_with(line, {0xFE, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const sim::ChipRecord got = parsed(line, 255);
  EXPECT_EQ(got.file(), page_of(bytes));
  EXPECT_EQ(got.eof_frames.size(), 1u);
}

TEST_F(PageUpload, UnconfirmedSendsWarnAndRepeatTheFrame) {
  const Bytes bytes = page_of({0x5A});  // LRC 0x5A
  struct ReplyCase {
    const char* name;
    std::vector<int> first_reply;
    std::string warning;
  };
  // The warning depends on where the reply breaks off. Without the right pair the LRC is never
  // looked at: in FF 02 5A the first attempt eats FF 02, the second eats 5A and the others get
  // nothing. After the pair, both a timeout and a second sync count as a missing LRC, while FF 00
  // is a real LRC of FF that does not match.
  const ReplyCase cases[] = {
      {"no reply", {}, "Warning: no sync received for addr 00000000\n"},
      {"a sync where the LRC should be", {0xFF, 0x01, 0xFF, 0x01}, "Warning: no LRC received for addr 00000000\n"},
      {"a sync and nothing", {0xFF, 0x01}, "Warning: no LRC received for addr 00000000\n"},
      {"a wrong LRC", {0xFF, 0x01, 0x5B},
       "Warning: incorrect LRC for addr 00000000 - expected 0x5a, received 0x5b\n"},
      {"an LRC of FF", {0xFF, 0x01, 0xFF, 0x00},
       "Warning: incorrect LRC for addr 00000000 - expected 0x5a, received 0xff\n"},
      {"a sync for another cpu", {0xFF, 0x02, 0x5A}, "Warning: no sync received for addr 00000000\n"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    save_data = kIdle;
    const std::string name = file("prog.bin", {0x5A});
    LoaderScript loader;
    // The first reply is released after the first frame and the right one only after the second,
    // so a program that did not send the page again would never see it.
    loader.answer(bytes, c.first_reply);
    loader.confirm(bytes);
    EXPECT_EQ(upload(name), c.warning);
    const sim::ChipRecord got = parsed(output());
    ASSERT_EQ(got.pages.size(), 2u) << "the same frame, sent again";
    EXPECT_EQ(got.pages[1].data, got.pages[0].data);
    EXPECT_EQ(got.pages[1].offset, 0u);
    EXPECT_EQ(got.syncs.size(), 1u) << "no sync pair before a repeat";
    EXPECT_EQ(got.eof_frames.size(), 1u);
    EXPECT_EQ(save_data, kIdle);
    EXPECT_EQ(transfer_failed, 0) << "a page confirmed on its second send is a success";
  }
}

TEST_F(PageUpload, FiveFailedSendsGiveUpTheFileWithoutItsEndFrame) {
  const Bytes bytes = pattern(1024);
  const std::string name = file("prog.bin", bytes);
  LoaderScript loader;
  loader.confirm(Bytes(bytes.begin(), bytes.begin() + 512));  // the second page is never answered
  verbose = 1;
  const std::string err = upload(name);
  // The leading dot belongs to the send that failed: in verbose mode each send prints one, and the
  // warning follows on the same line. The extra dot in the expected text below is the first page's
  // successful send.
  const std::string warning = ".Warning: no sync received for addr 00000200\n";
  EXPECT_EQ(err, "Loading Propeller binary " + name + "\n" + "." + warning + "Retry 1\n" + warning + "Retry 2\n" +
                     warning + "Retry 3\n" + warning + "Retry 4\n" + warning +
                     "Error: too many retries for addr 00000200\n" + no_loader_hint());
  const sim::ChipRecord got = parsed(output());
  // One send of the first page and five of the second. Five sends give five warnings but only four
  // Retry lines, as the last failure ends in the error instead.
  ASSERT_EQ(got.pages.size(), 6u);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(got.pages[i].offset, 0x200u);
  EXPECT_TRUE(got.eof_frames.empty());
  EXPECT_EQ(transfer_failed, 1);
}

TEST_F(PageUpload, TooManyRetriesWithoutVerbose) {
  const std::string name = file("prog.bin", {0x01});
  // Without verbose the dots and the Retry lines are gone, but the warnings and the final error
  // still appear.
  EXPECT_EQ(upload(name), repeat("Warning: no sync received for addr 00000000\n", 5) +
                              "Error: too many retries for addr 00000000\n" + no_loader_hint());
  EXPECT_EQ(parsed(output()).pages.size(), 5u);
  EXPECT_FALSE(ends_with(output(), kEofCpu1));
  EXPECT_EQ(transfer_failed, 1);
}

TEST_F(PageUpload, RowOfDotsEndsWithALineEnd) {
  const Bytes bytes = pattern(1024);
  const std::string name = file("prog.bin", bytes);
  LoaderScript loader;
  loader.answer(Bytes(bytes.begin(), bytes.begin() + 512), {0xFF, 0x01, 0x00});  // LRC of this page is not 0
  loader.confirm(Bytes(bytes.begin(), bytes.begin() + 512));
  loader.confirm(Bytes(bytes.begin() + 512, bytes.end()));
  verbose = 1;
  const uint8_t lrc = xor_of(Bytes(bytes.begin(), bytes.begin() + 512));
  // The scripted wrong reply is 00, so the test means something only while this page's true LRC is
  // another value. This stops the test if pattern() is ever changed so that it is not.
  ASSERT_NE(lrc, 0x00);
  char warning[100];
  snprintf(warning, sizeof warning, "Warning: incorrect LRC for addr 00000000 - expected 0x%02x, received 0x00\n",
           lrc);
  // The two dots after Retry 1 are the repeat of the first page and the only send of the second;
  // the line end comes once, after the last page.
  EXPECT_EQ(upload(name), "Loading Propeller binary " + name + "\n." + warning + "Retry 1\n..\n");
}

// A byte the reader holds back is left over from its page's reply: the next
// page is judged by its own reply, never by that byte.
TEST_F(PageUpload, HeldReplyByteIsNotTakenForTheNextPage) {
  // The values are chosen so that a mistake would stay hidden without this test: the held 05
  // equals the second page's LRC. If it were carried over, that page would pass and the wrong
  // reply 0x77 would go unnoticed.
  Bytes bytes = page_of({0xFF});  // LRC 0xFF
  bytes.push_back(0x05);          // second page: LRC 0x05
  const std::string name = file("prog.bin", bytes);
  LoaderScript loader;
  loader.answer(page_of({0xFF}), {0xFF, 0x01, 0xFF, 0x05});  // FF 05: 0xFF, with 05 held
  loader.answer(page_of({0x05}), {0xFF, 0x01, 0x77});        // its own reply: wrong
  loader.confirm(page_of({0x05}));
  EXPECT_EQ(upload(name), "Warning: incorrect LRC for addr 00000200 - expected 0x05, received 0x77\n");
  EXPECT_EQ(parsed(output()).pages.size(), 3u) << "the second page went out twice";
  EXPECT_EQ(save_data, 0);
}

TEST_F(PageUpload, DoubleDiagnoseTracesEveryDataByte) {
  diagnose = 2;
  const std::string empty = file("empty.bin", {});
  // The eight lines are the end-of-file frame before stuffing. Neither the sync pair nor the
  // stuffed zeros have a line.
  EXPECT_EQ(upload(empty), "Sending byte 0xfe\nSending byte 0xff\nSending byte 0xff\nSending byte 0x01\n" +
                               repeat("Sending byte 0x00\n", 4));

  fake::reset();
  const Bytes bytes = Bytes(512, 0xFF);
  const std::string full = file("full.bin", bytes);
  LoaderScript loader;
  loader.confirm(bytes);
  const std::string err = upload(full);
  // 8 header bytes, 512 page bytes and 8 bytes of the end-of-file frame. The FF count below is the
  // 512 of the page plus the two in the end-of-file frame.
  EXPECT_EQ(count_of(err, "Sending byte "), 8 + 512 + 8) << "per data byte, not per byte on the line";
  EXPECT_EQ(count_of(err, "Sending byte 0xff\n"), 512 + 2);
  EXPECT_EQ(count_of(err, "Sending page 00000000\n"), 1);
  EXPECT_EQ(count_of(err, "Read sync"), 0) << "the sync pair is read raw";
  // This is the LRC: 512 equal bytes cancel to 0, so the loader's reply is read as a single 00.
  EXPECT_EQ(count_of(err, "Read byte 0x00\n"), 1);
}

TEST_F(PageUpload, MissingFileSendsNothing) {
  verbose = 1;
  const std::string name = dir.file("nothing");
  fake::deliver({0x55});
  // The name has no extension, so ".binary" is added before the file is opened, and both messages
  // show the longer name.
  EXPECT_EQ(upload(name), "Loading Propeller binary " + name + ".binary\nError: Unable to open file " + name +
                              ".binary\n");
  EXPECT_TRUE(output().empty());
  // The file is opened before the port is touched, so a wrong name does not even discard waiting
  // input.
  EXPECT_EQ(fake::serial().flushes, 0);
  EXPECT_EQ(transfer_failed, 1);
}

TEST_F(PageUpload, FileLargerThan16MiBIsRefusedBeforeAnythingIsSent) {
  const std::string name = file("huge.bin", {});
  // truncate lengthens the file without writing any data. 16 << 20 is 16777216, the first size
  // whose addresses no longer fit in 24 bits, and the top byte of the address word is taken by the
  // cpu number.
  ASSERT_EQ(truncate(name.c_str(), (16 << 20) + 1), 0);
  EXPECT_EQ(upload(name), "Error: " + name + " is larger than 16777216 bytes - too large for the page loader\n");
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(fake::serial().flushes, 0);
  EXPECT_EQ(transfer_failed, 1);
}

TEST_F(PageUpload, FileOfExactly16MiBIsSent) {
  const std::string name = file("big.bin", {});
  ASSERT_EQ(truncate(name.c_str(), 16 << 20), 0);
  // A loader that never answers: page 0 goes out five times, then the file ends.
  const std::string err = upload(name);
  // A size equal to the limit must pass the check, so the upload gets as far as sending and ends
  // for want of a reply instead.
  EXPECT_EQ(err.find("larger than"), std::string::npos);
  EXPECT_NE(err.find("Error: too many retries for addr 00000000\n"), std::string::npos);
  EXPECT_EQ(parsed(output()).pages.size(), 5u);
}

TEST_F(PageUpload, ReadErrorEndsTheFileWithoutItsEndFrame) {
  const std::string name = dir.file("pages.bin");
  // A directory with the file's name can be opened for reading, but reading from it fails, which
  // gives a read error without any special device.
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  EXPECT_EQ(upload(name), "Error: cannot read " + name + ": Is a directory\n");
  const sim::ChipRecord got = parsed(output());
  EXPECT_TRUE(got.pages.empty());
  // An end-of-file frame here would tell the loader that the file was complete, although none of
  // it was read.
  EXPECT_TRUE(got.eof_frames.empty());
  EXPECT_FALSE(ends_with(output(), kEofCpu1));
  EXPECT_EQ(transfer_failed, 1);
  rmdir(name.c_str());
}

}  // namespace
