/* Quad words: 64-bit values kept as a pair of 32-bit words, for code that
 * counts time stamps and large totals on a 32-bit processor. Every pointer
 * argument must be non-null: a null one is a fatal error. */
#ifndef QW_H
#define QW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Low word first, so the pair has the memory image of a little-endian u64. */
typedef struct {
  uint32_t low;
  uint32_t high;
} qword_type;

void qw_set(qword_type *qw, uint32_t high, uint32_t low);
uint32_t qw_hi(const qword_type *qw);
uint32_t qw_lo(const qword_type *qw);
void qw_equ(qword_type *dst, const qword_type *src);
void qw_inc(qword_type *qw, uint32_t value);
void qw_dec(qword_type *qw, uint32_t value);
/* out may be one of the operands. */
void qw_add(qword_type *out, const qword_type *a, const qword_type *b);
void qw_sub(qword_type *out, const qword_type *a, const qword_type *b);
/* The low 64 bits of the product. */
void qw_mul(qword_type *out, const qword_type *a, uint32_t b);
/* out = a / d; answers the low 16 bits of the remainder. Division by 0
 * gives a quotient of 0 and leaves a as the remainder, as the processor's
 * divide instruction does. */
uint16_t qw_div(qword_type *out, const qword_type *a, uint32_t d);
/* out = a >> n; answers the low 16 bits of the bits shifted out. */
uint16_t qw_div_by_power_of_2(qword_type *out, const qword_type *a, uint32_t n);
/* 0 equal, 1 when a > b, -1 when a < b. */
int qw_cmp(const qword_type *a, const qword_type *b);
/* qw <<= n for n > 0, qw >>= -n for n < 0; answers the new value. Shifts of
 * 64 or more leave 0. */
uint64_t qw_shift(qword_type *qw, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
