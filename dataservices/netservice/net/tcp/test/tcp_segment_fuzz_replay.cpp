// Replay driver of the TCP segment-input fuzz entry for compilers without
// libFuzzer.
//   tcp_segment_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "tcp_segment_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kTcpSegmentFuzzMaxInput, tcp_segment_fuzz_around};
  // Pieces that steer mutations into the header: the ports, data offsets,
  // flag bytes and the sequence numbers of the established connection.
  const std::string pieces[] = {std::string("\x13\x88\x00\x50", 4), std::string("\x50", 1), std::string("\x60", 1),
                                std::string("\x12", 1),  std::string("\x11", 1), std::string("\x04", 1),
                                std::string("\x00\x00\x03\xe9", 4), std::string("\x02\x04\x05\xb4", 4)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (tcp_segment_fuzz_answers() == 0) {
    fprintf(stderr, "tcp_segment_fuzz_replay: none of %u inputs was answered\n", runs);
    return 1;
  }
  printf("tcp_segment_fuzz_replay: %u inputs, %u frames answered, no faults\n", runs, tcp_segment_fuzz_answers());
  return 0;
}
