// Replay driver of the control-channel parser for compilers without
// libFuzzer (message types and lengths are its dictionary).
//   diag_ctrl_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "diag_ctrl_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000,
                            {{8, 0, 0, 0}, {10, 0, 0, 0}, {15, 0, 0, 0}, {6, 0, 0, 0}, {2, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
                            kDiagCtrlFuzzMaxInput, diag_ctrl_fuzz_around};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (diag_ctrl_fuzz_taken() == 0) {
    fprintf(stderr, "diag_ctrl_fuzz_replay: no message of %u inputs was taken\n", runs);
    return 1;
  }
  printf("diag_ctrl_fuzz_replay: %u inputs, %u messages taken, no faults\n", runs, diag_ctrl_fuzz_taken());
  return 0;
}
