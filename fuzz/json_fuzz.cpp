// The JSON writer's escaping, fed arbitrary bytes as a file or device name.
//
// Whatever the bytes, the string and an object holding them (as key, value
// and nested object) parse as JSON on one line with no control character in
// it; the value read back is the bytes where they are valid UTF-8, and the
// parser's own replacement of each invalid sequence by U+FFFD where not.
//
// Input: the bytes.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json.h"
#include "support.h"

namespace {

using nlohmann::json;

// No byte that a terminal or a reader that splits at line breaks would act
// on: the line stays one line whatever the name held.
bool one_plain_line(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;  // U+0080 to U+009F
  }
  return text.find("\xe2\x80\xa8") == std::string::npos && text.find("\xe2\x80\xa9") == std::string::npos;
}

bool parses(const std::string &text, json *value) {
  try {
    *value = json::parse(text);
    return true;
  } catch (const json::exception &) {
    return false;
  }
}

// The bytes as a reader must get them back.
std::string expected_of(const std::string &bytes) {
  try {
    json(bytes).dump();  // throws on invalid UTF-8
    return bytes;
  } catch (const json::type_error &) {
    return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string expected = expected_of(bytes);

  const std::string text = json_string(bytes);
  FUZZ_CHECK(one_plain_line(text));
  json value;
  FUZZ_CHECK(parses(text, &value));
  FUZZ_CHECK(value.is_string() && value.get<std::string>() == expected);

  JsonObject inner;
  inner.text(bytes.c_str(), bytes);  // a key ends at its first NUL, as a C string does
  JsonObject object;
  object.text("name", bytes).object("error", inner).integer("size", static_cast<int64_t>(size));
  const std::string line = object.str();
  FUZZ_CHECK(one_plain_line(line));
  json read;
  FUZZ_CHECK(parses(line, &read));
  FUZZ_CHECK(read.is_object() && read.size() == 3);
  FUZZ_CHECK(read["name"] == expected);
  FUZZ_CHECK(read["error"].size() == 1 && read["error"].begin().value() == expected);
  FUZZ_CHECK(read["error"].begin().key() == expected_of(bytes.c_str()));
  FUZZ_CHECK(read["size"] == size);
  return 0;
}
