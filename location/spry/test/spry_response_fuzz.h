// The fuzz entry of the Spry download's response reader: an input is a
// server's response after two steering bytes (the piece size of the reads,
// and whether the request was secure). The reader's buffer is on the
// system heap, so the inputs run on a booted kernel.
#ifndef SPRY_RESPONSE_FUZZ_H
#define SPRY_RESPONSE_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kSpryResponseFuzzMaxInput = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
void spry_response_fuzz_around(const std::function<void()> &inputs);
// Inputs that gave a body.
uint32_t spry_response_fuzz_bodies();

#endif
