// The Montgomery routines of the big-integer backend that the curve engine
// builds on (bn_mont_mprime, bn_mont_mul).
#pragma once
#include "koru_bigint.h"
