// Replay driver of the data-call services' message fuzz entry: the seed
// corpus, then deterministic mutations of it.
//   netmgr_msgs_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "netmgr_msgs_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { netmgr_msgs_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "netmgr_msgs_fuzz", 0x6A09E667F3BCC909ull, run_one);
}
