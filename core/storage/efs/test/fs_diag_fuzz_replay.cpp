// Replay driver of the diagnostic file-system commands' fuzz entry for
// compilers without libFuzzer (headers and path pieces are its dictionary).
//   fs_diag_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>
#include <string.h>

#include "fs_diag_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{1500, {}, kFsDiagFuzzMaxInput, fs_diag_fuzz_around};
  for (const char *p : {"/safe/key", "/public/door/", "/..", "/./", "//", "/.efs_private/", "/public/f"})
    spec.pieces.emplace_back(p, p + strlen(p) + 1);
  spec.pieces.push_back({0xFF, 0xFF, 0xFF, 0xFF});
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (fs_diag_fuzz_answers() == 0) {
    fprintf(stderr, "fs_diag_fuzz_replay: none of %u inputs was answered\n", runs);
    return 1;
  }
  printf("fs_diag_fuzz_replay: %u inputs, %u answers, no faults\n", runs, fs_diag_fuzz_answers());
  return 0;
}
