// Writes a pair of sample images for a run against the simulated chip:
// DIR/loader.binary (the first image) and DIR/prog.binary (a follow-on file).
#include <cstdio>
#include <exception>
#include <string>

#include "image.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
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
