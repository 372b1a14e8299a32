// Replay driver of the +M2M parameter parsers' fuzz entry: the seed corpus,
// then deterministic mutations of it.
//   athdl_args_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "athdl_args_fuzz.h"
#include "fuzz_replay.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { athdl_args_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "athdl_args_fuzz", 0x6A1D3C0FE5B7294Bull, run_one);
}
