// Replay driver of the bridge's AT fuzz entry for compilers without
// libFuzzer (the commands and their parameters are its dictionary).
//   tlx_bridge_at_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "fuzz_corpus_replay.h"
#include "tlx_bridge_at_fuzz.h"

namespace {
harness::replay_bytes text(const char *s) { return harness::replay_bytes(s, s + __builtin_strlen(s)); }
}  // namespace

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kTlxBridgeAtFuzzMaxInput, tlx_bridge_at_fuzz_around};
  spec.pieces = {text("+CMUX="), text("+IPR="), text("+CMUX=?"), text("+IPR?"), text(","), text("\r"),
                 text("32767"), text("921600"), text("0,0,5,127,10,3,30,10,2"), text("12345678")};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (tlx_bridge_at_fuzz_answers() == 0) {
    fprintf(stderr, "tlx_bridge_at_fuzz_replay: no command answered in %u inputs\n", runs);
    return 1;
  }
  printf("tlx_bridge_at_fuzz_replay: %u inputs, %u commands answered, no faults\n", runs, tlx_bridge_at_fuzz_answers());
  return 0;
}
