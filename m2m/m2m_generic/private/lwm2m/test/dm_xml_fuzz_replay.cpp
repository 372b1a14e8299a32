// Replays the XML reader's fuzz input over its seed corpus and a few
// thousand deterministic mutations (the fuzz label of the tests).
#include "dm_coap_fuzz.h"
#include "fuzz_replay.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { dm_xml_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "dm_xml_fuzz", 0xC2B2AE3D27D4EB4Full, run_one);
}
