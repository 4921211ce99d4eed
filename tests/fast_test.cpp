#include <gtest/gtest.h>

#include "harness.h"
#include "image.h"

void smoke(const char* rate, bool e, size_t size, std::vector<std::string> faults = {}) {
  sim::TempDir dir;
  auto image = sim::make_binary(size, 3);
  dir.write("a.binary", image);
  sim::Run run;
  run.args = {"-v", "-p", "17", std::string("--fast=") + rate, "a.binary"};
  if (e) run.args.insert(run.args.begin(), "-e");
  run.ports = {{17, faults}};
  run.ports[0].adapter = "ftdi";
  run.cwd = dir.path();
  run.paced = true;
  run.tx_buffer = sim::kUsbDriverBuffer;
  sim::Result r = sim::run_kestrin(run);
  printf("status %d\nerr:\n%s\n", r.status, r.err.c_str());
  const auto& chip = r.ports.at(17).chip;
  printf("cog runs %d starts %d sent %zu hung %d stopped %d\n", chip.cog_runs, chip.cog_program_starts, chip.cog_sent.size(), chip.cog_hung, chip.cog_clock_stopped);
  for (size_t i = 0; i < chip.cog_sent.size() && i < 40; ++i) printf("%02X ", chip.cog_sent[i]);
  printf("\n");
  auto expect = sim::make_eeprom(image);
  printf("ram equal %d eeprom equal %d\n", chip.ram == expect, chip.eeprom == expect);
}
TEST(FastSmoke, A) { smoke("2000000", false, 5004); }
TEST(FastSmoke, B) { smoke("3000000", false, 5004); }
TEST(FastSmoke, C) { smoke("921600", true, 5004); }
TEST(FastSmoke, D) { smoke("1500000", false, 32768); }
TEST(FastSmoke, E) { smoke("2000000", false, 5004, {"corrupt-byte=3000"}); }
TEST(FastSmoke, F) { smoke("2000000", false, 5004, {"drop-byte=3000"}); }
TEST(FastSmoke, G) { smoke("2000000", false, 5004, {"double-packet=2"}); }

