// Replay driver of the PKCS #8 parser's fuzz entry.
//   pkcs8_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "pkcs8_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { pkcs8_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "pkcs8_fuzz", 0x94D049BB133111EBull, run_one);
}
