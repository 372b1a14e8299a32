// Replay driver of the DNS reply fuzz entry for compilers without
// libFuzzer.
//   dns_reply_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "dns_reply_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000, {}, kDnsReplyFuzzMaxInput, dns_reply_fuzz_around};
  // Pieces that steer mutations into names and records: compression
  // pointers back and forward, a long label, record types and lengths.
  const std::string pieces[] = {std::string("\xc0\x0c", 2), std::string("\xc0\xff", 2), std::string("\x3f", 1),
                                std::string("\x00\x01\x00\x01", 4), std::string("\x00\x1c\x00\x01", 4),
                                std::string("\x00\x05\x00\x01", 4), std::string("\x00\x04", 2),
                                std::string("\x81\x80", 2), std::string("\xff\xff", 2)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (dns_reply_fuzz_matched() == 0 || dns_reply_fuzz_answers() == 0) {
    fprintf(stderr, "dns_reply_fuzz_replay: of %u inputs none matched its query or none gave an answer\n", runs);
    return 1;
  }
  printf("dns_reply_fuzz_replay: %u inputs, %u matched their query, %u answers read, no faults\n", runs,
         dns_reply_fuzz_matched(), dns_reply_fuzz_answers());
  return 0;
}
