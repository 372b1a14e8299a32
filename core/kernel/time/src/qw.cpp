// Quad-word arithmetic on the word pair; the host's 64-bit integers do the
// work, the pair is only the callers' storage.
#include "qw.h"

#include "err.h"

namespace {

// The cast to 64 bits comes before the shift, because shifting the 32-bit high word by 32 would be
// undefined.
uint64_t get(const qword_type *qw) { return (uint64_t)qw->high << 32 | qw->low; }

void put(qword_type *qw, uint64_t v) {
  qw->low = (uint32_t)v;
  qw->high = (uint32_t)(v >> 32);
}

void check(const void *p) {
  if (!p) ERR_FATAL(0, 0, 0);
}

}  // namespace

extern "C" void qw_set(qword_type *qw, uint32_t high, uint32_t low) {
  check(qw);
  qw->high = high;
  qw->low = low;
}

extern "C" uint32_t qw_hi(const qword_type *qw) {
  check(qw);
  return qw->high;
}

extern "C" uint32_t qw_lo(const qword_type *qw) {
  check(qw);
  return qw->low;
}

extern "C" void qw_equ(qword_type *dst, const qword_type *src) {
  check(dst);
  check(src);
  *dst = *src;
}

extern "C" void qw_inc(qword_type *qw, uint32_t value) {
  check(qw);
  put(qw, get(qw) + value);
}

extern "C" void qw_dec(qword_type *qw, uint32_t value) {
  check(qw);
  put(qw, get(qw) - value);
}

// Both operands are read before out is written, so out may be a or b. The sum wraps modulo 2^64.
extern "C" void qw_add(qword_type *out, const qword_type *a, const qword_type *b) {
  check(out);
  check(a);
  check(b);
  put(out, get(a) + get(b));
}

extern "C" void qw_sub(qword_type *out, const qword_type *a, const qword_type *b) {
  check(out);
  check(a);
  check(b);
  put(out, get(a) - get(b));
}

extern "C" void qw_mul(qword_type *out, const qword_type *a, uint32_t b) {
  check(out);
  check(a);
  put(out, get(a) * b);
}

// Answers the remainder cut to 16 bits, so it is whole only for divisors up to 65536: 99999 /
// 100000 leaves 99999 but answers 34463. A zero divisor stores 0 and answers the low 16 bits of a.
extern "C" uint16_t qw_div(qword_type *out, const qword_type *a, uint32_t d) {
  check(out);
  check(a);
  uint64_t v = get(a);
  uint64_t q = d ? v / d : 0;
  put(out, q);
  return (uint16_t)(v - q * d);
}

extern "C" uint16_t qw_div_by_power_of_2(qword_type *out, const qword_type *a, uint32_t n) {
  check(out);
  check(a);
  uint64_t v = get(a);
  // Shifting a 64-bit value by 64 or more is undefined, so the quotient is set to 0 and the whole
  // value becomes the remainder.
  if (n >= 64) {
    put(out, 0);
    return (uint16_t)v;
  }
  put(out, v >> n);
  return (uint16_t)(v & ((1ull << n) - 1));
}

extern "C" int qw_cmp(const qword_type *a, const qword_type *b) {
  check(a);
  check(b);
  uint64_t x = get(a), y = get(b);
  return x == y ? 0 : (x > y ? 1 : -1);
}

extern "C" uint64_t qw_shift(qword_type *qw, int32_t n) {
  check(qw);
  uint64_t v = get(qw);
  // Positive n shifts left, negative n right; out-of-range counts are caught first for the same
  // reason as above.
  if (n >= 64 || n <= -64) v = 0;
  else if (n > 0) v <<= n;
  else if (n < 0) v >>= -n;
  put(qw, v);
  return v;
}
