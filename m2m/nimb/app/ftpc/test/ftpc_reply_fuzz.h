// The FTP reply reader's fuzz entry, shared by its libFuzzer target and its
// replay driver.
#ifndef FTPC_REPLY_FUZZ_H
#define FTPC_REPLY_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void ftpc_reply_fuzz_input(const uint8_t *data, size_t size);

#endif
