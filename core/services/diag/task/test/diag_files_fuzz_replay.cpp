// Replay driver of the stored request files' fuzz entry for compilers
// without libFuzzer, through a booted task over the test file system (the
// framing bytes are its dictionary).
//   diag_files_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "diag_files_fuzz.h"
#include "diag_test_env.h"
#include "fuzz_corpus_replay.h"
#include "test_fs.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{1000, {{0x7E}, {0x7D}, {0x7D, 0x5E}}, 8192, [](const std::function<void()> &inputs) {
                              dgt::before_start([] { tfs::boot(); });
                              dgt::run([&] {
                                diag_files_fuzz_harness(true);
                                inputs();
                                diag_files_fuzz_harness(false);
                              });
                            }};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (diag_files_fuzz_replays() == 0) {
    fprintf(stderr, "diag_files_fuzz_replay: none of %u inputs was replayed\n", runs);
    return 1;
  }
  printf("diag_files_fuzz_replay: %u inputs, %zu replays, no faults\n", runs, diag_files_fuzz_replays());
  return 0;
}
