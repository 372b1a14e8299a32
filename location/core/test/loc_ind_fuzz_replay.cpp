// Replay driver of the location service's indication fuzz entry: the seed
// corpus, then deterministic mutations of it.
//   loc_ind_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "loc_ind_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { loc_ind_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "loc_ind_fuzz", 0xBB67AE8584CAA73Bull, run_one);
}
