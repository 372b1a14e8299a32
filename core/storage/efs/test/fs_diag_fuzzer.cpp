// libFuzzer's driver of the fuzz entry of the diagnostic file-system
// commands, in the set-up its replay driver runs the corpus in
// (scripts/fuzz fs_diag).
#include "fuzz_driver.h"
#include "fs_diag_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kFsDiagFuzzMaxInput, fs_diag_fuzz_around);
}
