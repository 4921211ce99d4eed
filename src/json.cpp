// The JSON text of kestrin's events (json.h).
#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace {

const char kReplacement[] = "\\ufffd";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 character at text[at], or 0 when none
// begins there. *invalid is then the length of its longest part that could
// begin one (at least 1), which stands for one replacement character.
size_t character_length(const std::string &text, size_t at, size_t *invalid) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (lead == 0xE0) low = 0xA0;   // no overlong forms
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  size_t valid = 1;
  while (valid < length && at + valid < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at + valid]);
    if (valid == 1 ? c < low || c > high : !continuation(c)) break;
    ++valid;
  }
  if (length > 0 && valid == length) return length;
  *invalid = valid;
  return 0;
}

uint32_t code_point(const std::string &text, size_t at, size_t length) {
  static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) value = value << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

// Characters a reader could take for a line break or a terminal control.
bool escaped_character(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

void append_escape(std::string *out, uint32_t c) {
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    default: {
      // Only the characters escaped_character names come here, all below
      // U+10000, so four hex digits hold them.
      static const char kHex[] = "0123456789abcdef";
      *out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(c >> shift) & 0xF];
    }
  }
}

}  // namespace

std::string json_string(const std::string &bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    size_t invalid = 0;
    size_t length = character_length(bytes, at, &invalid);
    if (length == 0) {
      out += kReplacement;
      at += invalid;
      continue;
    }
    uint32_t c = code_point(bytes, at, length);
    if (c == '"' || c == '\\' || escaped_character(c)) {
      append_escape(&out, c);
    } else {
      out.append(bytes, at, length);
    }
    at += length;
  }
  return out + "\"";
}

JsonObject &JsonObject::member(const char *key, const std::string &value) {
  if (!members_.empty()) members_ += ", ";
  members_ += json_string(key) + ": " + value;
  return *this;
}

JsonObject &JsonObject::text(const char *key, const std::string &value) { return member(key, json_string(value)); }

JsonObject &JsonObject::integer(const char *key, int64_t value) { return member(key, std::to_string(value)); }

JsonObject &JsonObject::seconds(const char *key, double value) {
  if (!std::isfinite(value)) return member(key, "null");
  if (std::fabs(value) < 0.005) value = 0;  // no "-0.00"
  char number[320];  // the largest double has 309 digits
  snprintf(number, sizeof number, "%.2f", value);
  return member(key, number);
}

JsonObject &JsonObject::boolean(const char *key, bool value) { return member(key, value ? "true" : "false"); }

JsonObject &JsonObject::object(const char *key, const JsonObject &value) { return member(key, value.str()); }

int write_json_line(int fd, const JsonObject &object) {
  const std::string line = object.str() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that takes nothing would take nothing again
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
