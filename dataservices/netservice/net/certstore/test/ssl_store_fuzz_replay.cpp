// Replay driver of the store's parser entry: the seed corpus, then
// deterministic mutations of it.
//   ssl_store_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run_one(const harness::fuzz_bytes &in) { LLVMFuzzerTestOneInput(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "ssl_store_fuzz", 0x9E3779B97F4A7C15ull, run_one);
}
