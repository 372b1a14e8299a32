// Replay driver of the DHCP server and DNS relay entries for compilers
// without libFuzzer.
//   dhcp_server_fuzz_replay | dns_relay_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "dhcps_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kDhcpsFuzzMaxInput, dhcps_fuzz_around};
  // Pieces that steer mutations into options and names: the cookie, message
  // types, lengths that run past the end, a host name, label lengths and
  // compression pointers, record types.
  const std::string pieces[] = {std::string("\x63\x82\x53\x63", 4), std::string("\x35\x01\x03", 3),
                                std::string("\x35\x01\x07", 3), std::string("\x32\x04\xc0\xa8\xe1\x14", 6),
                                std::string("\x37\xff", 2), std::string("\x0c\x04wpad", 6), std::string("\xff", 1),
                                std::string("\xc0\x0c", 2), std::string("\x3f", 1), std::string("\x00\x1c\x00\x01", 4),
                                std::string("\x00\x01\x00\x01", 4)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (dhcps_fuzz_replies() == 0) {
    fprintf(stderr, "dhcps_fuzz_replay: of %u inputs none drew a reply\n", runs);
    return 1;
  }
  printf("dhcps_fuzz_replay: %u inputs, %u replies, no faults\n", runs, dhcps_fuzz_replies());
  return 0;
}
