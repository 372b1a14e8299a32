// Replay driver of the compressed buffer's readers for compilers without
// libFuzzer (record states and block headers are its dictionary).
//   diag_cbuf_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {{0xA0, 0x9B}, {0xA1}, {0xA3}, {0xA4}, {0xA5, 0x9B}, {0x7E, 0x01}, {0x9B}}, 8192,
                            [](const std::function<void()> &inputs) { inputs(); }};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  printf("diag_cbuf_fuzz_replay: %u inputs, no faults\n", runs);
  return 0;
}
