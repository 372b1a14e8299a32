// Fuzz entry of the device core's chapter 9 handling: a setup packet (8
// bytes) and the data of its OUT stage, answered on a controller that
// completes every stage at once.
#ifndef HSU_CHP9_FUZZ_H
#define HSU_CHP9_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// A setup packet and a data stage as long as the endpoint-0 request takes.
constexpr size_t kChp9FuzzMaxInput = 8 + 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs the core answered (not stalled), over all inputs.
uint32_t chp9_fuzz_answered();
// Runs the inputs on the USB platform layers with a core of two vendor
// functions bound to the stand-in controller.
void chp9_fuzz_around(const std::function<void()> &inputs);

#endif
