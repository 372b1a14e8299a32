// Fuzz entry of the IPv6 receive path: frames as if received on "ecm5".
#ifndef IPV6_FRAME_FUZZ_H
#define IPV6_FRAME_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// An input is a sequence of frames, each a 16-bit big-endian length then
// that many bytes; a short last record is a frame of what is left.
constexpr size_t kIpv6FrameFuzzMaxInput = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Frames the stack answered, over all inputs.
uint32_t ipv6_frame_fuzz_answers();
// Runs inputs on a fresh board with the stack started and ecm5 up.
void ipv6_frame_fuzz_around(const std::function<void()> &inputs);

#endif
