// libFuzzer's driver of the IPv6 frame-input fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz ipv6_frame).
#include "fuzz_driver.h"
#include "ipv6_frame_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kIpv6FrameFuzzMaxInput, ipv6_frame_fuzz_around);
}
