// Replay driver of the BAM descriptor fuzz entry for compilers without
// libFuzzer, all through a booted BAM driver (the descriptor flag bytes EOT,
// INT, CMD, NWD and their combinations are its dictionary).
//   bam_desc_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "bam_desc_fuzz.h"
#include "bam_env.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000,
                            {{0x40}, {0x80}, {0xC0}, {0x08}, {0x10}, {0x50}, {0x18}},
                            4096,
                            [](const std::function<void()> &inputs) {
                              bmt::run([&] {
                                bam_desc_fuzz_harness(true);
                                inputs();
                                bam_desc_fuzz_harness(false);
                              });
                            }};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (bam_desc_fuzz_events() == 0) {
    fprintf(stderr, "bam_desc_fuzz_replay: none of %u inputs completed a descriptor\n", runs);
    return 1;
  }
  printf("bam_desc_fuzz_replay: %u inputs, %u events, no faults\n", runs, bam_desc_fuzz_events());
  return 0;
}
