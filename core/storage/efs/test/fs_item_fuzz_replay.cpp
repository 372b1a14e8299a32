// Replay driver of the item-file fuzz entry for compilers without
// libFuzzer (the record kinds and path slots are its dictionary).
//   fs_item_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>
#include <string.h>

#include <string>

#include "fs_item_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{1000, {}, kFsItemFuzzMaxInput, fs_item_fuzz_around};
  using namespace std::string_literals;
  for (const std::string &p : {"p\x00\x05"s, "g\x00\x01\x05"s, "e\x01\x02\x80\x00"s, "w\x02\x81"s, "r\x02\x10"s,
                               "l\x03\x01/"s, "\x28\x00\x00\x00"s, "\xFF\xFF\xFF\xFF"s})
    spec.pieces.emplace_back(p.begin(), p.end());
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (fs_item_fuzz_values_read() == 0) {
    fprintf(stderr, "fs_item_fuzz_replay: none of %u inputs read a value back\n", runs);
    return 1;
  }
  printf("fs_item_fuzz_replay: %u inputs, %u values read back, no faults\n", runs, fs_item_fuzz_values_read());
  return 0;
}
