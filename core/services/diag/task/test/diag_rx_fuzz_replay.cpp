// Replay driver of the receive path's fuzz entry for compilers without
// libFuzzer, all through a booted diagnostic task (the framing bytes are its
// dictionary).
//   diag_rx_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "diag_rx_fuzz.h"
#include "diag_test_env.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {{0x7E}, {0x7D}}, 4096, [](const std::function<void()> &inputs) {
                              dgt::run([&] {
                                diag_rx_fuzz_harness(true);
                                inputs();
                                diag_rx_fuzz_harness(false);
                              });
                            }};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (diag_rx_fuzz_answered() == 0) {
    fprintf(stderr, "diag_rx_fuzz_replay: the task answered none of %u inputs\n", runs);
    return 1;
  }
  printf("diag_rx_fuzz_replay: %u inputs, %zu bytes answered, no faults\n", runs, diag_rx_fuzz_answered());
  return 0;
}
