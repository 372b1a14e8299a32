// Fuzz entry of the item-file reader and of the rollback records that
// recovery reads back from flash.
#ifndef FS_ITEM_FUZZ_H
#define FS_ITEM_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// The longest input the drivers hand over.
constexpr size_t kFsItemFuzzMaxInput = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Gets that read a value back, over all inputs.
uint32_t fs_item_fuzz_values_read();
// Runs inputs (the calls of the entry) on a fresh board with the flash
// layer reset: the set-up of both drivers.
void fs_item_fuzz_around(const std::function<void()> &inputs);

#endif
