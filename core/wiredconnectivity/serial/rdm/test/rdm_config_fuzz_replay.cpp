// Replay driver of the "rdm_config.csv" fuzz entry for compilers without
// libFuzzer (the file's own pieces are its dictionary).
//   rdm_config_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "rdm_config_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kRdmConfigFuzzMaxInput, rdm_config_fuzz_around};
  for (const std::string &p : {std::string("#Format Version:145.4.2\n"), std::string(","), std::string("\n"),
                               std::string("RDM_DUN_SRVC"), std::string("RDM_DIAG_SRVC"), std::string(" "),
                               std::string("\t"), std::string(1, '\0'), std::string(45, 'X'), std::string("#")})
    spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (rdm_config_fuzz_restored() == 0) {
    fprintf(stderr, "rdm_config_fuzz_replay: none of %u inputs restored\n", runs);
    return 1;
  }
  printf("rdm_config_fuzz_replay: %u inputs, %u restored, no faults\n", runs, rdm_config_fuzz_restored());
  return 0;
}
