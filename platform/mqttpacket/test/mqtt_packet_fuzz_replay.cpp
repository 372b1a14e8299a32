// The parsers' fuzz entry replayed over its seed corpus and mutations of it.
//   mqtt_packet_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{3000,
                            {{0x80}, {0xFF}, {0x00}, {0x02}, {0x62}, {0x30}},
                            4096,
                            [](const std::function<void()> &inputs) { inputs(); }};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  printf("mqtt_packet_fuzz_replay: %u inputs, no faults\n", runs);
  return 0;
}
