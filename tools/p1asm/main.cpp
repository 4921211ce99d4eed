// p1asm SOURCE --header OUT.h --name IDENT [--listing OUT.lst]
//
// Assembles a cog program into a C++ header for the build. Any fault in the
// source is reported as "file:line: message" and ends with status 1, with
// no output written; a wrong command line ends with status 2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "p1asm.h"

namespace {

const char kUsage[] = "usage: p1asm SOURCE --header OUT.h --name IDENT [--listing OUT.lst]\n";

bool read_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return !in.bad();
}

// Written beside the target and renamed over it, so that a build never
// sees half a file.
bool write_file(const std::string &path, const std::string &text) {
  const std::string temporary = path + ".tmp";
  FILE *out = fopen(temporary.c_str(), "wb");
  if (!out) {
    fprintf(stderr, "p1asm: cannot write %s: %s\n", temporary.c_str(), strerror(errno));
    return false;
  }
  const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool closed = fclose(out) == 0;
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "p1asm: cannot write %s: %s\n", path.c_str(), strerror(errno));
    remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string source_path, header_path, listing_path, ident;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *value = nullptr;
    std::string name = arg;
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) name = arg.substr(0, equals);
    if (name == "--header") value = &header_path;
    else if (name == "--name") value = &ident;
    else if (name == "--listing") value = &listing_path;
    if (value) {
      if (name != arg) {
        *value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        *value = argv[++i];
      } else {
        fprintf(stderr, "p1asm: %s needs a value\n%s", arg.c_str(), kUsage);
        return 2;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      fprintf(stderr, "p1asm: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (source_path.empty()) {
      source_path = arg;
    } else {
      fprintf(stderr, "p1asm: one source only\n%s", kUsage);
      return 2;
    }
  }
  if (source_path.empty() || header_path.empty() || ident.empty()) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (!p1asm::is_identifier(ident)) {
    fprintf(stderr, "p1asm: --name %s is not a C++ identifier\n", ident.c_str());
    return 2;
  }

  std::string source;
  if (!read_file(source_path, source)) {
    fprintf(stderr, "p1asm: cannot read %s: %s\n", source_path.c_str(), strerror(errno));
    return 1;
  }
  const p1asm::Result result = p1asm::assemble_file(source_path, &source);
  for (const std::string &error : result.errors) fprintf(stderr, "%s\n", error.c_str());
  if (!result.errors.empty()) return 1;
  if (result.longs.empty()) {
    fprintf(stderr, "%s: no code\n", source_path.c_str());
    return 1;
  }
  if (!write_file(header_path, p1asm::header(result, ident, source_path))) return 1;
  if (!listing_path.empty() && !write_file(listing_path, p1asm::listing(result, source))) return 1;
  return 0;
}
