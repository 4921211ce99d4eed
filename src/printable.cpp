#include "printable.h"

#include <cstdio>

namespace {

// Only printable ASCII is shown as it is, and a blank only where the text
// may hold one, so that each field of a line stays one word or one quoted
// text.
std::string escaped(const std::string &text, bool blanks) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain || (c == ' ' && blanks)) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace

std::string printable_device_text(const std::string &text) { return escaped(text, true); }

std::string quoted_device_text(const std::string &text) { return "\"" + escaped(text, true) + "\""; }

std::string printable_device_word(const std::string &text) { return escaped(text, false); }
