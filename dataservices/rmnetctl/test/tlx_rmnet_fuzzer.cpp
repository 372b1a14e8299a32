// libFuzzer's driver of the rewriting's fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz tlx_rmnet).
#include "fuzz_driver.h"
#include "tlx_rmnet_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kTlxRmnetFuzzMaxInput, tlx_rmnet_fuzz_around);
}
