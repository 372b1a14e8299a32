// Fuzz entry of the multiplexer's frame decoder.
#ifndef DS_MUX_FRAME_FUZZ_H
#define DS_MUX_FRAME_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// Two frames of the longest length and some more.
constexpr size_t kDsMuxFrameFuzzMaxInput = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Frames decoded over all inputs.
uint32_t ds_mux_frame_fuzz_frames();
// Runs inputs on a fresh kernel with the shared DSM pools.
void ds_mux_frame_fuzz_around(const std::function<void()> &inputs);

#endif
