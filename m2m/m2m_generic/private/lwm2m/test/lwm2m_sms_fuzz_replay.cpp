// Replays the SMS PDU fuzz input over its seed corpus and a few thousand
// deterministic mutations (the fuzz label of the tests).
#include "fuzz_replay.h"
#include "lwm2m_fuzz.h"

namespace {

void run_one(const harness::fuzz_bytes &in) { lwm2m_sms_fuzz_input(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  return harness::fuzz_replay_main(argc, argv, "lwm2m_sms_fuzz", 0x6A09E667F3BCC908ull, run_one);
}
