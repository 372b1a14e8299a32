// libFuzzer's driver of the "rdm_config.csv" fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz rdm_config).
#include "fuzz_driver.h"
#include "rdm_config_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kRdmConfigFuzzMaxInput, rdm_config_fuzz_around);
}
