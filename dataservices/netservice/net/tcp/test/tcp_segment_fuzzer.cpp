// libFuzzer's driver of the TCP segment-input fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz tcp_segment).
#include "fuzz_driver.h"
#include "tcp_segment_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kTcpSegmentFuzzMaxInput, tcp_segment_fuzz_around);
}
