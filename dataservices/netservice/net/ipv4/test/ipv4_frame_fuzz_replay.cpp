// Replay driver of the IPv4 frame-input fuzz entry for compilers without
// libFuzzer.
//   ipv4_frame_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "ipv4_frame_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kIpv4FrameFuzzMaxInput, ipv4_frame_fuzz_around};
  // Pieces that steer mutations into the headers: lengths, fragment words,
  // the Ethernet types and an IPv4 header's start.
  const std::string pieces[] = {std::string("\x08\x00", 2), std::string("\x08\x06", 2), std::string("\x45\x00", 2),
                                std::string("\x20\x00", 2), std::string("\x40\x00", 2), std::string("\x00\x0e", 2),
                                std::string("\x05\xea", 2), std::string("\xff\xff", 2)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (ipv4_frame_fuzz_answers() == 0) {
    fprintf(stderr, "ipv4_frame_fuzz_replay: none of %u inputs was answered\n", runs);
    return 1;
  }
  printf("ipv4_frame_fuzz_replay: %u inputs, %u frames answered, no faults\n", runs, ipv4_frame_fuzz_answers());
  return 0;
}
