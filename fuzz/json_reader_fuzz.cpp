// The reader of kestrin's own events (the children's lines that the run
// over several boards reads), fed arbitrary lines.
//
// It never reads out of bounds or loops; what a real JSON parser takes as
// an object of the events' shape (strings, numbers, true, false, null and
// objects, at most 8 deep) it takes too, with the same strings, every
// nested member under its "outer.inner" name; and a line the writer makes
// of the input's bytes it reads back as those bytes.
//
// Input: the line.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "json.h"
#include "support.h"

namespace {

using nlohmann::json;

// Whether the value is of the events' shape; its strings (and the text of
// its others) go into `flat` under their names.
bool events_shape(const json &value, const std::string &prefix, int depth, std::map<std::string, std::string> *flat) {
  if (depth >= 8) return false;
  for (const auto &member : value.items()) {
    const std::string name = prefix + member.key();
    const json &v = member.value();
    if (v.is_object()) {
      if (!events_shape(v, name + ".", depth + 1, flat)) return false;
    } else if (v.is_array()) {
      return false;
    } else if (v.is_string()) {
      (*flat)[name] = v.get<std::string>();
    } else {
      (*flat)[name] = "";  // numbers and words: present, their text compared below only as present
    }
  }
  return true;
}

// Left out of the comparison: a key such as "a.b", which would stand for a
// nested member too, and a NUL byte, where the parser ends its input.
bool comparable(const std::string &line) {
  return line.find('.') == std::string::npos && line.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string line(reinterpret_cast<const char *>(data), size);
  std::map<std::string, std::string> members;
  const bool read = json_read_object(line, &members);
  FUZZ_CHECK(read || members.empty());

  json value;
  bool parsed = false;
  try {
    value = json::parse(line);
    parsed = value.is_object();
  } catch (const json::exception &) {
  }
  std::map<std::string, std::string> flat;
  if (parsed && comparable(line) && events_shape(value, "", 0, &flat)) {
    FUZZ_CHECK(read);
    FUZZ_CHECK(members.size() == flat.size());
    for (const auto &[name, text] : flat) {
      FUZZ_CHECK(members.count(name) == 1);
      if (!text.empty()) FUZZ_CHECK(members[name] == text);
    }
  }

  // What the writer makes of the bytes comes back as the reader of any JSON
  // would give them.
  JsonObject inner;
  inner.text("text", line);
  JsonObject event;
  event.text("event", "result").object("error", inner).integer("size", static_cast<int64_t>(size));
  std::map<std::string, std::string> back;
  FUZZ_CHECK(json_read_object(event.str(), &back));
  const std::string expected = json::parse(json_string(line)).get<std::string>();
  FUZZ_CHECK(back["error.text"] == expected && back["event"] == "result" && back["size"] == std::to_string(size));
  return 0;
}
