// libFuzzer's driver of the Spry response reader's fuzz entry, in the
// set-up its replay driver runs the corpus in (scripts/fuzz spry_response).
#include "fuzz_driver.h"
#include "spry_response_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kSpryResponseFuzzMaxInput, spry_response_fuzz_around);
}
