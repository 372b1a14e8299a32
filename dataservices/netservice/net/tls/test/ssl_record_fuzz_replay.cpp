// Replay driver of the record transport's fuzz entry for compilers without
// libFuzzer.
//   ssl_record_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "ssl_record_fuzz.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kSslRecordFuzzMaxInput, ssl_record_fuzz_around};
  // Record headers: handshake, alert, change-cipher-spec and data of TLS 1.2.
  const std::string pieces[] = {std::string("\x16\x03\x03", 3), std::string("\x15\x03\x03\x00\x02", 5),
                                std::string("\x14\x03\x03\x00\x01\x01", 6), std::string("\x17\x03\x03", 3),
                                std::string("\x02\x00\x00", 3), std::string("\x0b\x00", 2)};
  for (const std::string &p : pieces) spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  printf("ssl_record_fuzz_replay: %u inputs, no faults\n", runs);
  return 0;
}
