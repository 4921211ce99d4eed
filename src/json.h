// JSON lines for programs that read kestrin's output (--json): one object
// per line, its members in the order they were added, each line written in
// one write() so that the lines of several processes sharing the stream
// never interleave.
//
//   JsonObject error;
//   error.text("class", "checksum").text("text", "Checksum failed after uploading ram memory program");
//   JsonObject event;
//   event.text("event", "result").text("device", path).boolean("ok", false).object("error", error)
//        .seconds("seconds", 0.54);
//   write_json_line(STDOUT_FILENO, event);
//   // {"event": "result", "device": "/dev/ttyUSB0", "ok": false, "error": {...}, "seconds": 0.54}
#ifndef KESTRIN_JSON_H
#define KESTRIN_JSON_H

#include <cstdint>
#include <cstddef>
#include <map>
#include <string>

// `bytes` as a JSON string, in double quotes. Any bytes will do (a file
// name, a device's descriptor text): valid UTF-8 is kept as it is, but for
// the control characters (U+0000 to U+001F, U+007F to U+009F) and the line
// and paragraph separators U+2028 and U+2029, which are escaped, so that a
// reader that splits at any line break still sees one line; '"' and '\' are
// escaped; each invalid sequence (its longest part that could begin a
// character, or else one byte) becomes \ufffd.
std::string json_string(const std::string &bytes);

// The same text into `out` (`capacity` bytes with its terminating zero, at
// least 3), cut after the last character that fits; its length. It
// allocates nothing and calls nothing but itself: safe in a signal handler.
size_t json_string_into(const char *bytes, size_t size, char *out, size_t capacity);

class JsonObject {
 public:
  JsonObject &text(const char *key, const std::string &value);
  JsonObject &integer(const char *key, int64_t value);
  // With two decimals ("0.54"); null when it is no finite number.
  JsonObject &seconds(const char *key, double value);
  JsonObject &boolean(const char *key, bool value);
  JsonObject &object(const char *key, const JsonObject &value);

  // The object's text, on one line, without a line end.
  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject &member(const char *key, const std::string &value);
  std::string members_;
};

// Writes the object and a line end to `fd` in one write(). A pipe takes a
// line of up to PIPE_BUF (4096) bytes whole, whatever other processes write
// to it; what a longer one (a file name of thousands of bytes) leaves
// unwritten follows in further writes. Returns 0, or -1 with errno set.
// Anything buffered in a FILE on the same descriptor must be flushed first.
int write_json_line(int fd, const JsonObject &object);

// Reads a line of kestrin's own events back (the children's of --boards):
// one object whose members are strings, numbers, true, false, null or
// objects of the same (no arrays), nested at most 8 deep. A nested
// object's members are named "outer.inner": "error.class". Strings come
// back as bytes (UTF-8, every escape decoded, a lone surrogate as U+FFFD),
// the others as their text ("0.54", "true"); a key given twice keeps its
// last value. False, with `members` empty, for anything else.
bool json_read_object(const std::string &line, std::map<std::string, std::string> *members);

#endif
