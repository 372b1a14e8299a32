// The DER reader's fuzz entry (through the PKCS #8 parser and a
// SubjectPublicKeyInfo round trip), shared by the libFuzzer target and its
// replay driver.
#pragma once
#include <stddef.h>
#include <stdint.h>

void lbx_der_fuzz_input(const uint8_t *data, size_t size);
