// Replays the TLV and tree-builder fuzz inputs over their seed corpus and a
// few thousand deterministic mutations (the fuzz label of the tests).
#include <string.h>

#include "fuzz_replay.h"
#include "lwm2m_fuzz.h"

namespace {

void run_tlv(const harness::fuzz_bytes &in) { lwm2m_tlv_fuzz_input(in.data(), in.size()); }
void run_tree(const harness::fuzz_bytes &in) { lwm2m_tree_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  bool tree = argc > 3 && strcmp(argv[3], "tree") == 0;
  return harness::fuzz_replay_main(argc, argv, tree ? "lwm2m_tree_fuzz" : "lwm2m_tlv_fuzz",
                                   tree ? 0x13198A2E03707344ull : 0xA4093822299F31D0ull, tree ? run_tree : run_tlv);
}
