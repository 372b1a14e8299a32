// Fuzz entry of the diagnostic file-system commands' request parser.
#ifndef FS_DIAG_FUZZ_H
#define FS_DIAG_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// The longest input the drivers hand over.
constexpr size_t kFsDiagFuzzMaxInput = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Sets up the file system the requests meet (inside a booted diagnostic task).
void fs_diag_fuzz_setup();
// Answers the host was sent, over all inputs.
uint32_t fs_diag_fuzz_answers();
// Runs inputs (the calls of the entry) in a booted diagnostic task over the
// file system fs_diag_fuzz_setup made: the set-up of both drivers.
void fs_diag_fuzz_around(const std::function<void()> &inputs);

#endif
