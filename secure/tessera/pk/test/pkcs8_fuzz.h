// The PKCS #8 parser's fuzz entry, shared by the libFuzzer target and its
// replay driver.
#pragma once
#include <stddef.h>
#include <stdint.h>

void pkcs8_fuzz_input(const uint8_t *data, size_t size);
