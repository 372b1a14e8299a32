// libFuzzer's driver of the control-channel parser: the loop runs on a
// kernel thread of a booted diagnostic task.
#include "diag_ctrl_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) { return harness::fuzz_driver_main(argc, argv, kDiagCtrlFuzzMaxInput, diag_ctrl_fuzz_around); }
