// libFuzzer's driver of the trace commands' entry, on a kernel thread of a
// booted diagnostic task.
#include "fuzz_driver.h"
#include "kelp_diag_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kKelpDiagFuzzMaxInput, kelp_diag_fuzz_around, false);
}
