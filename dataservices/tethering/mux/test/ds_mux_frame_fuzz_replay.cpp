// Replay driver of the frame decoder's fuzz entry for compilers without
// libFuzzer (frame fields are its dictionary).
//   ds_mux_frame_fuzz_replay CORPUS_DIR [MUTATIONS [SEED]] | FILE
#include <stdio.h>

#include "ds_mux_frame_fuzz.h"
#include "fuzz_corpus_replay.h"

int main(int argc, char **argv) {
  harness::replay_spec spec{2000, {}, kDsMuxFrameFuzzMaxInput, ds_mux_frame_fuzz_around};
  spec.pieces = {{0xF9}, {0xF9, 0xF9}, {0x03, 0x3F, 0x01, 0x1C}, {0x07, 0xEF}, {0x05, 0x03}, {0xFE, 0xFF},
                 {0x00, 0x01}, {0x11}};
  uint32_t runs = 0;
  if (int rc = harness::replay_corpus_main(argc, argv, spec, &runs)) return rc;
  if (ds_mux_frame_fuzz_frames() == 0) {
    fprintf(stderr, "ds_mux_frame_fuzz_replay: no frame decoded in %u inputs\n", runs);
    return 1;
  }
  printf("ds_mux_frame_fuzz_replay: %u inputs, %u frames, no faults\n", runs, ds_mux_frame_fuzz_frames());
  return 0;
}
