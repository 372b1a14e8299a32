// Replay driver of the chapter 9 fuzz entry for compilers without
// libFuzzer (standard requests' first bytes are its dictionary).
//   hsu_chp9_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "hsu_chp9_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kChp9FuzzMaxInput, chp9_fuzz_around};
  const harness::replay_bytes pieces[] = {{0x80, 6, 0, 2}, {0x80, 6, 0, 3}, {0x00, 9, 1, 0}, {0x01, 11, 1, 0},
                                          {0x81, 10, 0, 0}, {0x02, 3, 0, 0}, {0xFF, 0xFF}, {0, 0, 0, 0}};
  for (const auto &p : pieces) spec.pieces.push_back(p);
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (chp9_fuzz_answered() == 0) {
    fprintf(stderr, "hsu_chp9_fuzz_replay: none of %u inputs answered\n", runs);
    return 1;
  }
  printf("hsu_chp9_fuzz_replay: %u inputs, %u answered, no faults\n", runs, chp9_fuzz_answered());
  return 0;
}
