// Writes a pair of sample images for a run against the simulated chip:
// DIR/loader.binary (the first image) and DIR/prog.binary (a follow-on file).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "image.h"

namespace {

void usage(FILE *out, const char *prog) {
  fprintf(out,
          "usage: %s DIR\n"
          "writes DIR/loader.binary (2048 bytes, the first image) and DIR/prog.binary\n"
          "(3000 bytes, a follow-on file): valid images of filler for the simulated chip\n",
          prog);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout, argv[0]);
    return 0;
  }
  if (argc != 2) {
    usage(stderr, argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  try {
    sim::write_file(dir + "/loader.binary", sim::make_binary(2048, 1));
    sim::write_file(dir + "/prog.binary", sim::make_binary(3000, 2));
  } catch (const std::exception &e) {
    fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
