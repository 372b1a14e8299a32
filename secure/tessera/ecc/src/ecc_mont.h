// The Montgomery routines of the big-integer backend that the curve engine
// builds on.
#pragma once
#include <stdint.h>

extern "C" {
uint32_t bn_mont_mprime(uint32_t m0);
// out = a b / R mod m, below 2^(32k) but possibly >= m; 0 or -1.
int bn_mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t k, uint32_t mp);
}
