// Replay driver of the FTP reply reader's fuzz entry: the seed corpus, then
// deterministic mutations of it.
//   ftpc_reply_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "ftpc_reply_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { ftpc_reply_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "ftpc_reply_fuzz", 0x6A09E667F3BCC909ull, run_one);
}
