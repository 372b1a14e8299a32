// Replay driver of the CoAP codec's fuzz entry: the seed corpus, then
// deterministic mutations of it.
//   coap_packet_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "coap_packet_fuzz.h"
#include "fuzz_replay.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { coap_packet_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  int rc = 1;
  coap_packet_fuzz_around(
      [&] { rc = harness::fuzz_replay_main(argc, argv, "coap_packet_fuzz", 0x510E527FADE682D1ull, run_one); });
  return rc;
}
