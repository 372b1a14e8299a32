// Fuzz entry of what the normal world reads back from the secure world: the
// answer in an invoke message, the requests of both file listeners, and the
// secure log ring.
#ifndef SECURE_ANSWERS_FUZZ_H
#define SECURE_ANSWERS_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kSecureAnswersFuzzMaxInput = 16384;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs the handlers took as well formed, over all inputs.
uint32_t secure_answers_fuzz_accepted();
// Runs inputs on a fresh board with a test file system and the memory map.
void secure_answers_fuzz_around(const std::function<void()> &inputs);

#endif
