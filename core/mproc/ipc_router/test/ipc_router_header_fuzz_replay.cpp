// Replay driver of the router wire header parser's fuzz entry.
//   ipc_router_header_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "ipc_router_header_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { ipc_router_header_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "ipc_router_header_fuzz", 0xBF58476D1CE4E5B9ull, run_one);
}
