// The CoAP codec's fuzz entry, shared by libFuzzer's target and the replay
// driver of the ordinary build.
#ifndef COAP_PACKET_FUZZ_H
#define COAP_PACKET_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void coap_packet_fuzz_input(const uint8_t *data, size_t size);

#endif
