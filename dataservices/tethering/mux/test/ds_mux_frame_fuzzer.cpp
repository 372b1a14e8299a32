// libFuzzer's driver of the frame decoder's fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz ds_mux_frame).
#include "ds_mux_frame_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kDsMuxFrameFuzzMaxInput, ds_mux_frame_fuzz_around);
}
