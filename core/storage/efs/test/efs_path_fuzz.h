// Fuzz entry of the path resolver: a script of path operations over a fresh
// test file system.
#ifndef EFS_PATH_FUZZ_H
#define EFS_PATH_FUZZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Paths that resolved, over all inputs.
uint32_t efs_path_fuzz_resolved();

#endif
