// Replay driver of the Spry response reader's fuzz entry for compilers
// without libFuzzer.
//   spry_response_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "spry_response_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kSpryResponseFuzzMaxInput, spry_response_fuzz_around};
  // Pieces that steer mutations into the header's rules.
  const std::string pieces[] = {"\r\n\r\n", "Content-Length: ", "Location: ", "HTTP/1.1 30", "HTTP/1.0 200 ",
                                "-1", "2097153", "https://", "http://"};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (spry_response_fuzz_bodies() == 0) {
    fprintf(stderr, "spry_response_fuzz_replay: none of %u inputs gave a body\n", runs);
    return 1;
  }
  printf("spry_response_fuzz_replay: %u inputs, %u bodies, no faults\n", runs, spry_response_fuzz_bodies());
  return 0;
}
