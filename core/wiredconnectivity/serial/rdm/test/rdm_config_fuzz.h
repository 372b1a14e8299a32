// Fuzz entry of the device mapper's "rdm_config.csv" reader.
#ifndef RDM_CONFIG_FUZZ_H
#define RDM_CONFIG_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// The file's size: the reader takes no more.
constexpr size_t kRdmConfigFuzzMaxInput = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs whose restore succeeded, over all inputs.
uint32_t rdm_config_fuzz_restored();
// Runs inputs on a fresh board with the file system and the mapper's tables.
void rdm_config_fuzz_around(const std::function<void()> &inputs);

#endif
