// Replay driver of the IPv6 frame-input fuzz entry for compilers without
// libFuzzer.
//   ipv6_frame_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "ipv6_frame_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kIpv6FrameFuzzMaxInput, ipv6_frame_fuzz_around};
  // Pieces that steer mutations into the headers: the Ethernet type, the
  // version byte, the extension headers' types, fragment words, lengths.
  const std::string pieces[] = {std::string("\x86\xdd", 2), std::string("\x60\x00", 2), std::string("\x00\x00", 2),
                                std::string("\x2b\x00", 2), std::string("\x2c\x00", 2), std::string("\x3c\x00", 2),
                                std::string("\x29\x00", 2), std::string("\x3a\x00", 2), std::string("\x00\x01", 2),
                                std::string("\xff\xf9", 2), std::string("\x05\xea", 2), std::string("\xff\xff", 2)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (ipv6_frame_fuzz_answers() == 0) {
    fprintf(stderr, "ipv6_frame_fuzz_replay: none of %u inputs was answered\n", runs);
    return 1;
  }
  printf("ipv6_frame_fuzz_replay: %u inputs, %u frames answered, no faults\n", runs, ipv6_frame_fuzz_answers());
  return 0;
}
