// The codec decoder's fuzz entry, shared by its libFuzzer target and its
// replay driver.
#ifndef NEXO_IDL_FUZZ_H
#define NEXO_IDL_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void nexo_idl_fuzz_input(const uint8_t *data, size_t size);

#endif
