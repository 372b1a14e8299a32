// Replay driver of the rewriting's fuzz entry for compilers without
// libFuzzer (the endpoint TLVs and message ids are its dictionary).
//   tlx_rmnet_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "tlx_rmnet_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kTlxRmnetFuzzMaxInput, tlx_rmnet_fuzz_around};
  spec.pieces = {{0x17, 0x08, 0x00, 2, 0, 0, 0, 7, 0, 0, 0}, {0x10, 0x08, 0x00, 2, 0, 0, 0, 7, 0, 0, 0},
                 {0x20, 0x00}, {0x21, 0x00}, {0x2B, 0x00}, {0xA2, 0x00}, {0xFF, 0xFF}};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (tlx_rmnet_fuzz_passed() == 0) {
    fprintf(stderr, "tlx_rmnet_fuzz_replay: no packet sent on in %u inputs\n", runs);
    return 1;
  }
  printf("tlx_rmnet_fuzz_replay: %u inputs, %u sent on, no faults\n", runs, tlx_rmnet_fuzz_passed());
  return 0;
}
