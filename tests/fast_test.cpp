#include <gtest/gtest.h>

#include "harness.h"
#include "image.h"

TEST(FastSmoke, RamLoad) {
  sim::TempDir dir;
  auto image = sim::make_binary(5004 / 4 * 4, 3);
  dir.write("a.binary", image);
  sim::Run run;
  run.args = {"-v", "-p", "17", "--fast=921600", "a.binary"};
  run.ports = {{17, {}}};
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
}
