// Replay driver of the DER reader's fuzz entry.
//   lbx_der_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "lbx_der_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { lbx_der_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "lbx_der_fuzz", 0x5DEECE66DA3B9F1Dull, run_one);
}
