// The JSON text of kestrin's events (json.h).
#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Six ASCII characters, the escape itself rather than the character, so a broken byte leaves plain
// ASCII in the output.
const char kReplacement[] = "\\ufffd";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 character at text[at], or 0 when none
// begins there. *invalid is then the length of its longest part that could
// begin one (at least 1), which stands for one replacement character.
size_t character_length(const char *text, size_t size, size_t at, size_t *invalid) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xC1 and 0xF5 up match none of these and leave `length` at 0: the loop below is
  // skipped and *invalid becomes 1. 0xC0 and 0xC1 could only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (lead == 0xE0) low = 0xA0;   // no overlong forms
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  size_t valid = 1;
  // Stops at the first byte that does not fit or at the end of the text. For E2 82 41, `length` is
  // 3 and 41 ends the loop with `valid` at 2, so *invalid is 2 and the 41 is read next as a
  // character of its own.
  while (valid < length && at + valid < size) {
    const unsigned char c = static_cast<unsigned char>(text[at + valid]);
    if (valid == 1 ? c < low || c > high : !continuation(c)) break;
    ++valid;
  }
  if (length > 0 && valid == length) return length;
  *invalid = valid;
  return 0;
}

// Needs a `length` of 1 to 4 from character_length, since nothing is checked here. E2 82 AC: the
// lead gives 2, then 2 << 6 | 0x02 is 0x82, and 0x82 << 6 | 0x2C is 0x20AC.
uint32_t code_point(const char *text, size_t at, size_t length) {
  static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) value = value << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

// Characters a reader could take for a line break or a terminal control.
bool escaped_character(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// The escape of a character that needs one, into `escape` (7 bytes); its length.
size_t escape_of(uint32_t c, char *escape) {
  const char *named = nullptr;
  switch (c) {
    case '"': named = "\\\""; break;
    case '\\': named = "\\\\"; break;
    case '\n': named = "\\n"; break;
    case '\r': named = "\\r"; break;
    case '\t': named = "\\t"; break;
    case '\b': named = "\\b"; break;
    case '\f': named = "\\f"; break;
  }
  if (named) {
    escape[0] = named[0];
    escape[1] = named[1];
    return 2;
  }
  // Only the characters escaped_character names come here, all below
  // U+10000, so four hex digits hold them.
  static const char kHex[] = "0123456789abcdef";
  escape[0] = '\\';
  escape[1] = 'u';
  for (int i = 0; i < 4; ++i) escape[2 + i] = kHex[(c >> (12 - 4 * i)) & 0xF];
  return 6;
}

// Walks the bytes and hands `put` the string's text piece by piece,
// without the quotes; stops where `put` takes no more (returns false).
// Allocates nothing itself.
template <typename Put>
void escape_text(const char *bytes, size_t size, Put put) {
  // Both ways through the loop move `at` by at least 1, as *invalid is never 0, so any input comes
  // to an end.
  for (size_t at = 0; at < size;) {
    size_t invalid = 0;
    size_t length = character_length(bytes, size, at, &invalid);
    if (length == 0) {
      if (!put(kReplacement, sizeof kReplacement - 1)) return;
      at += invalid;
      continue;
    }
    uint32_t c = code_point(bytes, at, length);
    if (c == '"' || c == '\\' || escaped_character(c)) {
      char escape[7];
      // escape_of fills `escape` while the arguments are evaluated, before `put` runs. No zero is
      // written, so the length must go with it.
      if (!put(escape, escape_of(c, escape))) return;
    } else if (!put(bytes + at, length)) {
      return;
    }
    at += length;
  }
}

}  // namespace

std::string json_string(const std::string &bytes) {
  std::string out = "\"";
  escape_text(bytes.data(), bytes.size(), [&out](const char *piece, size_t length) {
    out.append(piece, length);
    return true;
  });
  return out + "\"";
}

size_t json_string_into(const char *bytes, size_t size, char *out, size_t capacity) {
  // The two quotes and the zero need 3 bytes. With less, `out` is left untouched, without even a
  // terminating zero.
  if (capacity < 3) return 0;
  size_t used = 0;
  out[used++] = '"';
  escape_text(bytes, size, [&](const char *piece, size_t length) {
    // A piece goes in whole or not at all, so an escape or a UTF-8 character is never cut. With a
    // capacity of 8 and one quote written, 5 bytes fit (1 + 5 + 1 = 7), but a six-byte escape ends
    // the text.
    if (used + length + 1 > capacity - 1) return false;  // room for the closing quote and the zero
    for (size_t i = 0; i < length; ++i) out[used++] = piece[i];
    return true;
  });
  out[used++] = '"';
  out[used] = '\0';
  return used;
}

// `value` goes in as it stands and must already be JSON text; only the key is escaped here. Keys
// are not compared, so one added twice appears twice.
JsonObject &JsonObject::member(const char *key, const std::string &value) {
  if (!members_.empty()) members_ += ", ";
  members_ += json_string(key) + ": " + value;
  return *this;
}

JsonObject &JsonObject::text(const char *key, const std::string &value) { return member(key, json_string(value)); }

JsonObject &JsonObject::integer(const char *key, int64_t value) { return member(key, std::to_string(value)); }

JsonObject &JsonObject::seconds(const char *key, double value) {
  // JSON has no way to write an infinity or a NaN.
  if (!std::isfinite(value)) return member(key, "null");
  if (std::fabs(value) < 0.005) value = 0;  // no "-0.00"
  // With a sign, the point, two decimals and the zero that makes 314 bytes at most.
  char number[320];  // the largest double has 309 digits
  snprintf(number, sizeof number, "%.2f", value);
  return member(key, number);
}

JsonObject &JsonObject::boolean(const char *key, bool value) { return member(key, value ? "true" : "false"); }

// Takes the text `value` has now; members added to it afterwards do not show up here.
JsonObject &JsonObject::object(const char *key, const JsonObject &value) { return member(key, value.str()); }

int write_json_line(int fd, const JsonObject &object) {
  const std::string line = object.str() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    // Interrupted before anything was taken: `done` is unchanged and the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that takes nothing would take nothing again
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// ---- the reader

namespace {

// A recursive descent over one line; `depth` bounds the nesting.
class Reader {
 public:
  Reader(const std::string &text, std::map<std::string, std::string> *members) : text_(text), members_(members) {}

  // Only blanks may follow the object, so a second object on the line makes it fail.
  bool line() {
    if (!object("", 0)) return false;
    blanks();
    return at_ == text_.size();
  }

 private:
  static const int kMaxDepth = 8;

  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Moves past `c` only when it is there; otherwise just the blanks are skipped, and the caller
  // can try another character at the same place.
  bool take(char c) {
    blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool object(const std::string &prefix, int depth) {
    // The outermost object has depth 0, so depth 7 is the eighth level and a ninth is refused.
    if (depth >= kMaxDepth || !take('{')) return false;
    // An empty nested object leaves no entry in the map at all.
    if (take('}')) return true;
    // After a comma a key must follow, so a comma before the closing brace fails in string().
    do {
      std::string key;
      blanks();
      if (!string(&key) || !take(':')) return false;
      // Names are simply joined: a key that itself contains a dot, "a.b", shares its entry with
      // member b of an object a, and the later one wins.
      if (!value(prefix + key, depth)) return false;
    } while (take(','));
    return take('}');
  }

  bool value(const std::string &name, int depth) {
    blanks();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') return object(name + ".", depth + 1);
    // Only the text is kept, so the string "true" and the bare word true look alike in the map.
    std::string text;
    if (c == '"') {
      if (!string(&text)) return false;
    } else if (!word("true", &text) && !word("false", &text) && !word("null", &text) && !number(&text)) {
      return false;
    }
    (*members_)[name] = text;
    return true;
  }

  // Compares just the length of the word. In "trueish" the rest is left over, and object() fails
  // on it, expecting a comma or a brace.
  bool word(const char *expected, std::string *text) {
    size_t length = strlen(expected);
    if (text_.compare(at_, length, expected) != 0) return false;
    *text = expected;
    at_ += length;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string *text) {
    // A failure does not put at_ back. It need not: this is the last alternative value() tries,
    // and its failure fails the whole line.
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !digit(text_[at_])) return false;
    // A leading zero stands alone: "012" is read as 0, and the 12 left over fails the line in
    // object().
    if (text_[at_] == '0') ++at_;
    else while (at_ < text_.size() && digit(text_[at_])) ++at_;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (at_ >= text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ >= text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    *text = text_.substr(start, at_ - start);
    return true;
  }

  bool hex4(uint32_t *value) {
    if (at_ + 4 > text_.size()) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      int nibble = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (nibble < 0) return false;
      *value = *value << 4 | static_cast<uint32_t>(nibble);
    }
    return true;
  }

  // Does not look for surrogates; unicode_escape replaces them before calling.
  static void append_utf8(std::string *out, uint32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | c >> 6);
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | c >> 12);
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | c >> 18);
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // \uXXXX, with a surrogate pair as one character; a lone surrogate is U+FFFD.
  bool unicode_escape(std::string *out) {
    uint32_t c;
    if (!hex4(&c)) return false;
    if (c >= 0xD800 && c <= 0xDBFF && text_.compare(at_, 2, "\\u") == 0) {
      size_t back = at_;
      at_ += 2;
      uint32_t low;
      if (!hex4(&low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      at_ = back;  // the next escape is a character of its own
    }
    append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    return true;
  }

  bool string(std::string *out) {
    // Skips no blanks itself; callers do that first, and at_ must stand on the opening quote.
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    out->clear();
    while (at_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      // A raw control character is refused, line breaks and tabs included; they must come escaped,
      // as json_string writes them. Bytes from 0x80 up are copied without a check that they are
      // valid UTF-8.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default: return false;
      }
    }
    // The text ended before the closing quote, as in a line cut short.
    return false;
  }

  // A reference, not a copy: the line must outlive the Reader.
  const std::string &text_;
  std::map<std::string, std::string> *members_;
  size_t at_ = 0;
};

}  // namespace

bool json_read_object(const std::string &line, std::map<std::string, std::string> *members) {
  members->clear();
  Reader reader(line, members);
  if (reader.line()) return true;
  // Members read before the error are already in the map, so they are dropped here.
  members->clear();
  return false;
}
