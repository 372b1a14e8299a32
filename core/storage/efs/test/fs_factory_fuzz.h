// Fuzz entry of the factory-image importer.
#ifndef FS_FACTORY_FUZZ_H
#define FS_FACTORY_FUZZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs whose image the mount took (and that were checked cluster by cluster).
uint32_t fs_factory_fuzz_imported();

#endif
