// Replay driver of the trace commands' fuzz entry, for compilers without
// libFuzzer: the seed corpus and its mutations through a booted task.
//   kelp_diag_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "kelp_diag_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {{0x01, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}}, kKelpDiagFuzzMaxInput,
                            kelp_diag_fuzz_around};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (runs && kelp_diag_fuzz_answered() == 0) {
    fprintf(stderr, "kelp_diag_fuzz_replay: none of %u requests was answered\n", runs);
    return 1;
  }
  printf("kelp_diag_fuzz_replay: %u inputs, %zu requests answered, no faults\n", runs, kelp_diag_fuzz_answered());
  return 0;
}
