// Replay driver of the codec decoder's fuzz entry: the seed corpus, then
// deterministic mutations of it.
//   nexo_idl_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "nexo_idl_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { nexo_idl_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "nexo_idl_fuzz", 0x2545F4914F6CDD1Dull, run_one);
}
