// Replay driver of the Orvik download decoder's fuzz entry for compilers
// without libFuzzer.
//   orvik_download_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "orvik_download_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kOrvikDownloadFuzzMaxInput, orvik_download_fuzz_around};
  // Tags and masks that open every block.
  const std::string pieces[] = {std::string("\x81", 1), std::string("\x82", 1), std::string("\x1f", 1),
                                std::string("\xff", 1), std::string("\x0b", 1)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (orvik_download_fuzz_decoded() == 0) {
    fprintf(stderr, "orvik_download_fuzz_replay: none of %u inputs decoded\n", runs);
    return 1;
  }
  printf("orvik_download_fuzz_replay: %u inputs, %u decoded, no faults\n", runs, orvik_download_fuzz_decoded());
  return 0;
}
