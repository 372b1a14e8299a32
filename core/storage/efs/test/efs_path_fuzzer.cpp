// libFuzzer's driver of the path resolver fuzz entry, in the set-up its replay
// driver runs the corpus in (scripts/fuzz efs_path).
#include "fuzz_driver.h"
#include "efs_path_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kEfsPathFuzzMaxInput, efs_path_fuzz_around);
}
