// libFuzzer's driver of the CoAP codec target, on the booted board its
// replay driver runs the corpus on (scripts/fuzz coap_packet).
#include "coap_packet_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kCoapPacketFuzzMaxInput, coap_packet_fuzz_around);
}
