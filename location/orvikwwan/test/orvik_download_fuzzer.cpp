// libFuzzer's driver of the Orvik download decoder's fuzz entry, in the
// set-up its replay driver runs the corpus in (scripts/fuzz orvik_download).
#include "fuzz_driver.h"
#include "orvik_download_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kOrvikDownloadFuzzMaxInput, orvik_download_fuzz_around);
}
