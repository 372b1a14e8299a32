// libFuzzer's driver of the receive path's entry: the fuzzing loop runs on a
// kernel thread of a booted diagnostic task, so every input also goes
// through the task's decoder and the dispatcher. A designed reset ends its
// input only (fuzz_driver.h).
#include "diag_hdlc_fuzz.h"
#include "diag_rx_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kDiagHdlcFuzzMaxInput, diag_rx_fuzz_around, true);
}
