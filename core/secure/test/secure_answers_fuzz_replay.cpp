// Replay driver of the secure-answers fuzz entry for compilers without
// libFuzzer.
//   secure_answers_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "secure_answers_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kSecureAnswersFuzzMaxInput, secure_answers_fuzz_around};
  const uint8_t pieces[][4] = {{0x0D, 0, 0, 0}, {0x0A, 0, 0, 0}, {0x00, 0x10, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto &p : pieces) spec.pieces.emplace_back(p, p + 4);
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (secure_answers_fuzz_accepted() == 0) {
    fprintf(stderr, "secure_answers_fuzz_replay: none of %u inputs was taken as well formed\n", runs);
    return 1;
  }
  printf("secure_answers_fuzz_replay: %u inputs, %u taken, no faults\n", runs, secure_answers_fuzz_accepted());
  return 0;
}
