// The CoAP codec's fuzz entry, shared by libFuzzer's target and the replay
// driver of the ordinary build.
#ifndef COAP_PACKET_FUZZ_H
#define COAP_PACKET_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// Entries longer than this are not parsed.
constexpr size_t kCoapPacketFuzzMaxInput = 2048;

void coap_packet_fuzz_input(const uint8_t *data, size_t size);
// Runs inputs on a booted board, whose system heap the codec takes.
void coap_packet_fuzz_around(const std::function<void()> &inputs);

#endif
