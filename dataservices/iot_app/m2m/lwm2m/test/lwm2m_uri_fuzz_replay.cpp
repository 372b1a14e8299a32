// Replay driver of the request path decoder's fuzz entry: the seed corpus,
// then deterministic mutations of it.
//   lwm2m_uri_fuzz_replay CORPUS_DIR [MUTATIONS]
#include "fuzz_replay.h"
#include "lwm2m_uri_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { lwm2m_uri_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  int rc = 1;
  lwm2m_uri_fuzz_around(
      [&] { rc = harness::fuzz_replay_main(argc, argv, "lwm2m_uri_fuzz", 0x2B992DDFA23249D6ull, run_one); });
  return rc;
}
