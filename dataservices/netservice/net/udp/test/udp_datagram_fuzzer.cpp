// libFuzzer's driver of the UDP datagram-input fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz udp_datagram).
#include "fuzz_driver.h"
#include "udp_datagram_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kUdpDatagramFuzzMaxInput, udp_datagram_fuzz_around);
}
