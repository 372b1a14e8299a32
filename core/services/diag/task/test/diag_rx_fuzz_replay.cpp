// Replay driver of the receive path's fuzz entry for compilers without
// libFuzzer, all through a booted diagnostic task (the framing bytes are its
// dictionary). An input that ends in a designed reset ends there; the next
// ones run in a fresh board, which must answer them too.
//   diag_rx_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "diag_hdlc_fuzz.h"
#include "diag_rx_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {{0x7E}, {0x7D}}, kDiagHdlcFuzzMaxInput, diag_rx_fuzz_around};
  harness::replay_resets resets{[] { return (uint64_t)diag_rx_fuzz_answered(); }};
  harness::replay_result r;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &r, &resets)) return rc;
  if (r.count == 0 && r.runs > r.resets) {
    fprintf(stderr, "diag_rx_fuzz_replay: the task answered none of %u inputs\n", r.runs);
    return 1;
  }
  if (r.runs_after && r.count_after == 0) {
    fprintf(stderr, "diag_rx_fuzz_replay: nothing was answered after a designed reset\n");
    return 1;
  }
  printf("diag_rx_fuzz_replay: %u inputs (%u ended by a designed reset, %u run after the first), %llu bytes answered (%llu after the "
         "first reset), no faults\n",
         r.runs, r.resets, r.runs_after, (unsigned long long)r.count, (unsigned long long)r.count_after);
  return 0;
}
