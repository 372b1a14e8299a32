// The fuzz entry of the location service's indications as the engine takes
// them: the codec's decode into the exact-size record, then the engine's
// conversion; shared by its libFuzzer target and its replay driver.
#ifndef LOC_IND_FUZZ_H
#define LOC_IND_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void loc_ind_fuzz_input(const uint8_t *data, size_t size);

#endif
