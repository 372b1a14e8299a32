// Fuzz entry of the factory-image importer.
#ifndef FS_FACTORY_FUZZ_H
#define FS_FACTORY_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// The longest input the drivers hand over: the header, the page count and
// the bitmap page.
constexpr size_t kFsFactoryFuzzMaxInput = 513 + 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs whose image the mount took (and that were checked cluster by cluster).
uint32_t fs_factory_fuzz_imported();
// Runs inputs (the calls of the entry) over the engine's test partition in
// a fresh directory: the set-up of both drivers.
void fs_factory_fuzz_around(const std::function<void()> &inputs);

#endif
