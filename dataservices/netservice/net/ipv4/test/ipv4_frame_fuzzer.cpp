// libFuzzer's driver of the IPv4 frame-input fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz ipv4_frame).
#include "fuzz_driver.h"
#include "ipv4_frame_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kIpv4FrameFuzzMaxInput, ipv4_frame_fuzz_around);
}
