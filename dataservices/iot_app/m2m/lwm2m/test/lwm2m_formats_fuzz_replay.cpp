// Replay driver of the content-format readers' fuzz entry: the seed corpus,
// then deterministic mutations of it.
//   lwm2m_formats_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "lwm2m_formats_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { lwm2m_formats_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "lwm2m_formats_fuzz", 0x5D1C7A04E93B26F1ull, run_one);
}
