// libFuzzer's driver of the receive path's entry: the fuzzing loop runs on a
// kernel thread of a booted diagnostic task, so every input also goes
// through the task's decoder and the dispatcher.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "diag_rx_fuzz.h"
#include "diag_test_env.h"

extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*callback)(const uint8_t *data, size_t size));

int main(int argc, char **argv) {
  int status = 0;
  dgt::run([&] {
    diag_rx_fuzz_harness(true);
    status = LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
    diag_rx_fuzz_harness(false);
  });
  return status;
}
