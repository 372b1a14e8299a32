// Replay driver of the factory-image fuzz entry for compilers without
// libFuzzer (the header's magics, version and geometry are its dictionary).
//   fs_factory_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include <string>

#include "fs_factory_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{300, {}, kFsFactoryFuzzMaxInput, fs_factory_fuzz_around};
  using namespace std::string_literals;
  for (const std::string &p : {"\x87\x67\x85\x34\x59\x77\x34\x92"s, "\x04\x00\x2d\x00"s, "\x40\x00\x00\x00"s,
                               "\x00\x08\x00\x00"s, "\x30\x00\x00\x00"s, "\x98\x05\x00\x00"s, "\x01\x00\x00\x00"s,
                               "\xFF\xFF\xFF\xFF"s, "\x00\x00\x00\x00"s})
    spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (fs_factory_fuzz_imported() == 0) {
    fprintf(stderr, "fs_factory_fuzz_replay: none of %u inputs was imported\n", runs);
    return 1;
  }
  printf("fs_factory_fuzz_replay: %u inputs, %u imported, no faults\n", runs, fs_factory_fuzz_imported());
  return 0;
}
