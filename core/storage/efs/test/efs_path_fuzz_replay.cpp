// Replay driver of the path-resolver fuzz entry for compilers without
// libFuzzer (the path pieces a resolver trips on are its dictionary).
//   efs_path_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>
#include <string.h>

#include "efs_path_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kEfsPathFuzzMaxInput, efs_path_fuzz_around};
  for (const char *p : {"/", "//", "/.", "/..", "../", "./", "\nl", "\nc/", "|", "\n", "a/b/c"})
    spec.pieces.emplace_back(p, p + strlen(p));
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (efs_path_fuzz_resolved() == 0) {
    fprintf(stderr, "efs_path_fuzz_replay: none of %u inputs resolved a path\n", runs);
    return 1;
  }
  printf("efs_path_fuzz_replay: %u inputs, %u paths resolved, no faults\n", runs, efs_path_fuzz_resolved());
  return 0;
}
