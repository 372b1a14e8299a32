// The +M2M parameter parsers' fuzz entry, shared by libFuzzer's target and
// the replay driver of the ordinary build.
#ifndef ATHDL_ARGS_FUZZ_H
#define ATHDL_ARGS_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void athdl_args_fuzz_input(const uint8_t *data, size_t size);

#endif
