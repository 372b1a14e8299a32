// Replay driver of the file readers' fuzz entry: the seed corpus, then
// deterministic mutations of it.
//   lwm2m_cfg_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "lwm2m_cfg_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { lwm2m_cfg_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "lwm2m_cfg_fuzz", 0x6C776D32D3C1F00Dull, run_one);
}
