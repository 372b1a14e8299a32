// Replay driver of the router receive path's fuzz entry.
//   ipc_router_rx_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run_one(const harness::fuzz_bytes &in) { LLVMFuzzerTestOneInput(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "ipc_router_rx_fuzz", 0x94D049BB133111EBull, run_one);
}
