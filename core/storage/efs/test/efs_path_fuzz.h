// Fuzz entry of the path resolver: a script of path operations over a fresh
// test file system.
#ifndef EFS_PATH_FUZZ_H
#define EFS_PATH_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// The longest input the drivers hand over.
constexpr size_t kEfsPathFuzzMaxInput = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Paths that resolved, over all inputs.
uint32_t efs_path_fuzz_resolved();
// Runs inputs (the calls of the entry) on a fresh board with the flash
// layer reset: the set-up of both drivers.
void efs_path_fuzz_around(const std::function<void()> &inputs);

#endif
