// Replays the CoAP codec's fuzz input over its seed corpus and a few
// thousand deterministic mutations (the fuzz label of the tests).
#include "dm_coap_fuzz.h"
#include "fuzz_replay.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { dm_coap_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "dm_coap_fuzz", 0x9E3779B97F4A7C15ull, run_one);
}
