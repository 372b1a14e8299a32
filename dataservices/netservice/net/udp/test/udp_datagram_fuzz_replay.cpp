// Replay driver of the UDP datagram-input fuzz entry for compilers without
// libFuzzer.
//   udp_datagram_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fuzz_corpus_replay.h"
#include "udp_datagram_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kUdpDatagramFuzzMaxInput, udp_datagram_fuzz_around};
  // Pieces that steer mutations into the header: the sockets' ports, the
  // host's port, small and large lengths and a zero checksum.
  const std::string pieces[] = {std::string("\x00\x07", 2), std::string("\x00\x09", 2), std::string("\x13\x88", 2),
                                std::string("\x00\x08", 2), std::string("\xff\xff", 2), std::string("\x00\x00", 2),
                                std::string("\x02", 1),     std::string("\x08", 1)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (udp_datagram_fuzz_delivered() == 0 || udp_datagram_fuzz_answers() == 0) {
    fprintf(stderr, "udp_datagram_fuzz_replay: of %u inputs none was delivered or none answered\n", runs);
    return 1;
  }
  printf("udp_datagram_fuzz_replay: %u inputs, %u datagrams delivered, %u frames answered, no faults\n", runs,
         udp_datagram_fuzz_delivered(), udp_datagram_fuzz_answers());
  return 0;
}
