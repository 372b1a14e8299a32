// libFuzzer's driver of the factory-image fuzz entry, in the set-up its replay
// driver runs the corpus in (scripts/fuzz fs_factory).
#include "fuzz_driver.h"
#include "fs_factory_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kFsFactoryFuzzMaxInput, fs_factory_fuzz_around);
}
